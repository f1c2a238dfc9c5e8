#pragma once

#include "management/NotifManagerInterface.h"
#include "management/NotifTracker.h"

#include "kiv.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>
#include <map>

namespace kiv {

class ClientSessionInfo;
class Logger;

// Who wants which notifications: the streams that exist, the stations' subscriptions (kept in
// each station session's tracker) and one sender per station host and port, through which every
// notification for that host and port goes out. A host and port belongs to the one station
// session whose subscription made its sender.
class NotifSubscriptionManager : public NotifSubscriptionManagerInterface {
public:
    // Makes the sender of a host key for the station session that subscribed there first.
    using SenderFactory =
        std::function<NotifManagerInterface*(NotifSubscriptionManager* manager, ClientSessionInfo& session,
                                             const QString& hostKey)>;

    explicit NotifSubscriptionManager(SenderFactory factory);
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
    void sendTo(const QUrl& url, const QString& stream, const QByteArray& payload);
    // A subscription has left its tracker: its queued notifications go, and the host's sender
    // too when no station holds anything there any more.
    void releaseSubscription(const QString& stream, const QUrl& url);
    void addStream(const QString& name);

    // A station that discovery found; announced stations are not taken on by this daemon yet.
    int onNMSFound(const kiv_sd_query_result& record);
    void onPingNMSSuccess(const QString& identity, const QUrl& url) override;
    void forgetStation(const QUrl& url) override;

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

    SenderFactory _factory;
    QSet<QString> _streams;
    // Owned: each is released, never deleted here.
    std::map<QString, NotifManagerInterface*> _senders;
    Logger& _logger;
};

} // namespace kiv
