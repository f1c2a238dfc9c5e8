#pragma once

#include "xdr/XdrRecord.h"

#include "capi/KivUtil.h"
#include "log/Logger.h"
#include "kiv.h"
#include "kiv/EventTable.h"

#include <QString>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

namespace kiv {

class EventListenerBase {
public:
    virtual ~EventListenerBase() = default;
};

// Receives events carrying a payload of type T.
template <class T>
class EventListener : public EventListenerBase {
public:
    virtual int onEvent(uint32_t code, const T& payload) = 0;
};

class SubscriptionBase {
public:
    SubscriptionBase(uint32_t code, uint32_t listenerId, const char* payloadType, EventListenerBase* listener)
        : _code(code)
        , _listenerId(listenerId)
        , _payloadType(payloadType)
        , _listener(listener)
    {
    }
    virtual bool isForListener(const EventListenerBase* listener) const = 0;
    virtual ~SubscriptionBase() = default;

    uint32_t getCode() const { return _code; }
    uint32_t getListenerId() const { return _listenerId; }
    const char* getPayloadType() const { return _payloadType; }
    EventListenerBase* getListener() const { return _listener; }
    bool isWithdrawn() const { return _withdrawn; }
    void markWithdrawn() { _withdrawn = true; }

private:
    uint32_t _code;
    uint32_t _listenerId;
    const char* _payloadType;
    EventListenerBase* _listener;
    bool _withdrawn = false;
};

template <class T>
class Subscription : public SubscriptionBase {
public:
    Subscription(uint32_t code, uint32_t listenerId, EventListener<T>* listener)
        : SubscriptionBase(code, listenerId, kivTypeName<T>(), listener)
    {
    }
    bool isForListener(const EventListenerBase* listener) const override { return listener == getListener(); }
};

// Whether a code may be subscribed with payload type T: the row of the event table that T
// serves takes it.
template <class T>
bool isValidSubscription(uint32_t code)
{
    return EventRow<T>::valid(code);
}

// Same module (upper 16 bits) and at least one common event bit.
inline bool eventsIntersect(uint32_t a, uint32_t b)
{
    return (a >> 16) == (b >> 16) && (a & b & 0xFFFFu) != 0;
}

inline QString eventName(uint32_t code)
{
    return QString::fromLatin1(strevent(static_cast<kiv_event>(code)));
}

// Every event subscription of the process, in the order they were made. Services raise events
// here; listener id 0 reaches every subscriber, another id only that client's subscriptions.
class SubscriptionRegistry {
public:
    explicit SubscriptionRegistry(Logger& logger)
        : _logger(logger)
    {
    }
    ~SubscriptionRegistry() = default;
    SubscriptionRegistry(const SubscriptionRegistry&) = delete;
    SubscriptionRegistry& operator=(const SubscriptionRegistry&) = delete;

    template <class T>
    int subscribe(uint32_t code, EventListener<T>* listener, uint32_t listenerId);
    template <class T>
    int unsubscribe(uint32_t code, EventListener<T>* listener);
    int removeListener(const EventListenerBase* listener);
    template <class T>
    int dispatch(uint32_t code, const T& payload, uint32_t listenerId);

    // Live subscriptions (withdrawn ones awaiting the end of a dispatch are not counted).
    size_t size() const { return _subscriptions.size() - _withdrawn; }
    // Whether a dispatch of the code to every listener would reach a subscription: an event
    // nobody takes need not be built.
    bool hasSubscriber(uint32_t code) const
    {
        for (const auto& s : _subscriptions)
            if (!s->isWithdrawn() && eventsIntersect(s->getCode(), code))
                return true;
        return false;
    }

private:
    // Takes the subscription out, or, while a dispatch walks the list, marks it withdrawn so
    // that the walk neither delivers to it nor meets freed memory; the walk's end erases it.
    void withdraw(std::vector<std::unique_ptr<SubscriptionBase>>::iterator it);
    void eraseWithdrawn();
    // One walk of a dispatch, however it ends.
    class Walk {
    public:
        explicit Walk(SubscriptionRegistry& registry)
            : _registry(registry)
        {
            ++_registry._dispatchDepth;
        }
        ~Walk()
        {
            if (--_registry._dispatchDepth == 0 && _registry._withdrawn > 0)
                _registry.eraseWithdrawn();
        }
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;

