#pragma once

#include "runtime/KivInfraExport.h"

#include <cstddef>
#include <cstdint>

namespace kiv {

// What one peer may make a process hold for it, from the [IPC] keys of the configuration (the
// defaults below where a key is absent or the process has no configuration store, as in an
// application). The daemon applies all of them to every accepted connection; the client library
// applies the message size to what it receives.
struct KIV_INFRA_EXPORT IpcLimits {
    // The record codec takes one text of at most 50 KiB and one byte array of at most 200 KiB;
    // requests carry names, short texts, property maps and short lists of a few kilobytes.
    // 1 MiB holds five of the largest byte arrays or twenty of the largest texts, far above
    // any request an application makes, and bounds what a half-sent frame pins.
    static constexpr uint64_t DefaultMaxMessageSize = 1u << 20;
    // Room for several of the largest answers and a burst of events behind them.
    static constexpr uint64_t DefaultMaxQueuedBytes = 4u << 20;
    // A desktop host runs a handful of applications against one agent.
    static constexpr uint64_t DefaultMaxConnections = 32;
    // Loopback peers send a whole frame in milliseconds; ten seconds is generous.
    static constexpr uint64_t DefaultFrameTimeoutMs = 10000;

    // The largest message a peer may send (the 3-byte frame length says at most 0xFFFFFF).
    size_t maxMessageSize = size_t(DefaultMaxMessageSize);
    // The most bytes of unsent messages held for one connection; 0: no limit.
    size_t maxQueuedBytes = 0;
    // The most connections one server holds; 0: no limit.
    int maxConnections = 0;
    // How long the first byte of a frame may wait for its last one; 0: no limit.
    int frameTimeoutMs = 0;

    // Registers the defaults and boundaries of the [IPC] keys and reads them. A value outside
    // its boundaries (the store checks them only for changes, not for the file) is logged and
    // its default used.
    static IpcLimits configured();
};

} // namespace kiv
