#pragma once

#include "ClientSessionInfo.h"
#include "yang/ZephlaneFlows.h"

namespace kiv {

// Sends a flow-updated notification of the client's flow to management.
void notifyFlowUpdated(ClientSessionInfo& client, zf::FlowUpdated& notification);

} // namespace kiv
