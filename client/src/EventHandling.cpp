/*
 * Keeps the application's event delivery strategy and its subscription at the daemon in step.
 * enableEvents drops any earlier subscription, builds a pull, push or push-with-notify strategy
 * from the attributes, installs it and then sends the subscription list; disableEvents aborts,
 * unsubscribes and falls back to the null strategy. The strategy pointer is guarded by
 * _strategyMutex: readers take their own shared_ptr copy through current(), and swaps go through
 * changeClientEvent into the event-loop thread. Dispatch calls pass a counter that turns away a
 * nested or concurrent dispatcher, and handleEvent hands each notification to whichever strategy
 * is current.
 */
#include "EventHandling.h"

#include "ClientEvent.h"
#include "KivClient.h"
#include "log/Logger.h"
#include "RecordCopy.h"
#include "rpc/BaseRpc.h"
#include "rpc/Rpc.h"
#include "runtime/Runner.h"
#include "kiv/EventManagementInterface.h"

namespace kiv {

// Starts with a null strategy, so current() has an object to call before the first enableEvents.
EventHandling::EventHandling(EventManagementInterface& stub, KivClient& client)
    : _stub(stub), _client(client), _strategy(std::make_shared<ClientEventNull>())
{
}

// The copy shares the stub, the client and the strategy object; the strategy is read under the
// other's lock.
EventHandling::EventHandling(const EventHandling& other)
    : EventHandlingInterface(), _stub(other._stub), _client(other._client), _strategy(other.current()),
      _dispatchCounter(other._dispatchCounter.loadAcquire())
{
}

EventHandling::~EventHandling() = default;

std::shared_ptr<ClientEventInterface> EventHandling::current() const
{
    // The caller gets its own reference, so a swap in another thread cannot free the strategy
    // while the caller uses it.
    QMutexLocker lock(&_strategyMutex);
    return _strategy;
}

void EventHandling::changeClientEvent(std::shared_ptr<ClientEventInterface> strategy)
{
    // The old strategy goes in the event-loop thread, where its posted deliveries run; a
    // dispatcher that still holds it keeps it until it returns.
    callInEventLoopThread([this, &strategy] {
        std::shared_ptr<ClientEventInterface> old;
        {
            QMutexLocker lock(&_strategyMutex);
            // The old pointer is moved out under the lock and only dropped after it, so the old
            // strategy's destructor never runs with _strategyMutex held.
            old = std::move(_strategy);
            _strategy = std::move(strategy);
        }
        old.reset();
    });
}

int EventHandling::unsubscribe() { return _stub.unsubscribeAll(_client.getClientSession()); }

namespace {
// Events come only to a subscriber: until then the event-loop thread need not watch for them.
void expectEvents(bool on)
{
    // Without an RPC object there is nothing to tell, and the call does nothing.
    if (const QSharedPointer<BaseRpc> rpc = Rpc::get())
        rpc->setUnsolicitedExpected(on);
}
} // namespace

int EventHandling::enableEvents(const event_attr& attr)
{
    std::shared_ptr<ClientEventInterface> old = current();
    // Only a strategy that holds subscriptions is torn down; aborting first releases a dispatcher
    // blocked in it. If unsubscribing fails, the old strategy stays until the new one replaces it
    // below.
    if (old->getSubscriptionCount() > 0) {
        old->abort();
        if (unsubscribe() >= 0)
            changeClientEvent(std::make_shared<ClientEventNull>());
    }
    // Drops this thread's reference before the new strategy is installed.
    old.reset();

    std::shared_ptr<ClientEventInterface> strategy;
    switch (attr.getDispatchMode()) {
    case KIV_EVENT_DISPATCH_MODE_PULL:
        strategy = std::make_shared<ClientEventPull>(attr);
        break;
    case KIV_EVENT_DISPATCH_MODE_PUSH:
        if (attr.getNotifyHandler())
            strategy = std::make_shared<ClientEventPushNotify>(attr);
        else
            strategy = std::make_shared<ClientEventPush>(attr);
        break;
    // Returns after any earlier subscription has already been removed above.
    default:
        log_error(QStringLiteral("Unsupported event dispatch mode: %1").arg(int(attr.getDispatchMode())));
        return KIV_ERR_INVALID_PARAMETER;
    }
    changeClientEvent(std::move(strategy));

    kiv_event_subscription_list list;
    // Any failure to build the list is reported as out of memory; sub_id carries the client
    // session id.
    if (attr.fillSubscriptionList(list) != KIV_OK)
        return KIV_ERR_NO_MEMORY;
    list.sub_id = getId();
    // Before the request leaves: an event may follow its answer at once.
    expectEvents(true);
    const int rc = _stub.subscribe(_client.getClientSession(), list);
    // The list is released whatever the daemon answered.
    releaseRecord(list);
    return rc;
}

int EventHandling::disableEvents()
{
    current()->abort();
    const int rc = unsubscribe();
    // On failure the current strategy and the expectation of events are both left as they were.
    if (rc < 0)
        return rc;
    changeClientEvent(std::make_shared<ClientEventNull>());
    // Events sent before the answer came with it or before it.
    expectEvents(false);
    return KIV_OK;
}

namespace {

// One dispatcher at a time across all threads, and none from inside a handler.
template <class F>
int guardedDispatch(QAtomicInt& counter, const std::shared_ptr<ClientEventInterface>& strategy, F f)
{
    int rc;
    // fetchAndAdd returns the count before the increment: 0 means nobody else is dispatching. With
    // thread A inside, B raises the count from 1 to 2 and is refused.
    if (counter.fetchAndAddOrdered(1) != 0) {
        log_error(QStringLiteral("Cannot dispatch events from within an event handler or from two threads at the same time"));
        rc = KIV_ERR_OPERATION_PENDING;
    } else {
        rc = f(*strategy);
    }
    // Runs on both paths, so a refused caller (2 back to 1) leaves the count as it found it.
    counter.fetchAndSubOrdered(1);
    return rc;
}

} // namespace

int EventHandling::dispatchEvents()
{
    return guardedDispatch(_dispatchCounter, current(), [](ClientEventInterface& s) { return s.dispatch(); });
}

int EventHandling::timedDispatchEvents(uint64_t timeout)
{
    return guardedDispatch(_dispatchCounter, current(), [timeout](ClientEventInterface& s) { return s.timedDispatch(timeout); });
}

void EventHandling::abort() { current()->abort(); }

bool EventHandling::isEventSubscribed(uint32_t event) const { return current()->hasSubscriptionForEvent(event); }

int EventHandling::handleEvent(const kiv_event_notification& notification, uint32_t)
{
    // The id is ignored and the result is always KIV_OK.
    current()->handle(notification);
    return KIV_OK;
}

QString EventHandling::toString() const { return QStringLiteral("EventHandling"); }

uint32_t EventHandling::getId() const { return _client.getClientSession().getId(); }

} // namespace kiv
