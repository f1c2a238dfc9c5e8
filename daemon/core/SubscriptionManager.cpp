/*
 * Serves clients' event-subscription calls. The constructor registers the manager's client
 * functions on the dispatcher. subscribe and unsubscribeAll fetch the calling client's
 * EndPointSubscriptions from its session data and fail with service-unavailable when it has none.
 * route finds the payload type for an event code through visitEventRow and subscribes or
 * unsubscribes under that type.
 */
#include "core/SubscriptionManager.h"

#include "core/EndPointSubscriptions.h"

#include "kiv/ServiceRegistration.h"

#include <type_traits>

namespace kiv {

SubscriptionManager::SubscriptionManager(CallDispatcher& clientDispatcher, SubscriptionRegistry& registry,
                                         Logger& logger)
    : _registry(registry)
    , _logger(logger)
    , _functions(clientDispatcher)
{
    contract::registerSubscriptionManagerClientFunctions(_functions, this);
}

SubscriptionManager::~SubscriptionManager() = default;

EndPointSubscriptions* SubscriptionManager::endpointOf(ClientSessionInfo& session)
{
    // The registry is set on every lookup, so the endpoint refers to this manager's registry
    // before any call reaches it.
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
    // The list's id is stored before any entry is routed.
    subscriptions->setSubscriptionId(list.sub_id);
    int result = KIV_OK;
    // Every entry is tried even after one fails, and the last negative result is returned: results
    // 0, -3 and 0 give -3.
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

int SubscriptionManager::route(EndPointSubscriptions& s, uint32_t code, uint32_t type)
{
    int result = KIV_OK;
    // visitEventRow calls the lambda with a pointer typed to the row's payload type, which selects
    // the template to call. It returns false when the code has no row.
    const bool routed = visitEventRow(code, [&](auto* row) {
        using T = std::remove_pointer_t<decltype(row)>;
        // Type 0 subscribes, and any other type unsubscribes.
        result = type != 0 ? s.unsubscribe<T>(code) : s.subscribe<T>(code);
    });
    if (routed)
        return result;
    log_error(QStringLiteral("Subscription requested for an unknown event type: ") + eventName(code) + '('
              + QString::number(code) + ')');
    return KIV_ERR_SERVICE_UNAVAILABLE;
}

} // namespace kiv
