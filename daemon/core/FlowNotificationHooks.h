#pragma once

#include "runtime/ClientSessionInfo.h"
#include "yang/ZephlaneFlows.h"

namespace kiv {

class Flow;

// What the room that owns flow metadata adds to the flow notifications of the Session service.
struct FlowNotificationHooks {
    // Fills the flow's metadata grouping; on a negative result the notification goes without
    // it. Unset: no metadata.
    int (*metadataToYang)(const Flow& flow, zf::MetadataGrouping& metadata) = nullptr;
    // Sends a flow-updated notification. Unset: none is sent.
    void (*notifyUpdated)(ClientSessionInfo& client, zf::FlowUpdated& notification) = nullptr;
};

// The process-wide hooks.
FlowNotificationHooks& flowNotificationHooks();

} // namespace kiv
