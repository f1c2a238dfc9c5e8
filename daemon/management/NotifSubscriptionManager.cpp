/*
 * Keeps the table of notification subscriptions and the senders that deliver them. Each session's
 * NotifTracker holds its stream and URL pairs. _senders maps each "host:port" key to one sender,
 * made by the factory for the session that first subscribes there and released once no external
 * session's tracker holds that key. onNotification fans a payload out to every URL of an external
 * tracker through that URL's sender. Station discovery runs from onNMSFound, which records the
 * station and starts the probe, to onPingNMSSuccess, which gets a station session from the
 * stationSessions callback, starts its presence and subscribes the streams its TXT record
 * announces.
 */
#include "management/NotifSubscriptionManager.h"

#include "management/PresenceManager.h"
#include "management/StationAnnouncement.h"

#include "core/KivException.h"

#include "config/DynConf.h"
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

// The default applies when the configuration is not loaded.
quint32 configured(const char* section, const char* key, quint32 def)
{
    return DynConf::initialized() ? DynConf::instance().getUInt32(QLatin1String(section), QLatin1String(key), def)
                                  : def;
}

} // namespace

// The heartbeat period (30) and session timeout (35) serve as defaults when a station's TXT record
// gives none.
NotifSubscriptionManager::NotifSubscriptionManager(SenderFactory factory, StationSessions stationSessions,
                                                   int probeTimeoutMs)
    : _factory(std::move(factory))
    , _logger(LoggerRepository::getLogger("server.services.notification"))
    , _heartbeatPeriod(configured("Announcement", "heartbeat_period", 30))
    , _sessionTimeout(configured("Management", "session_timeout", 35))
    , _stationSessions(std::move(stationSessions))
    , _probeTimeoutMs(probeTimeoutMs)
{
}

NMSIdentifier& NotifSubscriptionManager::probe()
{
    // Made with the first announcement: its TLS configuration is the daemon's.
    if (!_probe)
        _probe = std::make_unique<NMSIdentifier>(this, _probeTimeoutMs);
    return *_probe;
}

NotifSubscriptionManager::~NotifSubscriptionManager()
{
    // The probe goes first, so it can report nothing back during the teardown below.
    _probe.reset();
    // Every session's tracker and presence manager are told to forget this manager, external
    // sessions or not.
    for (ClientSessionInfo* session : ClientSessionInfo::getAll()) {
        if (NotifTracker* tracker = NotifTracker::find(*session))
            tracker->forget(this);
        if (auto* presence = session->getData<PresenceManager>(PresenceManager::clientDataKey))
            presence->forget(this);
    }
    // The table is emptied before any release, so nothing reached from a release finds a sender
    // still listed.
    std::map<QString, NotifManagerInterface*> senders;
    senders.swap(_senders);
    for (auto& entry : senders)
        entry.second->release();
}

