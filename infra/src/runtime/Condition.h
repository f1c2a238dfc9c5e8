#pragma once

#include "runtime/KivInfraExport.h"

#include <QMutex>

#include <atomic>
#include <cstdint>

namespace kiv {

// A wait condition bound to a mutex the caller owns and holds while waiting. Waiters may wake
// without a notification; they check their state again, as with any condition.
class KIV_INFRA_EXPORT Condition {
public:
    // Waits without limit when given as the time.
    static constexpr uint32_t forever = 0xFFFFFFFFu;

    explicit Condition(QMutex& mutex);
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void wait();
    // False when the time ran out. Times beyond 32 bits wait without limit.
    bool wait(uint64_t milliseconds);
    void notify();
    void notifyAll();

private:
    bool waitFor(const uint64_t* milliseconds);
    void wake(int count);

    QMutex& _mutex;
    // A bare futex word rather than a pthread condition: a pthread condition takes its own
    // internal lock on both sides, and a woken waiter on the notifier's CPU then runs only to
    // block on that lock, costing two more thread switches per wake-up.
    std::atomic<uint32_t> _sequence{0};
    std::atomic<uint32_t> _waiters{0};
};

} // namespace kiv
