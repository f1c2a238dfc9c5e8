#pragma once

// The delivery strategies of the application's events: none while events are disabled, pull
// (the application dispatches from its own thread), push (handlers run in the event-loop
// thread) and push-notify (a notify handler in the event-loop thread, each dispatch runs one).

#include "runtime/Condition.h"
#include "EventAttr.h"
#include "KivClientExport.h"

#include <QMutex>

#include <cstdint>
#include <deque>
#include <memory>

namespace kiv {

class Logger;

class KIV_CLIENT_EXPORT ClientEventInterface {
public:
    virtual ~ClientEventInterface();
    virtual void handle(const kiv_event_notification& notification) = 0;
    virtual int dispatch() = 0;
    virtual int timedDispatch(uint64_t timeout) = 0;
    virtual int getSubscriptionCount() const = 0;
    virtual void abort() = 0;
    virtual bool hasSubscriptionForEvent(uint32_t event) const = 0;
};

class KIV_CLIENT_EXPORT ClientEventNull : public ClientEventInterface {
public:
    void handle(const kiv_event_notification&) override {}
    int dispatch() override;
    int timedDispatch(uint64_t timeout) override;
    int getSubscriptionCount() const override { return 0; }
    void abort() override {}
    bool hasSubscriptionForEvent(uint32_t) const override { return false; }
};

class KIV_CLIENT_EXPORT ClientEvent : public ClientEventInterface, public std::enable_shared_from_this<ClientEvent> {
public:
    explicit ClientEvent(const event_attr& attr);
    int getSubscriptionCount() const override { return _attr.getSubscriptionCount(); }
    bool hasSubscriptionForEvent(uint32_t event) const override { return _attr.hasSubscriptionForEvent(event); }

protected:
    void dispatchOne(const kiv_event_notification& notification);
    // Runs the notification's handler on a later turn of the event-loop thread; the delivery
    // keeps this strategy alive until it has run. Takes the notification.
    void callHandlerLater(kiv_event_notification* notification);

    event_attr _attr;
    Logger& _logger;
};

class KIV_CLIENT_EXPORT ClientEventPush : public ClientEvent {
public:
    using ClientEvent::ClientEvent;
    void handle(const kiv_event_notification& notification) override;
    int dispatch() override;
    int timedDispatch(uint64_t timeout) override;
    void abort() override {}
};

// A bounded FIFO of notification copies; the oldest go first when it is full.
class KIV_CLIENT_EXPORT ClientEventQueue : public ClientEvent {
public:
    using ClientEvent::ClientEvent;
    ~ClientEventQueue() override;
    void handle(const kiv_event_notification& notification) override;

protected:
    // The oldest notification, owned by the caller; null when none is queued. Under the mutex.
    kiv_event_notification* takeFirst();

    QMutex _mutex;
    Condition _condition{_mutex};
    std::deque<kiv_event_notification*> _queue;
};

class KIV_CLIENT_EXPORT ClientEventPull : public ClientEventQueue {
public:
    using ClientEventQueue::ClientEventQueue;
    int dispatch() override;
    // Waits at most once, for the first event, then delivers whatever is queued.
    int timedDispatch(uint64_t timeout) override;
    void abort() override;

private:
    bool _aborted = false;
};

class KIV_CLIENT_EXPORT ClientEventPushNotify : public ClientEventQueue {
public:
    using ClientEventQueue::ClientEventQueue;
    void handle(const kiv_event_notification& notification) override;
    // Delivers exactly one queued event.
    int dispatch() override;
    int timedDispatch(uint64_t timeout) override;
    void abort() override {}
};

// Releases a notification from the C allocator with everything it holds.
void freeNotification(kiv_event_notification* notification);

} // namespace kiv