    private:
        SubscriptionRegistry& _registry;
    };

    Logger& _logger;
    std::vector<std::unique_ptr<SubscriptionBase>> _subscriptions;
    // Nested dispatches (a listener may raise an event) and the entries they left marked.
    int _dispatchDepth = 0;
    size_t _withdrawn = 0;
};

template <class T>
int SubscriptionRegistry::subscribe(uint32_t code, EventListener<T>* listener, uint32_t listenerId)
{
    if (!isValidSubscription<T>(code)) {
        log_error(QStringLiteral("The isValidSubscription test is failing for event ") + eventName(code));
        return KIV_ERR_INVALID_PARAMETER;
    }
    const char* type = kivTypeName<T>();
    for (const auto& s : _subscriptions) {
        if (s->isWithdrawn())
            continue;
        if (eventsIntersect(s->getCode(), code) && (listenerId == 0 || s->getListenerId() == listenerId)) {
            if (s->getPayloadType() != type) {
                log_error(QStringLiteral("A subscription with a different payload type exists for event ")
                          + eventName(code));
                return KIV_ERR_INVALID_PARAMETER;
            }
            break;
        }
    }
    for (const auto& s : _subscriptions) {
        if (!s->isWithdrawn() && s->getCode() == code && s->isForListener(listener)) {
            log_error(QStringLiteral("A subscription for this event already exists for this client: ") + eventName(code));
            return KIV_ERR_INVALID_PARAMETER;
        }
    }
    _subscriptions.push_back(std::make_unique<Subscription<T>>(code, listenerId, listener));
    return KIV_OK;
}

template <class T>
int SubscriptionRegistry::unsubscribe(uint32_t code, EventListener<T>* listener)
{
    for (auto it = _subscriptions.begin(); it != _subscriptions.end(); ++it) {
        if (!(*it)->isWithdrawn() && (*it)->getCode() == code && (*it)->isForListener(listener)) {
            withdraw(it);
            return KIV_OK;
        }
    }
    return KIV_ERR_INVALID_PARAMETER;
}

template <class T>
int SubscriptionRegistry::dispatch(uint32_t code, const T& payload, uint32_t listenerId)
{
    const char* type = kivTypeName<T>();
    bool delivered = false;
    // The last failing subscription decides; the walk goes on past every failure.
    int result = KIV_OK;
    // A listener may change the registry while it handles an event (a client that goes takes
    // its subscriptions along): the walk covers the subscriptions made before it began, by
    // index, and nothing is erased until the outermost walk ends.
    const Walk walk(*this);
    const size_t count = _subscriptions.size();
    for (size_t i = 0; i < count; ++i) {
        const SubscriptionBase* s = _subscriptions[i].get();
        if (s->isWithdrawn() || !eventsIntersect(s->getCode(), code)
            || (listenerId != 0 && s->getListenerId() != listenerId))
            continue;
        if (s->getPayloadType() != type) {
            log_error(QStringLiteral("Dispatching event ") + eventName(code) + QStringLiteral(" failed: wrong payload type"));
            result = KIV_ERR_INVALID_PARAMETER;
            continue;
        }
        delivered = true;
        try {
            static_cast<EventListener<T>*>(s->getListener())->onEvent(code, payload);
        } catch (const std::exception& e) {
            log_error(QStringLiteral("Dispatching event ") + eventName(code) + QStringLiteral(" failed: ")
                      + QString::fromLocal8Bit(e.what()));
            result = KIV_ERR_FAILED;
        }
    }
    if (delivered || listenerId == 0)
        return result;
    KIV_LOG(_logger, Logger::info,
            QStringLiteral("Could not find listener ") + QString::number(listenerId) + QStringLiteral(" to dispatch event ")
                + eventName(code));
    return KIV_ERR_SERVICE_UNAVAILABLE;
}

} // namespace kiv
