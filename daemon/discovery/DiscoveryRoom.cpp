/*
 * Registers the "ServiceDiscovery" service, which is built per client and protocol manager and is
 * on by default, and adds the DNS-SD protocol descriptor to the room.
 */
#include "discovery/DiscoveryRoom.h"

#include "discovery/DNSSDAdapter.h"
#include "discovery/ServiceDiscoveryService.h"

#include "core/RoomRegistry.h"
#include "core/ServerFactory.h"

namespace kiv {

void registerDiscoveryRoom(RoomRegistry& rooms)
{
    rooms.factory.registerService(
        QStringLiteral("ServiceDiscovery"),
        [](ClientManager& cm, ProtocolManager& pm) -> Service* { return new ServiceDiscoveryService(cm, pm); },
        ServiceSwitch::OnByDefault);
    rooms.protocols.add(&dnsSdProtocolDescriptor);
}

} // namespace kiv
