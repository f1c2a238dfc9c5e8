/*
 * Keeps the sessions of management stations, one per identity and at most nms_limit of them.
 * getOrCreate() returns an existing session, updating it, or creates one. Creating one attaches,
 * in a fixed order, the client attributes, the credentials, the connected event, a session handle
 * and a session timer. When the timer ends, expiry is queued; expire() then checks that the timer
 * was not restarted before onSessionTimeout() removes the session.
 */
#include "management/NMSSessionManager.h"

#include "management/NMSSessionTimer.h"

#include "core/ClientAttributes.h"
#include "core/KivException.h"
#include "core/NMSSessionHandle.h"

#include "capi/KivUtil.h"
#include "config/DynConf.h"

#include <algorithm>

namespace kiv {

namespace {

const QString managementSection = QStringLiteral("Management");
const QString notifTrackerKey = QStringLiteral("NotifTracker");

// Shared by the whole file and overwritten by each manager's constructor, so defaultTimeout()
// returns the value the latest one read.
quint32 sessionTimeout = 35;

} // namespace

NMSSessionManager::NMSSessionManager(Logger& logger)
    : _logger(logger)
{
    DynConf& conf = DynConf::instance();
    // Default 10, so the eleventh new station is refused.
    _limit = conf.getUInt32(managementSection, QStringLiteral("nms_limit"), 10);
    sessionTimeout = conf.getUInt32(managementSection, QStringLiteral("session_timeout"), 35);
}

NMSSessionManager::~NMSSessionManager()
{
    // Out of the list first: nothing a dying session does finds it again.
    std::vector<std::unique_ptr<ClientSessionInfo>> sessions;
    sessions.swap(_sessions);
    for (auto& session : sessions)
        session.reset();
}

quint32 NMSSessionManager::defaultTimeout()
{
    return sessionTimeout;
}

// A linear search by credential identity; a session without credentials never matches.
ClientSessionInfo* NMSSessionManager::find(const QString& identity) const
{
    for (const auto& session : _sessions) {
        const auto* credentials = session->getData<SessionCredentials>(SessionCredentials::clientDataKey);
        if (credentials && credentials->getIdentity() == identity)
            return session.get();
    }
    return nullptr;
}

ClientSessionInfo& NMSSessionManager::getOrCreate(const Credentials& credentials, quint32 timeout)
{
    if (ClientSessionInfo* session = find(credentials.getIdentity())) {
        // A known station gets a fresh timer interval. Its role and root URL are filled only if
        // they were stored empty, for example by the identity-only getOrCreate.
        updateSession(*session, credentials);
        return *session;
    }
    return addSession(credentials.getIdentity(), &credentials, timeout);
}

ClientSessionInfo& NMSSessionManager::getOrCreate(const QString& identity, quint32 timeout)
{
    if (ClientSessionInfo* session = find(identity))
        return *session;
    return addSession(identity, nullptr, timeout);
}

void NMSSessionManager::updateSession(ClientSessionInfo& session, const Credentials& credentials)
{
    if (auto* timer = session.getData<NMSSessionTimer>(NMSSessionTimer::clientDataKey))
        timer->restart();
    auto* stored = session.getData<SessionCredentials>(SessionCredentials::clientDataKey);
    if (stored && stored->getRole().isEmpty()) {
        stored->setRole(credentials.getRole());
        stored->setRootUrl(credentials.getRootUrl());
    }
}

ClientSessionInfo& NMSSessionManager::addSession(const QString& identity, const Credentials* credentials,
                                                 quint32 timeout)
{
    // Throws instead of returning null; at the limit, e.g. 10 sessions with a limit of 10, no
    // session is added.
    if (_sessions.size() >= _limit) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Cannot add a new NMS, limit reached."));
        throw KivException(KIV_ERR_NO_RESOURCES);
    }
    // Without credentials, a Credentials value is built from the identity alone.
    const Credentials made = credentials ? *credentials : Credentials(QString(), identity, QStringLiteral(""));
    _sessions.push_back(createSession(made, timeout));
    return *_sessions.back();
}

std::unique_ptr<ClientSessionInfo> NMSSessionManager::createSession(const Credentials& credentials, quint32 timeout)
{
    // The session gets the default client name and version, not a name the station gave.
    auto session = std::make_unique<ClientSessionInfo>(true);
    kiv_set_client_attributes_t record{};
    record.name = const_cast<unsigned char*>(DEFAULT_CLIENT_NAME);
    record.version = const_cast<unsigned char*>(DEFAULT_CLIENT_VERSION);
    session->setData(ClientAttributes::clientDataKey, new ClientAttributes(*session, record));
    // The credentials before the announcement, which tells a station from an application by them.
    session->setData(SessionCredentials::clientDataKey, new SessionCredentials(credentials));
    raiseClientConnected(*session);
    session->setData(NMSSessionHandle::clientDataKey, new NMSSessionHandle(*session));
    // The timer gets the session id and this manager, and that is how the manager learns about a
    // timeout.
    session->setData(NMSSessionTimer::clientDataKey, new NMSSessionTimer(session->getId(), this, timeout));
    return session;
}

void NMSSessionManager::onSessionTimeout(quint32 clientId)
{
    const auto it = std::find_if(_sessions.begin(), _sessions.end(),
                                 [clientId](const auto& session) { return session->getId() == clientId; });
    if (it == _sessions.end())
        return;
    std::unique_ptr<ClientSessionInfo> session = std::move(*it);
    // Removed from the list before teardown, so nothing run by the dying session can find it
    // again.
    _sessions.erase(it);
    // The notification subscriptions go first, while the rest of the station's data still stands.
    if (session->hasData(notifTrackerKey)) {
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("Deleting NotifTracker from ClientSessionInfo with id ") + QString::number(clientId));
        session->erase(notifTrackerKey);
    }
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral(" ClientSessionInfo ") + QString::number(clientId) + QStringLiteral(" timing out, deleting"));
    session.reset();
}

void NMSSessionManager::expireLater(quint32 clientId)
{
    // Queued on _expiries, so the expiry runs later from the event loop rather than inside the
    // timer's own call.
    QMetaObject::invokeMethod(&_expiries, [this, clientId] { expire(clientId); }, Qt::QueuedConnection);
}

void NMSSessionManager::expire(quint32 clientId)
{
    const auto it = std::find_if(_sessions.begin(), _sessions.end(),
                                 [clientId](const auto& session) { return session->getId() == clientId; });
    // The session may already be gone by the time the queued call runs, e.g. through a second
    // expiry.
    if (it == _sessions.end())
        return;
    // A request or keep-alive between the expiry and now has given the station another interval.
    const auto* timer = (*it)->getData<NMSSessionTimer>(NMSSessionTimer::clientDataKey);
    if (timer && timer->isActive())
        return;
    onSessionTimeout(clientId);
}

} // namespace kiv
