#pragma once

#include "runtime/KivInfraExport.h"

#include <QMutex>

#include <atomic>
#include <cstdint>

namespace kiv {

// One thread's wake-up, bound to a mutex the waiter and its wakers share. A waker marks it under
// the mutex and makes the system call only after releasing the mutex, touching none of the
// wake-up's memory then: the woken thread does not run only to block on the mutex still held,
// and it may return (and its wake-up go) as soon as it sees the mark.
class KIV_INFRA_EXPORT Wakeup {
public:
    static constexpr uint64_t forever = ~uint64_t(0);

    Wakeup() = default;
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    // Under the mutex, before the waiter checks its state and sleeps.
    void reset() { _word.store(0, std::memory_order_relaxed); }
    // Under the mutex, which is released while asleep; false when the time ran out.
    bool wait(QMutex& mutex, uint64_t milliseconds);
    // Under the mutex: the address to hand to wake() once the mutex is released, or null when the
    // waiter is not asleep (it sees the mark when it next checks).
    const void* signal();
    static void wake(const void* address);

private:
    std::atomic<uint32_t> _word{0};
    bool _sleeping = false;
};

} // namespace kiv
