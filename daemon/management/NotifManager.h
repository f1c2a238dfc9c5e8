#pragma once

#include "management/NMSAccessManager.h"
#include "management/NotifManagerInterface.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <deque>

namespace kiv {

class ClientSessionInfo;

// The sender of notifications to one station host and port: a bounded queue, one request at a
// time, the station session kept alive after each delivery, a failed post retried on a fixed
// schedule, and the whole host given up after the last retry.
class NotifManager : public NMSAccessManager, public NotifManagerInterface {
    Q_OBJECT

public:
    // [Notification] retry_times and buffer_size are read once, here. The sender holds the
    // station session by id: a session that has gone is not touched.
    NotifManager(NotifSubscriptionManagerInterface* manager, ClientSessionInfo& session, const QString& hostKey,
                 int replyTimeoutMs = KivNetworkReply::defaultTimeoutMs);
    ~NotifManager() override;

    void requestFinished(const QUrl& url, const QString& fingerprint, bool success) override;

    void notify(const QString& stream, const QUrl& url, const QByteArray& payload, bool enqueue) override;
    void removeSubscription(const QString& stream, const QUrl& url) override;
    void release() override;

    // Relative URIs in the text of elements whose names end in "-uri" become paths under the
    // station's root URL; texts starting with "/", "http://" or "https://" stay as they are.
    static QByteArray rewriteUriElements(const QByteArray& payload, const QString& rootUrl);

    // What the sender holds, for its owner's checks.
    std::size_t queued() const { return _queue.size(); }
    const QList<qint64>& retryIntervals() const { return _retryIntervals; }
    quint32 bufferSize() const { return _bufferSize; }
    const QString& hostKey() const { return _hostKey; }

public Q_SLOTS:
    void onTimeout();

private:
    struct PendingNotification {
        QString stream;
        QUrl url;
        QByteArray document; // rewritten once, when queued
    };

    QString rootUrl() const;
    void dropHead();
    // Posts the head when no request is outstanding and no retry waits.
    void sendIfIdle();
    void keepSessionAlive();
    void failed();

    // Milliseconds.
    QList<qint64> _retryIntervals;
    quint32 _bufferSize;
    quint32 _sessionId;
    NotifSubscriptionManagerInterface* _manager;
    std::deque<PendingNotification> _queue;
    QTimer _retryTimer;
    int _retryCount = 0;
    // A request is outstanding.
    bool _inFlight = false;
    // The notification of the outstanding request has left the queue: its answer removes nothing.
    bool _headDropped = false;
    bool _released = false;
    QString _hostKey;
};

} // namespace kiv
