/*
 * Hooks the path trace into the server: a service factory under "Hopscan" that builds a
 * HopscanService from the client and protocol managers, and a PathTrace management helper built
 * from the context's registry and client dispatcher.
 */
#include "pathtrace/PathTraceRoom.h"

#include "pathtrace/HopscanManagement.h"
#include "pathtrace/HopscanService.h"

#include "core/ManagementHelper.h"
#include "core/RoomRegistry.h"
#include "core/ServerFactory.h"

namespace kiv {

void registerPathTraceRoom(RoomRegistry& rooms)
{
    rooms.factory.registerService(QStringLiteral("Hopscan"), [](ClientManager& cm, ProtocolManager& pm) -> Service* {
        return new HopscanService(cm, pm);
    });
    rooms.managementHelpers.add(ManagementHelperSlot::PathTrace, [](const ManagementHelperContext& context) {
        return std::make_unique<HopscanManagement>(context.registry, context.clientDispatcher);
    });
}

} // namespace kiv
