/*
 * Hands a flow-updated notification for the client to sendNotification.
 */
#include "metadata/FlowUpdatedNotifier.h"

#include "core/Notification.h"

namespace kiv {

void notifyFlowUpdated(ClientSessionInfo& client, zf::FlowUpdated& notification)
{
    sendNotification(client, notification);
}

} // namespace kiv
