/*
 * Hands copies of incoming event notifications to the application's handlers, in one of the
 * delivery modes declared in the header. Each handle call clones the notification, because the
 * caller's copy is not kept. Push posts the copy straight to the event loop. The queue-based modes
 * keep copies in a bounded deque under a mutex: pull drains them on the caller's thread after
 * waiting on the condition, and push-notify calls the notify handler so that each dispatch takes
 * one copy. Ownership of a copy passes from handle to the queue, then to takeFirst's caller, and
 * ends in freeNotification, called either directly or by the posted runnable's destructor.
 */
#include "ClientEvent.h"

#include "capi/KivUtil.h"
#include "log/Logger.h"
#include "runtime/MainEventLoop.h"
#include "RecordCopy.h"

#include <QThread>

namespace kiv {

namespace {

QString eventName(const kiv_event_notification& notification)
{
    return QString::fromLatin1(strevent(notification.event));
}

// One posted delivery of a push strategy.
class DecoupledEventNotifier : public MainEventLoop::Runnable {
public:
    DecoupledEventNotifier(std::shared_ptr<ClientEvent> strategy, kiv_event_notification* notification,
                           void (*deliver)(ClientEvent&, const kiv_event_notification&))
        : _strategy(std::move(strategy)), _notification(notification), _deliver(deliver)
    {
    }
    // The runnable owns the notification and frees it when it is destroyed, whether or not run was
    // called.
    ~DecoupledEventNotifier() override { freeNotification(_notification); }
    void run() override { _deliver(*_strategy, *_notification); }

private:
    // Holding the strategy by shared_ptr keeps it alive until the runnable is destroyed, even if
    // the client releases it in the meantime.
    std::shared_ptr<ClientEvent> _strategy;
    kiv_event_notification* _notification;
    void (*_deliver)(ClientEvent&, const kiv_event_notification&);
};

} // namespace

void freeNotification(kiv_event_notification* notification) { freeRecord(notification); }

ClientEventInterface::~ClientEventInterface() = default;

int ClientEventNull::dispatch()
{
    log_error(QStringLiteral("Cannot call kiv_event_dispatch when events are disabled"));
    return KIV_ERR_INVALID_SEQUENCE;
}

int ClientEventNull::timedDispatch(uint64_t)
{
    log_error(QStringLiteral("Cannot call kiv_event_timeddispatch when events are disabled"));
    return KIV_ERR_INVALID_SEQUENCE;
}

// ---------------------------------------------------------------------------------------------

ClientEvent::ClientEvent(const event_attr& attr) : _attr(attr), _logger(LoggerRepository::getLogger("client.event")) {}

void ClientEvent::dispatchOne(const kiv_event_notification& notification)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Dispatching event ") + eventName(notification));
    _attr.callHandler(notification);
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Event ") + eventName(notification) + QStringLiteral(" dispatched"));
}

void ClientEvent::callHandlerLater(kiv_event_notification* notification)
{
    // shared_from_this needs the strategy to be owned by a std::shared_ptr already; otherwise it
    // throws std::bad_weak_ptr. The runnable takes ownership of the notification.
    MainEventLoop::runLater(new DecoupledEventNotifier(shared_from_this(), notification,
                                                       [](ClientEvent& s, const kiv_event_notification& n) { s.dispatchOne(n); }));
}

// ---------------------------------------------------------------------------------------------

void ClientEventPush::handle(const kiv_event_notification& notification)
{
    // If cloning fails, the event is dropped without a log entry.
    if (kiv_event_notification* copy = cloneRecord(&notification))
        callHandlerLater(copy);
}

int ClientEventPush::dispatch()
{
    log_error(QStringLiteral("Cannot call kiv_event_dispatch in PUSH mode"));
    return KIV_ERR_INVALID_SEQUENCE;
}

int ClientEventPush::timedDispatch(uint64_t)
{
    log_error(QStringLiteral("Cannot call kiv_event_timeddispatch in PUSH mode"));
    return KIV_ERR_INVALID_SEQUENCE;
}

// ---------------------------------------------------------------------------------------------

