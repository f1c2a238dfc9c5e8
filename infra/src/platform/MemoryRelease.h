#pragma once

#include "runtime/KivInfraExport.h"

namespace kiv {

// Gives memory freed in bulk back to the system. The allocator keeps freed pages for reuse, so a
// daemon whose tables shrank after a load would otherwise stay at its peak size for good.
class KIV_INFRA_EXPORT MemoryRelease {
public:
    MemoryRelease() = delete;

    // After something large was freed (a client gone, a table shrunk): the release runs once on a
    // later turn of the event loop (the sanitizer build's on a thread of its own), a second after
    // the first request however many come meanwhile, and not while clients are calling (see
    // busy()): once none has called for 200 ms, or a minute after the request at the latest. Only
    // the application's thread arms it; elsewhere the call does nothing.
    static void soon();
    // A client's call is being served (the application's thread only).
    static void busy();
    // Hands back what the allocator holds free, at once.
    static void now();
    // For a daemon: keeps what a burst or a large answer frees for the next one instead of handing
    // it back and faulting it in again page by page (a fault costs microseconds on a virtual
    // machine). Large blocks come from the heap, and a few megabytes freed at its top stay
    // mapped and are faulted in ahead (again after each release, which otherwise hands back all
    // that is free). Small blocks freed beyond the thread's cache are merged with their free
    // neighbours at once. Call once, before the first threads.
    static void keepWorkingSet();
    // Releases run so far (for tests).
    static int count();
};

} // namespace kiv