QList<NotifTracker*> NotifSubscriptionManager::externalTrackers()
{
    QList<NotifTracker*> trackers;
    for (ClientSessionInfo* session : ClientSessionInfo::getAll()) {
        // Only external sessions count, for delivery, for host ownership and for whether a URL is
        // known.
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
    // The tracker is made on first use and stays with the session.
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
    // The presence stream goes through the station record and the presence manager as well as the
    // tracker.
    if (stream == kp::moduleName)
        return subscribePresence(session, url);
    return subscribe(session, stream, url);
}

int NotifSubscriptionManager::subscribePresence(ClientSessionInfo& session, const QUrl& url)
{
    // The caller announces itself: its URL is a station without a discovery record.
    const bool known = knowsStation(url);
    // stationRecord leaves an empty record for a URL not yet known.
    stationRecord(url);
    const int result = startPresence(session, url, nullptr);
    if (result < 0 && !known)
        _stations.erase(url);
    return result;
}

int NotifSubscriptionManager::unsubscribe(ClientSessionInfo& session, const QString& stream, QUrl url)
{
    defaultPort(url);
    if (!_streams.contains(stream)) {
        log_error(QStringLiteral("Trying to unregister from an unknown notification stream: ") + stream);
        return KIV_ERR_SERVICE_UNAVAILABLE;
    }
    NotifTracker& tracker = NotifTracker::getOrCreate(session);
    // Checked over all external sessions first, to tell a URL nobody holds from one held by
    // another station.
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
    // After the tracker, releaseSubscription drops the pair's queued notifications and releases
    // the host's sender once no external tracker holds that host.
    tracker.remove(this, stream, url);
    releaseSubscription(stream, url);
    if (stream == kp::moduleName) {
        if (auto* presence = session.getData<PresenceManager>(PresenceManager::clientDataKey))
            presence->stop(url);
    }
    KIV_LOG(_logger, LoggerBase::info,
            QStringLiteral("Subscription to ") + stream + QStringLiteral(" removed: ") + urlText(url));
    return KIV_OK;
}

void NotifSubscriptionManager::unsubscribeHost(ClientSessionInfo& session, const QString& hostKey)
{
    const NotifTracker* tracker = NotifTracker::find(session);
    if (!tracker)
        return;
    // Copied first, since each unsubscribe changes the tracker. A sender giving up its host calls
    // this, and the last subscription removed releases that sender.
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
    // The sender stays while any external tracker, this session's included, still holds the host.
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
    // Each URL of each external tracker gets its own copy, queued on its host's sender.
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
    // A URL whose host has no sender is skipped.
    if (NotifManagerInterface* target = sender(hostPortKey(url)))
        target->notify(stream, url, payload, true);
}

void NotifSubscriptionManager::addStream(const QString& name)
{
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("Adding a notification stream: ") + name);
    // Only streams added here can be subscribed to; subscribe and unsubscribe refuse others with
    // KIV_ERR_SERVICE_UNAVAILABLE.
    _streams.insert(name);
}

kiv_sd_query_result& NotifSubscriptionManager::stationRecord(const QUrl& url)
{
    // The record is made on first use and lives on the heap, so the reference returned stays valid
    // as the table changes, until the URL's entry is erased.
    auto& entry = _stations[url];
    if (!entry)
        entry = std::make_unique<XdrRecord<kiv_sd_query_result>>();
    return entry->value;
}

int NotifSubscriptionManager::onNMSFound(const kiv_sd_query_result& record)
{
    const QUrl url = announcementUrl(record);
    if (url.isEmpty())
        return KIV_ERR_INVALID_PARAMETER;
    // A station already recorded is not probed again.
    if (knowsStation(url)) {
        KIV_LOG(_logger, LoggerBase::debug,
                QStringLiteral("NMS with url ") + urlText(url) + QStringLiteral(" exists in the subscribed URLs list"));
        return KIV_OK;
    }
    auto copy = std::make_unique<XdrRecord<kiv_sd_query_result>>();
    // A record that cannot be copied is still kept, so the station counts as known.
    if (!copyXdrRecord(record, copy->value))
        log_error(QStringLiteral("The discovery record of the NMS ") + urlText(url)
                  + QStringLiteral(" cannot be kept: its TXT record is not used"));
    _stations[url] = std::move(copy);
    // 1 tells the caller a probe went out.
    if (probe().identify(url))
        return 1;
    // A probe that could not go leaves nothing behind: the next announcement tries again.
    _stations.erase(url);
    return KIV_OK;
}

