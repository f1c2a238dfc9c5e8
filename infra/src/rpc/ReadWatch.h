#pragma once

#include "platform/UniqueFd.h"
#include "runtime/KivInfraExport.h"

#include <cstdint>

namespace kiv {

// The descriptors behind a connection that the threads waiting for answers read themselves: an
// epoll set holding the connection, which the event-loop thread watches in their stead (a caller
// switches that watch off while it reads, so an arriving answer wakes no other thread), and a
// wake-up that ends the reading thread's wait early (a failed connection, a stop).
class KIV_INFRA_EXPORT ReadWatch {
public:
    enum WaitResult { Readable, Interrupted, TimedOut };

    ReadWatch();
    ~ReadWatch();
    ReadWatch(const ReadWatch&) = delete;
    ReadWatch& operator=(const ReadWatch&) = delete;

    bool valid() const { return _epoll.valid() && _wake.valid(); }
    // What the event loop polls: readable while the watch is on and the connection has bytes.
    int loopFd() const { return _epoll.get(); }

    // The caller serialises these four (the channel's mutex).
    void attach(int fd, bool loopReads);
    void detach();
    void setLoopReads(bool on);
    // Whether the peer may send anything unasked (events). While it may not, the loop watches
    // only for the connection's end, whoever reads, so a call needs no change of the watch.
    void setUnsolicitedExpected(bool on);

    // Any thread: the thread in wait() returns Interrupted (or the next one does).
    void interrupt();
    // Until fd has bytes (or its end), an interruption, or timeoutMs (negative: no limit).
    WaitResult wait(int fd, int timeoutMs);

private:
    uint32_t loopEvents() const;
    // Applies the events wanted now when they differ from those registered.
    void update();

    UniqueFd _epoll;
    UniqueFd _wake;
    int _fd = -1;
    bool _loopReads = false;
    bool _unsolicited = true;
    uint32_t _registered = 0;
};

} // namespace kiv
