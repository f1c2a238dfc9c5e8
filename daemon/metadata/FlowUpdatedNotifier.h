#pragma once

#include "runtime/ClientSessionInfo.h"
#include "yang/ZephlaneFlows.h"

namespace kiv {

// Sends a flow-updated notification of the client's flow to management.
void notifyFlowUpdated(ClientSessionInfo& client, zf::FlowUpdated& notification);

} // namespace kiv