void NotifSubscriptionManager::onPingNMSSuccess(const QString& identity, const QUrl& url)
{
    const QString rootUrl = DynConf::initialized()
        ? DynConf::instance().getString(QStringLiteral("Announcement"), QStringLiteral("rest_path"), QStringLiteral("/kiv"))
        : QStringLiteral("/kiv");
    // Station credentials carry the probe's fingerprint as identity and the configured REST path,
    // "/kiv" by default, as root URL.
    const Credentials credentials(QString(), identity, rootUrl);
    // stationRecord makes an empty record if the station was forgotten since the probe.
    const kiv_sd_query_result& record = stationRecord(url);
    const kiv_binary_map* properties = txtProperties(record);
    quint32 timeout = txtUInt(properties, QStringLiteral("timeout"), _sessionTimeout);
    // A timeout of 0 becomes 1, the shortest session.
    if (timeout == 0)
        timeout = 1;
    try {
        if (!_stationSessions)
            throw KivException(KIV_ERR_SERVICE_UNAVAILABLE);
        // The callback may throw KivException, for example when a new session would pass the
        // station limit.
        ClientSessionInfo& session = _stationSessions(credentials, timeout);
        // Announced streams are subscribed only once presence has started.
        if (startPresence(session, url, properties) >= 0)
            subscribeAnnouncedStreams(session, url, record);
    } catch (const KivException&) {
        log_error(QStringLiteral("kiv::NotifSubscriptionManager::onPingNMSSuccess")
                  + QStringLiteral(" could not add NMS to ManagementService"));
        // Refused now (the station limit) is not refused for ever: the next announcement probes again.
        forgetStation(url);
    }
}

int NotifSubscriptionManager::startPresence(ClientSessionInfo& session, const QUrl& url,
                                            const kiv_binary_map* properties)
{
    // A repeated subscription answers KIV_OK, so a station announced again restarts presence with
    // the period given now.
    const int result = subscribe(session, kp::moduleName, url);
    if (result < 0) {
        forgetStation(url);
        return result;
    }
    // One PresenceManager per session, kept as session data and reused for each URL.
    auto* presence = session.getData<PresenceManager>(PresenceManager::clientDataKey);
    if (!presence) {
        presence = new PresenceManager(this, &session);
        session.setData(PresenceManager::clientDataKey, presence);
    }
    quint32 period = txtUInt(properties, QStringLiteral("period"), _heartbeatPeriod);
    // 0 becomes 1, as with the timeout.
    if (period == 0)
        period = 1;
    presence->start(url, period);
    return KIV_OK;
}

void NotifSubscriptionManager::subscribeAnnouncedStreams(ClientSessionInfo& session, const QUrl& url,
                                                         const kiv_sd_query_result& record)
{
    const kiv_binary_map* properties = txtProperties(record);
    for (const QString& stream : _streams) {
        // Presence was already subscribed by startPresence.
        if (stream == kp::moduleName)
            continue;
        // The TXT key is the stream name: a missing key means the station does not ask for that
        // stream, an empty value means the station URL itself.
        const QString value = txtValue(properties, stream);
        if (value.isNull())
            continue;
        QUrl target = value.isEmpty() ? url : QUrl(value);
        completeStationUrl(target, record);
        if (!target.isValid() || target.scheme() != QLatin1String("https")) {
            KIV_LOG(_logger, LoggerBase::warn,
                    QStringLiteral("Invalid stream (") + stream + QStringLiteral(") subscription URL received from the NMS: ")
                        + urlText(target));
            continue;
        }
        // A refused subscription is not reported back to the station.
        subscribe(session, stream, target);
    }
}

void NotifSubscriptionManager::forgetStation(const QUrl& url)
{
    // The next announcement of the URL probes the station again.
    _stations.erase(url);
}

QList<NotifSubscription> NotifSubscriptionManager::subscriptionsOf(const ClientSessionInfo& session)
{
    const NotifTracker* tracker = NotifTracker::find(session);
    return tracker ? tracker->entries() : QList<NotifSubscription>();
}

NotifManagerInterface* NotifSubscriptionManager::sender(const QString& hostKey) const
{
    const auto it = _senders.find(hostKey);
    // Null when no sender serves the key.
    return it == _senders.end() ? nullptr : it->second;
}

} // namespace kiv
