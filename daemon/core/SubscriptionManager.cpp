#include "core/SubscriptionManager.h"

#include "core/EndPointSubscriptions.h"

namespace kiv {

SubscriptionManager::SubscriptionManager(CallDispatcher& clientDispatcher, SubscriptionRegistry& registry,
                                         Logger& logger)
    : _registry(registry)
    , _logger(logger)
    , _functions(clientDispatcher)
{
    _functions.add(SubscribeId, this, &SubscriptionManager::subscribe);
    _functions.add(UnsubscribeAllId, this, &SubscriptionManager::unsubscribeAll);
}

SubscriptionManager::~SubscriptionManager() = default;

EndPointSubscriptions* SubscriptionManager::endpointOf(ClientSessionInfo& session)
{
    auto* subscriptions = session.getData<EndPointSubscriptions>(EndPointSubscriptions::clientDataKey);
    if (subscriptions)
        subscriptions->setRegistry(&_registry);
    return subscriptions;
}

int SubscriptionManager::subscribe(ClientSessionInfo& session, const kiv_event_subscription_list& list)
{
    EndPointSubscriptions* subscriptions = endpointOf(session);
    if (!subscriptions)
        return KIV_ERR_SERVICE_UNAVAILABLE;
    subscriptions->setSubscriptionId(list.sub_id);
    int result = KIV_OK;
    for (size_t i = 0; i < list.num_subs; ++i) {
        const int r = route(*subscriptions, uint32_t(list.subs[i].event), list.subs[i].type);
        if (r < 0)
            result = r;
    }
    return result;
}

int SubscriptionManager::unsubscribeAll(ClientSessionInfo& session)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("SubscriptionManager::unsubscribeAll()"));
    EndPointSubscriptions* subscriptions = endpointOf(session);
    if (!subscriptions)
        return KIV_ERR_SERVICE_UNAVAILABLE;
    return subscriptions->unsubscribeAll();
}

namespace {
template <class T>
bool routeRow(EndPointSubscriptions& s, uint32_t code, uint32_t type, int& result)
{
    if (!isValidSubscription<T>(code))
        return false;
    result = type != 0 ? s.unsubscribe<T>(code) : s.subscribe<T>(code);
    return true;
}
} // namespace

int SubscriptionManager::route(EndPointSubscriptions& s, uint32_t code, uint32_t type)
{
    int result = KIV_OK;
    if (routeRow<kiv_nghbr_t>(s, code, type, result) || routeRow<kiv_location_t>(s, code, type, result)
        || routeRow<kiv_vm_report_info_t>(s, code, type, result) || routeRow<uint64_t>(s, code, type, result)
        || routeRow<kiv_hs_report_info_t>(s, code, type, result)
        || routeRow<kiv_hs_statusevent_t>(s, code, type, result) || routeRow<kiv_sd_event_t>(s, code, type, result)
        || routeRow<kiv_sd_types_event_t>(s, code, type, result)
        || routeRow<kiv_reg_response_event_t>(s, code, type, result)
        || routeRow<kiv_reg_request_event_t>(s, code, type, result)
        || routeRow<kiv_reg_cancel_event_t>(s, code, type, result)
        || routeRow<kiv_reg_connection_event_t>(s, code, type, result)
        || routeRow<kiv_threshold_event_t>(s, code, type, result))
        return result;
    log_error(QStringLiteral("Subscription requested for an unknown event type: ") + eventName(code) + '('
              + QString::number(code) + ')');
    return KIV_ERR_SERVICE_UNAVAILABLE;
}

} // namespace kiv
