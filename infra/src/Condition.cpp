/*
 * Forwards waits and wakes to a QWaitCondition on the mutex the caller holds; a timed wait at or
 * above forever becomes an unbounded wait, so the cast to unsigned long never truncates a long
 * time into a short one.
 */
#include "Condition.h"

#include <climits>

namespace kiv {

Condition::Condition(QMutex& mutex)
    : _mutex(mutex)
{
}

void Condition::wait()
{
    _condition.wait(&_mutex);
}

bool Condition::wait(uint64_t milliseconds)
{
    if (milliseconds >= forever) {
        _condition.wait(&_mutex);
        return true;
    }
    return _condition.wait(&_mutex, static_cast<unsigned long>(milliseconds));
}

void Condition::notify()
{
    _condition.wakeOne();
}

void Condition::notifyAll()
{
    _condition.wakeAll();
}

} // namespace kiv
