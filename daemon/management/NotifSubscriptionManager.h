#pragma once

#include "management/KivNetworkReply.h"
#include "management/NMSIdentifier.h"
#include "management/NotifManagerInterface.h"
#include "management/NotifTracker.h"
#include "management/PresenceNotifier.h"

#include "kiv.h"
#include "tls/Credentials.h"
#include "xdr/XdrRecord.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>
#include <memory>

namespace kiv {

class ClientSessionInfo;
class Logger;

// Who wants which notifications: the streams that exist, the stations' subscriptions (kept in
// each station session's tracker) and one sender per station host and port, through which every
// notification for that host and port goes out. A host and port belongs to the one station
// session whose subscription made its sender. Stations that announce themselves by DNS-SD are
// probed once and, when the probe succeeds, taken on as their TXT record asks: a station session,
// presence announcements and the streams it names.
class NotifSubscriptionManager : public NotifSubscriptionManagerInterface, public PresenceOwner {
public:
    // Makes the sender of a host key for the station session that subscribed there first.
    using SenderFactory =
        std::function<NotifManagerInterface*(NotifSubscriptionManager* manager, ClientSessionInfo& session,
                                             const QString& hostKey)>;

    // The station session of the credentials' identity, made with the time-out (management units)
    // when there is none; throws KivException when it cannot be made (the station limit).
    using StationSessions = std::function<ClientSessionInfo&(const Credentials& credentials, quint32 timeout)>;

    // [Announcement] heartbeat_period and [Management] session_timeout are read here. Without
    // station sessions, probed stations cannot be taken on. Probes end after probeTimeoutMs.
    explicit NotifSubscriptionManager(SenderFactory factory, StationSessions stationSessions = StationSessions(),
                                      int probeTimeoutMs = KivNetworkReply::defaultTimeoutMs);
    // Releases every sender; trackers that outlive the manager stop reporting to it.
    ~NotifSubscriptionManager() override;
    NotifSubscriptionManager(const NotifSubscriptionManager&) = delete;
    NotifSubscriptionManager& operator=(const NotifSubscriptionManager&) = delete;

    // The URLs given here carry a port.
    int subscribe(ClientSessionInfo& session, const QString& stream, const QUrl& url);
    // A station's own subscription: a URL without port gets 443 first.
    int rpcSubscribe(ClientSessionInfo& session, const QString& stream, QUrl url);
    int unsubscribe(ClientSessionInfo& session, const QString& stream, QUrl url);
    void unsubscribeHost(ClientSessionInfo& session, const QString& hostKey) override;

    // Queues one notification for every URL subscribed to the stream.
    void onNotification(const QString& stream, const QByteArray& payload);
    // Queues one notification for one URL, when its host has a sender.
    void sendTo(const QUrl& url, const QString& stream, const QByteArray& payload) override;
    // A subscription has left its tracker: its queued notifications go, and the host's sender
    // too when no station holds anything there any more.
    void releaseSubscription(const QString& stream, const QUrl& url);
    void addStream(const QString& name);

    // A station that discovery found: -3 for an unusable announcement, 1 when its probe went
    // out, 0 for a station already known (being probed or taken on) or a probe that could not go.
    int onNMSFound(const kiv_sd_query_result& record);
    void onPingNMSSuccess(const QString& identity, const QUrl& url) override;
    // The station of the URL is taken on afresh at its next announcement.
    void forgetStation(const QUrl& url) override;
    // Subscribes the URL to the presence stream and announces to it with the TXT record's
    // "period" (else the heartbeat period); a refused subscription forgets the station.
    int startPresence(ClientSessionInfo& session, const QUrl& url, const kiv_binary_map* properties);
    bool knowsStation(const QUrl& url) const { return _stations.count(url) != 0; }

    const QSet<QString>& streams() const { return _streams; }
    // The session's subscriptions in host-key order; none for a session without tracker.
    static QList<NotifSubscription> subscriptionsOf(const ClientSessionInfo& session);
    // The sender of the host key, or null.
    NotifManagerInterface* sender(const QString& hostKey) const;
    std::size_t senderCount() const { return _senders.size(); }

private:
    // The trackers of the external sessions, in ascending session id.
    static QList<NotifTracker*> externalTrackers();
    static bool anyTrackerHolds(const QString& stream, const QUrl& url);
    int subscribePresence(ClientSessionInfo& session, const QUrl& url);
    // Every stream the TXT record names a URL for, but presence.
    void subscribeAnnouncedStreams(ClientSessionInfo& session, const QUrl& url, const kiv_sd_query_result& record);
    NMSIdentifier& probe();
    // An empty record for the URL when it has none yet.
    kiv_sd_query_result& stationRecord(const QUrl& url);

    SenderFactory _factory;
    QSet<QString> _streams;
    // Owned: each is released, never deleted here.
    std::map<QString, NotifManagerInterface*> _senders;
    // Stations being probed or taken on, by announcement URL, with their discovery records.
    std::map<QUrl, std::unique_ptr<XdrRecord<kiv_sd_query_result>>> _stations;
    Logger& _logger;
    quint32 _heartbeatPeriod;
    quint32 _sessionTimeout;
    StationSessions _stationSessions;
    int _probeTimeoutMs;
    std::unique_ptr<NMSIdentifier> _probe;
};

} // namespace kiv