ClientEventQueue::~ClientEventQueue()
{
    for (kiv_event_notification* n : _queue)
        freeNotification(n);
}

void ClientEventQueue::handle(const kiv_event_notification& notification)
{
    kiv_event_notification* copy = cloneRecord(&notification);
    // A failed clone drops the event: nothing is queued and no waiter is woken.
    if (!copy)
        return;
    QMutexLocker lock(&_mutex);
    _queue.push_back(copy);
    // A maximum of 0 is treated as 1. On overflow the oldest entries are freed, so with a bound of
    // 3 and A, B, C queued, the arrival of D frees A and leaves B, C, D.
    const size_t bound = _attr.getMaxEvents() ? _attr.getMaxEvents() : 1;
    while (_queue.size() > bound) {
        freeNotification(_queue.front());
        _queue.pop_front();
    }
    _condition.notify();
}

kiv_event_notification* ClientEventQueue::takeFirst()
{
    if (_queue.empty())
        return nullptr;
    kiv_event_notification* first = _queue.front();
    _queue.pop_front();
    return first;
}

// ---------------------------------------------------------------------------------------------

int ClientEventPull::dispatch() { return timedDispatch(Condition::forever); }

int ClientEventPull::timedDispatch(uint64_t timeout)
{
    // Only the low 32 bits of the timeout reach the wait.
    const uint32_t ms = uint32_t(timeout);
    bool firstRound = true;
    for (;;) {
        QMutexLocker lock(&_mutex);
        // The wait happens only in the first round, and only if the queue is empty and no abort is
        // set. Later rounds drain without waiting. After an abort, any queued events are still
        // delivered before KIV_ERR_OPERATION_ABORTED is returned.
        if (firstRound && !_aborted && _queue.empty()) {
            // A false result from the wait is reported as a timeout, and nothing is taken from the
            // queue.
            if (!_condition.wait(uint64_t(ms)))
                return KIV_ERR_TIMEOUT;
        }
        firstRound = false;
        kiv_event_notification* notification = takeFirst();
        if (!notification)
            return _aborted ? KIV_ERR_OPERATION_ABORTED : KIV_OK;
        // The mutex is released before the handler runs, so other threads can keep queuing and a
        // handler that leads back into handle does not block on this lock. The locker is scoped to
        // the loop body, so the lock is taken again in the next round.
        lock.unlock();
        dispatchOne(*notification);
        freeNotification(notification);
    }
}

void ClientEventPull::abort()
{
    QMutexLocker lock(&_mutex);
    _aborted = true;
    _condition.notifyAll();
}

// ---------------------------------------------------------------------------------------------

void ClientEventPushNotify::handle(const kiv_event_notification& notification)
{
    // The event is queued before the notify handler runs, so a dispatch triggered by that
    // notification finds it. The notify handler is called outside the mutex.
    ClientEventQueue::handle(notification);
    if (kiv_event_notify_handler notify = _attr.getNotifyHandler())
        notify(_attr.getUserCtx());
}

int ClientEventPushNotify::dispatch()
{
    kiv_event_notification* notification;
    {
        QMutexLocker lock(&_mutex);
        notification = takeFirst();
    }
    // Calling dispatch with nothing queued is a sequence error, logged as a warning rather than an
    // error.
    if (!notification) {
        KIV_LOG(_logger, Logger::warn, QStringLiteral("kiv_event_dispatch called with no event available"));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    // Off the event-loop thread the handler runs at once and the copy is freed here. On the
    // event-loop thread the handler is posted to a later turn instead, and the runnable takes
    // ownership of the copy.
    if (QThread::currentThread() != MainEventLoop::getThread()) {
        dispatchOne(*notification);
        freeNotification(notification);
    } else {
        callHandlerLater(notification);
    }
    return KIV_OK;
}

int ClientEventPushNotify::timedDispatch(uint64_t)
{
    log_error(QStringLiteral("kiv_event_timeddispatch cannot be called in PUSH mode"));
    return KIV_ERR_INVALID_SEQUENCE;
}

} // namespace kiv
