#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace kiv {

class ClientSessionInfo;

// The sender of notifications to one station host and port.
class NotifManagerInterface {
public:
    // Queues one notification for the URL (both forms queue; one request at a time goes out).
    virtual void notify(const QString& stream, const QUrl& url, const QByteArray& payload, bool enqueue) = 0;
    // Drops every queued notification of that stream and URL.
    virtual void removeSubscription(const QString& stream, const QUrl& url) = 0;
    // Schedules the sender's deletion; from here on it does nothing.
    virtual void release() = 0;
    virtual ~NotifManagerInterface() = default;
};

// What the senders and the station probe report back to the table of subscriptions.
class NotifSubscriptionManagerInterface {
public:
    virtual ~NotifSubscriptionManagerInterface() = default;
    // Removes every subscription that the session holds under the host key.
    virtual void unsubscribeHost(ClientSessionInfo& session, const QString& hostKey) = 0;
    // The probe of the URL was answered with 2xx; identity is the station certificate's fingerprint.
    virtual void onPingNMSSuccess(const QString& identity, const QUrl& url) = 0;
    // The probe of the URL failed.
    virtual void forgetStation(const QUrl& url) = 0;
};

// "host:port": the one sender of a station serves every URL with this key.
inline QString hostPortKey(const QUrl& url)
{
    return url.host() + QLatin1Char(':') + QString::number(url.port());
}

} // namespace kiv
