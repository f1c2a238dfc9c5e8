#include "metadata/MetadataRoom.h"

#include "metadata/FlowMetadata.h"
#include "metadata/FlowUpdatedNotifier.h"
#include "metadata/MetadataService.h"

#include "core/FlowNotificationHooks.h"
#include "core/RoomRegistry.h"
#include "core/ServerFactory.h"

namespace kiv {

void registerMetadataRoom(RoomRegistry& rooms)
{
    rooms.flowNotifications.metadataToYang = flowMetadataToYang;
    rooms.flowNotifications.notifyUpdated = notifyFlowUpdated;
    rooms.factory.registerService(QStringLiteral("Metadata"), [](ClientManager& cm, ProtocolManager& pm) -> Service* {
        return new MetadataService(cm, pm);
    });
}

} // namespace kiv
