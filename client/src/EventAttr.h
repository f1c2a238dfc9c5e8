#pragma once

#include "KivClientExport.h"
#include "kiv.h"

#include <QMap>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

namespace kiv {

// The handler of one event kind: receives the notification and the attributes' user context.
class KIV_CLIENT_EXPORT EventHandler {
public:
    virtual ~EventHandler();
    virtual void handle(const kiv_event_notification& notification, kiv_event_ctx context) = 0;
};

// A handler made of any callable taking the notification and the context.
template <class F>
class EventHandlerT : public EventHandler {
public:
    explicit EventHandlerT(F f) : _f(std::move(f)) {}
    void handle(const kiv_event_notification& notification, kiv_event_ctx context) override { _f(notification, context); }

private:
    F _f;
};

template <class F>
EventHandler* makeEventHandler(F f)
{
    return new EventHandlerT<F>(std::move(f));
}

} // namespace kiv

// The application's event attributes. Copies share the handlers; delivery works on its own copy.
struct KIV_CLIENT_EXPORT event_attr {
public:
    static constexpr uint32_t DefaultMaxEvents = 5;

    event_attr();

    kiv_event_dispatch_mode getDispatchMode() const { return _mode; }
    void setDispatchMode(kiv_event_dispatch_mode mode) { _mode = mode; }
    uint32_t getMaxEvents() const { return _maxEvents; }
    // A queue holds at least one event.
    void setMaxEvents(uint32_t n) { _maxEvents = n ? n : 1; }
    kiv_event_notify_handler getNotifyHandler() const { return _notifyHandler; }
    void setNotifyHandler(kiv_event_notify_handler handler) { _notifyHandler = handler; }
    kiv_event_ctx getUserCtx() const { return _userCtx; }
    void setUserCtx(kiv_event_ctx ctx) { _userCtx = ctx; }

    // Puts the handler (owned from now on, shared by every bit of the code) under each one-bit
    // code of event, or removes those entries when handler is null.
    void setSubscription(kiv::EventHandler* handler, uint32_t event);
    void callHandler(const kiv_event_notification& notification) const;
    bool hasSubscriptionForEvent(uint32_t event) const { return _handlers.contains(event); }
    int getSubscriptionCount() const { return int(_subscriptions.size()); }
    // 0, or -7; the caller sets sub_id and releases the list.
    int fillSubscriptionList(kiv_event_subscription_list& list) const;

private:
    kiv_event_dispatch_mode _mode;
    uint32_t _maxEvents;
    kiv_event_notify_handler _notifyHandler;
    kiv_event_ctx _userCtx;
    QMap<uint32_t, std::shared_ptr<kiv::EventHandler>> _handlers;
    std::set<uint32_t> _subscriptions;
};
