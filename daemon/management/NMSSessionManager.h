#pragma once

// The sessions of management stations: one external client session per identity of the
// stations' credentials, made on demand with its media session and idle timer, bounded in
// number, and ended when idle.

#include "runtime/ClientSessionInfo.h"
#include "log/Logger.h"
#include "tls/Credentials.h"

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

namespace kiv {

class NMSSessionManager {
public:
    // Reads [Management] nms_limit and the default timeout.
    explicit NMSSessionManager(Logger& logger);
    // Ends every station session.
    ~NMSSessionManager();
    NMSSessionManager(const NMSSessionManager&) = delete;
    NMSSessionManager& operator=(const NMSSessionManager&) = delete;

    // [Management] session_timeout in time units, as the last manager made read it (35 before).
    static quint32 defaultTimeout();

    // The first station session whose credentials name this identity (case-sensitive), or null.
    ClientSessionInfo* find(const QString& identity) const;

    // The identity's session: an existing one has its idle timer restarted and, while it has no
    // role, takes the role and root URL given; else a new one with the given timeout (units).
    // Throws KivException -6 when a new one would pass [Management] nms_limit.
    ClientSessionInfo& getOrCreate(const Credentials& credentials, quint32 timeout);
    // The identity's session as it is (its timer not restarted), or a new one without a role.
    ClientSessionInfo& getOrCreate(const QString& identity, quint32 timeout);

    // Ends that station session now (nothing when it is not one of this manager's).
    void onSessionTimeout(quint32 clientId);
    // What an expired timer asks: ends the session from the event loop, after the timer's slot,
    // unless the timer was restarted meanwhile.
    void expireLater(quint32 clientId);

    const std::vector<std::unique_ptr<ClientSessionInfo>>& sessions() const { return _sessions; }
    quint32 limit() const { return _limit; }

private:
    void updateSession(ClientSessionInfo& session, const Credentials& credentials);
    ClientSessionInfo& addSession(const QString& identity, const Credentials* credentials, quint32 timeout);
    std::unique_ptr<ClientSessionInfo> createSession(const Credentials& credentials, quint32 timeout);
    void expire(quint32 clientId);

    Logger& _logger;
    quint32 _limit;
    std::vector<std::unique_ptr<ClientSessionInfo>> _sessions;
    // Receives the posted expiries; what is still queued goes with the manager.
    QObject _expiries;
};

} // namespace kiv
