/*
 * Keeps an event attribute's subscription state: a handler for each event code, the set of
 * subscribed codes, the dispatch mode, the queue bound, the notify handler and the user context.
 * An event code splits into its upper 16 bits and its lower 16 flag bits. setSubscription stores
 * one shared handler under every single-flag code, callHandler looks up the notification's exact
 * code, and fillSubscriptionList reports the codes exactly as they were subscribed.
 */
#include "EventAttr.h"

#include "capi/KivUtil.h"
#include "log/Logger.h"

#include <cstdlib>
#include <cstring>

namespace kiv {
EventHandler::~EventHandler() = default;
} // namespace kiv

event_attr::event_attr()
    : _mode(KIV_EVENT_DISPATCH_MODE_PULL), _maxEvents(DefaultMaxEvents), _notifyHandler(nullptr), _userCtx()
{
    std::memset(&_userCtx, 0, sizeof _userCtx);
}

void event_attr::setSubscription(kiv::EventHandler* handler, uint32_t event)
{
    // For example, event 0x00030005 gives module 0x00030000 and flag bits 5, so the handler is
    // stored under 0x00030001 and 0x00030004.
    const uint32_t module = event & 0xFFFF0000u;
    const uint32_t bits = event & 0xFFFFu;
    // The shared_ptr takes ownership of handler. Every flag code shares this one object, which is
    // freed once it has been removed from them all. A null handler removes the entries instead of
    // adding them.
    std::shared_ptr<kiv::EventHandler> shared(handler);
    for (uint32_t bit = 1; bit <= 0x8000u && bit != 0; bit <<= 1) {
        if (!(bits & bit))
            continue;
        if (shared)
            _handlers.insert(module | bit, shared);
        else
            _handlers.remove(module | bit);
    }
    // KIV_EVENT_DAEMON_GONE gets a handler but is never added to the subscription set, so it never
    // appears in the list filled below.
    if (event == KIV_EVENT_DAEMON_GONE)
        return;
    if (shared)
        _subscriptions.insert(event);
    else
        _subscriptions.erase(event);
}

void event_attr::callHandler(const kiv_event_notification& notification) const
{
    auto it = _handlers.constFind(uint32_t(notification.event));
    if (it == _handlers.constEnd()) {
        kiv::log_error(QStringLiteral("Event ") + QString::fromLatin1(kiv::strevent(notification.event)) +
                       QStringLiteral(" not subscribed"));
        return;
    }
    it.value()->handle(notification, _userCtx);
}

int event_attr::fillSubscriptionList(kiv_event_subscription_list& list) const
{
    // The list is zeroed first, so an empty set or a failed allocation leaves a null array and a
    // count of zero.
    std::memset(&list, 0, sizeof list);
    if (_subscriptions.empty())
        return KIV_OK;
    auto* subs = static_cast<kiv_event_subscription*>(std::calloc(_subscriptions.size(), sizeof(kiv_event_subscription)));
    if (!subs)
        return KIV_ERR_NO_MEMORY;
    size_t i = 0;
    for (uint32_t code : _subscriptions) {
        subs[i].event = kiv_event(code);
        subs[i].type = 0;
        ++i;
    }
    list.subs = subs;
    list.num_subs = _subscriptions.size();
    return KIV_OK;
}
