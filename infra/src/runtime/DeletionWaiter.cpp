/*
 * Deletes a QObject from any thread: directly when already on the event-loop thread, otherwise by
 * deleteLater plus a wait on a shared flag that the destroyed signal sets.
 */
#include "runtime/DeletionWaiter.h"

#include "runtime/MainEventLoop.h"

#include <QThread>

namespace kiv {

void DeletionWaiter::State::signal()
{
    QMutexLocker lock(&mutex);
    if (!destroyed) {
        destroyed = true;
        condition.notify();
    }
}

DeletionWaiter::DeletionWaiter()
    : _state(std::make_shared<State>())
{
}

DeletionWaiter::~DeletionWaiter() = default;

bool DeletionWaiter::deleteNow(QObject* object)
{
    if (!object)
        return true;
    // On the loop thread, waiting for deleteLater would block the very thread that has to process
    // it.
    if (QThread::currentThread() == MainEventLoop::getThread()) {
        delete object;
        return true;
    }
    DeletionWaiter waiter;
    // No context object: the functor runs in the destroying thread and holds the state alive.
    std::shared_ptr<State> state = waiter._state;
    QObject::connect(object, &QObject::destroyed, [state](QObject*) { state->signal(); });
    object->deleteLater();
    return waiter.wait();
}

bool DeletionWaiter::wait()
{
    QMutexLocker lock(&_state->mutex);
    while (!_state->destroyed) {
        if (!_state->condition.wait(timeoutMs))
            return false;
    }
    // The flag is reset so the same waiter can wait for a later destruction.
    _state->destroyed = false;
    return true;
}

void DeletionWaiter::destroyedSlot(QObject*)
{
    _state->signal();
}

} // namespace kiv
