#include "pathtrace/PathTraceRoom.h"

#include "pathtrace/HopscanService.h"

#include "core/RoomRegistry.h"
#include "core/ServerFactory.h"

namespace kiv {

void registerPathTraceRoom(RoomRegistry& rooms)
{
    rooms.factory.registerService(QStringLiteral("Hopscan"), [](ClientManager& cm, ProtocolManager& pm) -> Service* {
        return new HopscanService(cm, pm);
    });
}

} // namespace kiv
