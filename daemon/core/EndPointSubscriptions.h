#pragma once

#include "core/SubscriptionRegistry.h"

#include "runtime/ClientSessionInfo.h"
#include "rpc/EventHandlingInterface.h"

#include <cstdint>
#include <map>
#include <memory>

namespace kiv {

// The notification record carries its payload in the arm that the event table gives T.
template <class T>
void setEventPayload(kiv_event_notification& n, const T& p)
{
    EventRow<T>::setPayload(n, p);
}

// Sends the events of one subscription to a client's endpoint, with the subscription id that
// was in force when the subscription was made.
template <class T>
class EndPointListener : public EventListener<T> {
public:
    EndPointListener(EventHandlingInterface& endpoint, uint32_t subId)
        : _endpoint(endpoint)
        , _payloadType(kivTypeName<T>())
        , _logger(LoggerRepository::getLogger("server.ipc.params"))
        , _subId(subId)
    {
    }
    int onEvent(uint32_t code, const T& payload) override
    {
        if (_logger.isEnabled(Logger::debug))
            _logger.log(QStringLiteral("Sending an event ") + eventName(code) + QStringLiteral(" to client ")
                            + _endpoint.toString() + QStringLiteral(": ") + xdrToString(payload),
                        Logger::debug);
        kiv_event_notification notification;
        std::memset(static_cast<void*>(&notification), 0, sizeof notification);
        notification.event = static_cast<kiv_event_t>(code);
        setEventPayload(notification, payload);
        return _endpoint.handleEvent(notification, _subId);
    }
    const char* getPayloadType() const { return _payloadType; }
    uint32_t getSubId() const { return _subId; }

private:
    EventHandlingInterface& _endpoint;
    const char* _payloadType;
    Logger& _logger;
    uint32_t _subId;
};

// A client endpoint's subscriptions (session data "EndPointSubscriptions"): at most one
// listener per event code. Its destruction withdraws them all, so a client that goes leaves no
// subscription behind.
class EndPointSubscriptions : public ClientSessionData {
public:
    static const QString clientDataKey;

    explicit EndPointSubscriptions(EventHandlingInterface& endpoint);
    ~EndPointSubscriptions() override;

    // The registry the subscriptions are made in; set by the subscription manager.
    void setRegistry(SubscriptionRegistry* registry) { _registry = registry; }
    void setSubscriptionId(uint32_t subId) { _subId = subId; }
    uint32_t getSubscriptionId() const { return _subId; }

    template <class T>
    int subscribe(uint32_t code);
    template <class T>
    int unsubscribe(uint32_t code);
    int unsubscribeAll();

    size_t size() const { return _listeners.size(); }

private:
    EventHandlingInterface& _endpoint;
    SubscriptionRegistry* _registry = nullptr;
    std::map<uint32_t, std::unique_ptr<EventListenerBase>> _listeners;
    uint32_t _subId = 0;
    Logger& _ipcLogger;
    Logger& _paramsLogger;
};

template <class T>
int EndPointSubscriptions::subscribe(uint32_t code)
{
    if (_listeners.count(code) != 0) {
        log_error(QStringLiteral("A client is trying to subscribe to an event for the second time: ") + eventName(code));
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (!_registry)
        return KIV_ERR_SERVICE_UNAVAILABLE;
    KIV_LOG(_ipcLogger, Logger::debug,
            QStringLiteral("Subscribing client ") + _endpoint.toString() + '(' + QString::number(_endpoint.getId())
                + QStringLiteral(") to ") + eventName(code) + QStringLiteral(" events."));
    auto listener = std::make_unique<EndPointListener<T>>(_endpoint, _subId);
    const int result = _registry->subscribe<T>(code, listener.get(), _endpoint.getId());
    if (result >= 0)
        _listeners[code] = std::move(listener);
    return result;
}

template <class T>
int EndPointSubscriptions::unsubscribe(uint32_t code)
{
    auto it = _listeners.find(code);
    if (it == _listeners.end() || !_registry)
        return KIV_ERR_INVALID_PARAMETER;
    auto* listener = dynamic_cast<EndPointListener<T>*>(it->second.get());
    if (!listener)
        return KIV_ERR_INVALID_PARAMETER;
    KIV_LOG(_ipcLogger, Logger::debug,
            QStringLiteral("Unsubscribing client ") + _endpoint.toString() + QStringLiteral(" to ") + eventName(code)
                + QStringLiteral(" events."));
    const int result = _registry->unsubscribe<T>(code, listener);
    if (result < 0)
        return result;
    _listeners.erase(it);
    return KIV_OK;
}

} // namespace kiv
