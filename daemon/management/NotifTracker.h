#pragma once

#include "runtime/ClientSessionInfo.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <map>

namespace kiv {

class NotifSubscriptionManager;

// One subscription: a stream and the URL its notifications go to.
struct NotifSubscription {
    QString stream;
    QUrl url;
    bool operator==(const NotifSubscription& other) const { return stream == other.stream && url == other.url; }
};

// The subscriptions of one station session (session data "NotifTracker"). When the session
// goes, each of them is handed back to the manager, so that the senders only it used go too.
class NotifTracker : public ClientSessionData {
public:
    static const QString clientDataKey;

    ~NotifTracker() override;

    // The session's tracker, an empty one stored when there is none.
    static NotifTracker& getOrCreate(ClientSessionInfo& session);
    // The session's tracker, or null.
    static NotifTracker* find(const ClientSessionInfo& session);

    void add(NotifSubscriptionManager* manager, const QString& stream, const QUrl& url);
    void remove(NotifSubscriptionManager* manager, const QString& stream, const QUrl& url);
    bool contains(const QString& stream, const QUrl& url) const;
    QList<NotifSubscription> entriesForHost(const QString& hostKey) const;
    bool holdsHost(const QString& hostKey) const { return _entries.count(hostKey) != 0; }
    // The URLs of the stream's subscriptions, in host-key order.
    QList<QUrl> urlsForStream(const QString& stream) const;
    // Every subscription, in host-key order.
    QList<NotifSubscription> entries() const;

    // The manager stops being told: it is going away.
    void forget(const NotifSubscriptionManager* manager);

private:
    // Host key to subscription; the newest of a key first.
    std::multimap<QString, NotifSubscription> _entries;
    NotifSubscriptionManager* _manager = nullptr;
};

} // namespace kiv
