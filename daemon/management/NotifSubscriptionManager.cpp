#include "management/NotifSubscriptionManager.h"

#include "log/Logger.h"
#include "yang/KivPresence.h"

namespace kiv {

namespace {

QString urlText(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword);
}

void defaultPort(QUrl& url)
{
    if (url.port() < 0)
        url.setPort(443);
}

} // namespace

NotifSubscriptionManager::NotifSubscriptionManager(SenderFactory factory)
    : _factory(std::move(factory))
    , _logger(LoggerRepository::getLogger("server.services.notification"))
{
}

NotifSubscriptionManager::~NotifSubscriptionManager()
{
    for (ClientSessionInfo* session : ClientSessionInfo::getAll()) {
        if (NotifTracker* tracker = NotifTracker::find(*session))
            tracker->forget(this);
    }
    std::map<QString, NotifManagerInterface*> senders;
    senders.swap(_senders);
    for (auto& entry : senders)
        entry.second->release();
}

QList<NotifTracker*> NotifSubscriptionManager::externalTrackers()
{
    QList<NotifTracker*> trackers;
    for (ClientSessionInfo* session : ClientSessionInfo::getAll()) {
        if (!session->isExternal())
            continue;
        if (NotifTracker* tracker = NotifTracker::find(*session))
            trackers.append(tracker);
    }
    return trackers;
}

bool NotifSubscriptionManager::anyTrackerHolds(const QString& stream, const QUrl& url)
{
    for (NotifTracker* tracker : externalTrackers()) {
        if (tracker->contains(stream, url))
            return true;
    }
    return false;
}

int NotifSubscriptionManager::subscribe(ClientSessionInfo& session, const QString& stream, const QUrl& url)
{
    if (!_streams.contains(stream)) {
        log_error(QStringLiteral("Trying to register to an unknown notification stream: ") + stream);
        return KIV_ERR_SERVICE_UNAVAILABLE;
    }
    NotifTracker& tracker = NotifTracker::getOrCreate(session);
    if (tracker.contains(stream, url)) {
        KIV_LOG(_logger, LoggerBase::info,
                QStringLiteral("Trying to subscribe to a stream (") + stream + QStringLiteral(") with the URL (")
                    + urlText(url) + QStringLiteral(") for a second time (ignored)"));
        return KIV_OK;
    }
    const QString key = hostPortKey(url);
    const auto it = _senders.find(key);
    if (it == _senders.end()) {
        _senders.emplace(key, _factory(this, session, key));
    } else if (!tracker.holdsHost(key)) {
        log_error(QStringLiteral("Trying to subscribe to a host ") + key
                  + QStringLiteral(" which has been subscribed to by another NMS"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    tracker.add(this, stream, url);
    KIV_LOG(_logger, LoggerBase::info,
            QStringLiteral("Subscription to ") + stream + QStringLiteral(" added: ") + urlText(url));
    return KIV_OK;
}

int NotifSubscriptionManager::rpcSubscribe(ClientSessionInfo& session, const QString& stream, QUrl url)
{
    defaultPort(url);
    if (stream == kp::moduleName)
        return subscribePresence(session, url);
    return subscribe(session, stream, url);
}

int NotifSubscriptionManager::subscribePresence(ClientSessionInfo&, const QUrl&)
{
    // This daemon announces no presence: the station learns so from the answer.
    return KIV_ERR_SERVICE_UNAVAILABLE;
}

int NotifSubscriptionManager::unsubscribe(ClientSessionInfo& session, const QString& stream, QUrl url)
{
    defaultPort(url);
    if (!_streams.contains(stream)) {
        log_error(QStringLiteral("Trying to unregister from an unknown notification stream: ") + stream);
        return KIV_ERR_SERVICE_UNAVAILABLE;
    }
    NotifTracker& tracker = NotifTracker::getOrCreate(session);
    if (!anyTrackerHolds(stream, url)) {
        log_error(QStringLiteral("Trying to unsubscribe from a stream (") + stream + QStringLiteral(") with an unknown URL (")
                  + urlText(url) + QLatin1Char(')'));
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (!tracker.contains(stream, url)) {
        log_error(QStringLiteral("Trying to unsubscribe to a stream (") + stream + QStringLiteral(") with the URL (")
                  + urlText(url) + QStringLiteral(") which has been subscribed to by another NMS"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    tracker.remove(this, stream, url);
    releaseSubscription(stream, url);
    KIV_LOG(_logger, LoggerBase::info,
            QStringLiteral("Subscription to ") + stream + QStringLiteral(" removed: ") + urlText(url));
    return KIV_OK;
}

void NotifSubscriptionManager::unsubscribeHost(ClientSessionInfo& session, const QString& hostKey)
{
    const NotifTracker* tracker = NotifTracker::find(session);
    if (!tracker)
        return;
    const QList<NotifSubscription> held = tracker->entriesForHost(hostKey);
    for (const NotifSubscription& subscription : held)
        unsubscribe(session, subscription.stream, subscription.url);
}

void NotifSubscriptionManager::releaseSubscription(const QString& stream, const QUrl& url)
{
    const QString key = hostPortKey(url);
    const auto it = _senders.find(key);
    if (it == _senders.end())
        return;
    it->second->removeSubscription(stream, url);
    for (NotifTracker* tracker : externalTrackers()) {
        if (tracker->holdsHost(key))
            return;
    }
    // Out of the table before the release: the sender may be the caller, deep in its own
    // completion, and is deleted later by the event loop.
    NotifManagerInterface* sender = it->second;
    _senders.erase(it);
    sender->release();
}

void NotifSubscriptionManager::onNotification(const QString& stream, const QByteArray& payload)
{
    QList<QUrl> urls;
    for (NotifTracker* tracker : externalTrackers())
        urls += tracker->urlsForStream(stream);
    if (urls.isEmpty()) {
        KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("No NMS subscribed to stream ") + stream);
        return;
    }
    for (const QUrl& url : urls)
        sendTo(url, stream, payload);
}

void NotifSubscriptionManager::sendTo(const QUrl& url, const QString& stream, const QByteArray& payload)
{
    if (NotifManagerInterface* target = sender(hostPortKey(url)))
        target->notify(stream, url, payload, true);
}

void NotifSubscriptionManager::addStream(const QString& name)
{
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("Adding a notification stream: ") + name);
    _streams.insert(name);
}

int NotifSubscriptionManager::onNMSFound(const kiv_sd_query_result&)
{
    return KIV_ERR_SERVICE_UNAVAILABLE;
}

void NotifSubscriptionManager::onPingNMSSuccess(const QString&, const QUrl&)
{
}

void NotifSubscriptionManager::forgetStation(const QUrl&)
{
}

QList<NotifSubscription> NotifSubscriptionManager::subscriptionsOf(const ClientSessionInfo& session)
{
    const NotifTracker* tracker = NotifTracker::find(session);
    return tracker ? tracker->entries() : QList<NotifSubscription>();
}

NotifManagerInterface* NotifSubscriptionManager::sender(const QString& hostKey) const
{
    const auto it = _senders.find(hostKey);
    return it == _senders.end() ? nullptr : it->second;
}

} // namespace kiv
