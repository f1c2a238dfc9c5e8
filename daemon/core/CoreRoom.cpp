/*
 * Registers the core's own services and management helpers with the room registry. Each service
 * goes in as a factory lambda that builds it from the client and protocol managers, so instances
 * are made later by the server factory. Tech is marked AlwaysOn, while Session takes the
 * registration's default switch. Each helper is built from the registry of the context it is
 * given.
 */
#include "core/CoreRoom.h"

#include "core/ClientManagementHelper.h"
#include "core/RoomRegistry.h"
#include "core/ServerFactory.h"
#include "core/SessionService.h"
#include "core/SessionServiceMgmHelper.h"
#include "core/TechService.h"

namespace kiv {

void registerCoreRoom(RoomRegistry& rooms)
{
    rooms.factory.registerService(
        QStringLiteral("Tech"),
        [](ClientManager& cm, ProtocolManager& pm) -> Service* { return new TechService(cm, pm); },
        ServiceSwitch::AlwaysOn);
    rooms.factory.registerService(QStringLiteral("Session"), [](ClientManager& cm, ProtocolManager& pm) -> Service* {
        return new SessionService(cm, pm);
    });
    rooms.managementHelpers.add(ManagementHelperSlot::Sessions, [](const ManagementHelperContext& context) {
        return std::make_unique<SessionServiceMgmHelper>(context.registry);
    });
    rooms.managementHelpers.add(ManagementHelperSlot::Clients, [](const ManagementHelperContext& context) {
        return std::make_unique<ClientManagementHelper>(context.registry);
    });
}

} // namespace kiv
