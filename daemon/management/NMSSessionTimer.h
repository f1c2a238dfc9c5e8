#pragma once

#include "runtime/ClientSessionInfo.h"

#include <QObject>
#include <QString>
#include <QTimer>

namespace kiv {

class NMSSessionManager;

// The idle timer of a management station's session (session data "NMSSessionTimer"): started
// with the session, restarted by each request and keep-alive; when it runs out the manager ends
// the session.
class NMSSessionTimer : public QObject, public ClientSessionData {
    Q_OBJECT
public:
    static const QString clientDataKey;

    // Starts at once: timeout units of [Management] __time_factor_ONLY_FOR_FTs milliseconds each.
    NMSSessionTimer(quint32 clientId, NMSSessionManager* manager, quint32 timeout);

    // Counts the same interval again from now.
    void restart();
    bool isActive() const { return _timer.isActive(); }
    int interval() const { return _timer.interval(); }
    int remainingTime() const { return _timer.remainingTime(); }

    // units x factor milliseconds, computed without overflow and held to what a timer can count.
    static int intervalOf(quint64 units, quint32 factor);

private Q_SLOTS:
    void onTimeOut();

private:
    quint32 _clientId;
    NMSSessionManager* _manager;
    QTimer _timer;
};

} // namespace kiv
