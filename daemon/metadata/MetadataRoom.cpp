#include "metadata/MetadataRoom.h"

#include "metadata/FlowMetadata.h"
#include "metadata/FlowUpdatedNotifier.h"

#include "core/FlowNotificationHooks.h"
#include "core/RoomRegistry.h"

namespace kiv {

void registerMetadataRoom(RoomRegistry& rooms)
{
    rooms.flowNotifications.metadataToYang = flowMetadataToYang;
    rooms.flowNotifications.notifyUpdated = notifyFlowUpdated;
}

} // namespace kiv
