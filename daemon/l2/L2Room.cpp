/*
 * Registers the layer-2 room: two named service factories, each a lambda that builds its service
 * on the given client and protocol managers, and the ODP and LLDP protocol descriptors, added to
 * the registry's protocol list.
 */
#include "l2/L2Room.h"

#include "l2/LocationService.h"
#include "l2/NeighborService.h"
#include "l2/lldp/LldpAdapter.h"
#include "l2/odp/OdpAdapter.h"

#include "core/ProtocolRegistry.h"
#include "core/RoomRegistry.h"
#include "core/ServerFactory.h"

namespace kiv {

void registerL2Room(RoomRegistry& rooms)
{
    rooms.factory.registerService(QStringLiteral("Neighbor"), [](ClientManager& cm, ProtocolManager& pm) -> Service* {
        return new NeighborService(cm, pm);
    });
    rooms.factory.registerService(QStringLiteral("Location"), [](ClientManager& cm, ProtocolManager& pm) -> Service* {
        return new LocationService(cm, pm);
    });
    rooms.protocols.add(&odpProtocolDescriptor);
    rooms.protocols.add(&lldpProtocolDescriptor);
}

} // namespace kiv
