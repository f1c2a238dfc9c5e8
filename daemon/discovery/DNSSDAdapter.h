#pragma once

#include "core/ProtocolRegistry.h"

namespace kiv {

// The DNS-SD backend's protocol descriptor: "DNS_SD", no administrator rights, built on its
// first call.
const ProtocolDescriptor* dnsSdProtocolDescriptor();
ProtocolInstance* createDnsSdAdapter(CallDispatcher& serviceDispatcher, CallDispatcher& protocolDispatcher);

} // namespace kiv
