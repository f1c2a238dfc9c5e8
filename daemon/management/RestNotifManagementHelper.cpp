/*
 * Connects the subscription manager to the management registry and to the protocol dispatcher.
 * Stations reach four REST entries: subscribe, unsubscribe, the stream list and their own
 * subscriptions. Services deliver notifications, announce streams and report discovered stations
 * through the registered protocol functions. Subscribe and unsubscribe check the target URL first,
 * then pass the request to the manager, whose int result becomes the returned error code. Without
 * a factory of the caller's, senders are NotifManager objects, and the reply time-out also serves
 * as the probe time-out.
 */
#include "management/RestNotifManagementHelper.h"

#include "management/ManagementService.h"
#include "management/NMSAccessManager.h"
#include "management/NotifManager.h"

#include "core/KivException.h"

#include "core/ManagementRegistry.h"

#include "kiv/ServiceRegistration.h"
#include "log/Logger.h"

namespace kiv {

namespace {

// Announced stations get their sessions where every station's session is made.
ClientSessionInfo& openStationSession(const Credentials& credentials, quint32 timeout)
{
    // Without a running management service no station session can be made; the exception is what
    // the manager's StationSessions contract expects for this case.
    ManagementService* service = ManagementService::instance();
    if (!service)
        throw KivException(KIV_ERR_SERVICE_UNAVAILABLE);
    return service->getOrCreateNMSSession(credentials, timeout);
}

NotifSubscriptionManager::SenderFactory notifManagerFactory(int replyTimeoutMs)
{
    // The time-out is captured by value; each call makes a new sender, which the manager releases.
    return [replyTimeoutMs](NotifSubscriptionManager* manager, ClientSessionInfo& session, const QString& hostKey) {
        return new NotifManager(manager, session, hostKey, replyTimeoutMs);
    };
}

} // namespace

RestNotifManagementHelper::RestNotifManagementHelper(ManagementRegistry& registry, CallDispatcher& protocolDispatcher,
                                                     int replyTimeoutMs)
    : RestNotifManagementHelper(registry, protocolDispatcher, notifManagerFactory(replyTimeoutMs), replyTimeoutMs)
{
}

RestNotifManagementHelper::RestNotifManagementHelper(ManagementRegistry& registry, CallDispatcher& protocolDispatcher,
                                                     NotifSubscriptionManager::SenderFactory factory,
                                                     int probeTimeoutMs)
    : ManagementHelper(QStringLiteral("notification"), registry)
    , _manager(std::move(factory), &openStationSession, probeTimeoutMs)
    , _functions(protocolDispatcher)
{
    registry.registerExecute(QStringLiteral("notifications/subscribe"), CommonName::Exact, this,
                             &RestNotifManagementHelper::subscribe);
    registry.registerExecute(QStringLiteral("notifications/unsubscribe"), CommonName::Exact, this,
                             &RestNotifManagementHelper::unsubscribe);
    registry.registerGet(QStringLiteral("notifications/streams"), CommonName::Exact, this,
                         &RestNotifManagementHelper::getStreams);
    registry.registerGet(QStringLiteral("notifications/subscriptions"), CommonName::Exact, this,
                         &RestNotifManagementHelper::getSubscriptions);
    // These are the functions through which the services' notifications and stream announcements
    // reach this helper.
    contract::registerNotificationHelperProtocolFunctions(_functions, this);
}

QUrl RestNotifManagementHelper::stationUrl(const sub::SubscriptionDescriptorGrouping& descriptor)
{
    const QUrl url(descriptor.getTargetUri());
    // Nothing could ever be delivered to a URL the HTTPS client refuses: it is refused here.
    if (!NMSAccessManager::refusalOf(url).isEmpty()) {
        log_error(QStringLiteral("Trying to (un)subscribe to invalid URL: ") + url.toString(QUrl::RemovePassword));
        // The invalid URL is the refusal signal; both callers turn it into
        // KIV_ERR_INVALID_PARAMETER.
        return QUrl();
    }
    return url;
}

kiv_err_t RestNotifManagementHelper::subscribe(ClientSessionInfo& station, const CommonName&,
                                               const sub::RpcSubscribe::Input& input)
{
    const sub::SubscriptionDescriptorGrouping& descriptor = input.getSubscriptionDescriptorGrouping();
    const QUrl url = stationUrl(descriptor);
    if (!url.isValid())
        return KIV_ERR_INVALID_PARAMETER;
    // A URL without a port gets 443 inside rpcSubscribe.
    return kiv_err_t(_manager.rpcSubscribe(station, descriptor.getStream(), url));
}

kiv_err_t RestNotifManagementHelper::unsubscribe(ClientSessionInfo& station, const CommonName&,
                                                 const sub::RpcUnsubscribe::Input& input)
{
    const sub::SubscriptionDescriptorGrouping& descriptor = input.getSubscriptionDescriptorGrouping();
    const QUrl url = stationUrl(descriptor);
    if (!url.isValid())
        return KIV_ERR_INVALID_PARAMETER;
    return kiv_err_t(_manager.unsubscribe(station, descriptor.getStream(), url));
}

kiv_err_t RestNotifManagementHelper::getStreams(ClientSessionInfo&, const CommonName&, sub::Streams& streams)
{
    // A QSet has no set order, so the streams come out in no particular order.
    streams.setStreams(_manager.streams().values());
    return KIV_OK;
}

kiv_err_t RestNotifManagementHelper::getSubscriptions(ClientSessionInfo& station, const CommonName&,
                                                      sub::Subscriptions& subscriptions)
{
    QList<sub::Subscriptions::Subscription> list;
    // The list is in host-key order; a station that never subscribed has no tracker and gets an
    // empty list with KIV_OK.
    for (const NotifSubscription& held : NotifSubscriptionManager::subscriptionsOf(station)) {
        sub::Subscriptions::Subscription entry;
        entry.getSubscriptionDescriptorGrouping().setStream(held.stream);
        entry.getSubscriptionDescriptorGrouping().setTargetUri(held.url.toString());
        list.append(entry);
    }
    subscriptions.setSubscriptions(list);
    return KIV_OK;
}

int RestNotifManagementHelper::onNotification(ClientSessionInfo&, const NotifMsg& message)
{
    // The module name is the stream the notification is queued for.
    _manager.onNotification(message.moduleName, message.payload);
    return KIV_OK;
}

int RestNotifManagementHelper::addStream(ClientSessionInfo&, const QString& moduleName)
{
    _manager.addStream(moduleName);
    return KIV_OK;
}

int RestNotifManagementHelper::onNMSFound(ClientSessionInfo&, const kiv_sd_query_result& record)
{
    // The manager's -3, 1 or 0 is passed through unchanged.
    return _manager.onNMSFound(record);
}

} // namespace kiv
