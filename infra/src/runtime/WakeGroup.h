#pragma once

#include "runtime/KivInfraExport.h"

#include <QMutex>

#include <atomic>
#include <cstdint>

namespace kiv {

// The wake-ups of threads that wait on one shared state, guarded by a mutex they share: each
// waiter sleeps on one futex word of the group with a bit of its own, and a waker marks the
// sleepers to wake under the mutex and wakes them all with one system call once it has released
// the mutex (wakeMarked). So a thread that hands answers to several waiters at once pays one
// call, and no woken thread runs only to block on the mutex still held. Threads beyond 32 share
// bits: a waiter may wake without its mark, and checks its state again, as with any condition.
class KIV_INFRA_EXPORT WakeGroup {
public:
    static constexpr uint64_t forever = ~uint64_t(0);

    // One waiting thread; the bit is the thread's own.
    class Waiter {
    public:
        Waiter();
        Waiter(const Waiter&) = delete;
        Waiter& operator=(const Waiter&) = delete;

    private:
        friend class WakeGroup;
        uint32_t _bit;
        bool _sleeping = false;
    };

    WakeGroup() = default;
    WakeGroup(const WakeGroup&) = delete;
    WakeGroup& operator=(const WakeGroup&) = delete;

    // Under the mutex, which is released while asleep; false when the time ran out. A mark made
    // after the caller checked its state ends the wait at once.
    bool wait(Waiter& waiter, QMutex& mutex, uint64_t milliseconds);
    // Under the mutex: the waiter is to be woken by the next wakeMarked; nothing when it is not
    // asleep (it sees its state when it next checks). Whether it was marked.
    bool mark(const Waiter& waiter);
    // With the mutex released: wakes every marked waiter, with one system call.
    void wakeMarked();

private:
    std::atomic<uint32_t> _word{0};
    std::atomic<uint32_t> _marked{0};
};

} // namespace kiv
