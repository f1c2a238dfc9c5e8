#pragma once

#include "KivInfraExport.h"

#include <QMutex>
#include <QWaitCondition>

#include <cstdint>

namespace kiv {

// A wait condition bound to a mutex the caller owns and holds while waiting.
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
    QMutex& _mutex;
    QWaitCondition _condition;
};

} // namespace kiv
