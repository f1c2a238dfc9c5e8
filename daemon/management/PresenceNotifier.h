#pragma once

#include "driver/NetworkInterfaceNotifier.h"
#include "log/Logger.h"
#include "yang/KivPresence.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

namespace kiv {

class ClientSessionInfo;

// What presence announcements need of the notification tables: a way to a station's sender,
// and forgetting a station whose announcements end.
class PresenceOwner {
public:
    virtual ~PresenceOwner() = default;
    // Queues the payload on the sender of the URL's host and port; nothing without one.
    virtual void sendTo(const QUrl& url, const QString& stream, const QByteArray& payload) = 0;
    // The station of the URL is probed afresh at its next announcement.
    virtual void forgetStation(const QUrl& url) = 0;
};

// The presence announcements to one station URL: at once, every period, and whenever the
// endpoint's management addresses change.
class PresenceNotifier : public QObject {
    Q_OBJECT

public:
    // period in management time units ([Management] __time_factor_ONLY_FOR_FTs milliseconds,
    // read here). Announces at once. The session and the owner are not owned.
    PresenceNotifier(const QUrl& url, quint64 period, const ClientSessionInfo* session, PresenceOwner* owner);
    ~PresenceNotifier() override;

    void announce();
    // The timer: stopped, or running with the period.
    void stop() { _timer.stop(); }
    bool isActive() const { return _timer.isActive(); }
    // Restarts the stopped timer and announces.
    void restart();
    void setPeriod(quint64 period) { _period = period; }
    quint64 period() const { return _period; }
    int interval() const { return _timer.interval(); }
    int remainingTime() const { return _timer.remainingTime(); }
    const kp::KivPresent& record() const { return _record; }

public Q_SLOTS:
    void onTimeout();
    void networkInterfaceChangedSlot(NetworkInterfaceNotifier::EventType ev, const QString& netifName);

private:
    void startTimer();

    Logger& _logger;
    QUrl _url;
    quint32 _timeFactor;
    quint64 _period;
    PresenceOwner* _owner;
    const ClientSessionInfo* _session;
    QTimer _timer;
    kp::KivPresent _record;
};

} // namespace kiv
