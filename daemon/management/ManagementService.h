#pragma once

// The management operations of the socket: get, set, create, delete and execute on the
// resources of the YANG model, each under the station session of the caller's identity, and the
// stations' keep-alive.

#include "management/AuthorizationManager.h"
#include "management/RoleClaims.h"

#include "core/BasicCppFunctionsHolder.h"
#include "core/FunctionFactory.h"
#include "core/FunctionsImplementation.h"
#include "core/ManagementHelper.h"

#include "kiv.h"
#include "log/Logger.h"
#include "runtime/ClientSessionInfo.h"
#include "tls/Credentials.h"

#include <QObject>

#include <memory>
#include <vector>

namespace kiv {

class CallDispatcher;
class ManagementRegistry;
class ManagementRequest;
class NMSSessionManager;

// Who is at the other end of a management connection, as the kernel recorded it when the
// connection was accepted (session data "ManagementPeer" of the connection's own session).
class ManagementPeer : public ClientSessionData {
public:
    static const QString clientDataKey;
    explicit ManagementPeer(const PeerIdentity& identity)
        : _identity(identity)
    {
    }
    const PeerIdentity& identity() const { return _identity; }

private:
    PeerIdentity _identity;
};

class ManagementService : public QObject, public FunctionsImplementation {
public:
    // The service while one stands (set before its helpers are built), else null: stations that
    // announce themselves open their sessions here.
    static ManagementService* instance();

    // Reads the authorization file and [Management] roles, builds the helpers from the creators
    // in their order and registers the six operations on the management dispatcher.
    ManagementService(CallDispatcher& managementDispatcher, ManagementRegistry& registry,
                      CallDispatcher& clientDispatcher, CallDispatcher& protocolDispatcher,
                      const ManagementHelperCreators& helperCreators);
    // The station sessions first, while the helpers still stand; then the helpers, last made
    // first; then the operations.
    ~ManagementService() override;

    QString name() const override { return QStringLiteral("Management"); }

    // The operations; connection is the socket's own session, which only says who sent the
    // request. The registry's functions run under the station session of the identity.
    int handleGet(ClientSessionInfo& connection, const kiv_buff_val& input, kiv_buff_val& output);
    int handleSet(ClientSessionInfo& connection, const kiv_buff_val& input);
    int handleCreate(ClientSessionInfo& connection, const kiv_buff_val& input, unsigned char*& output);
    int handleDelete(ClientSessionInfo& connection, const kiv_buff_val& input);
    int handleExecute(ClientSessionInfo& connection, const kiv_buff_val& input, kiv_buff_val& output);
    // Restarts the calling station's idle timer; -11 for a session that is no station's.
    int updateNMSSession(ClientSessionInfo& session);

    // The station session of the credentials' identity; station announcements open theirs here.
    ClientSessionInfo& getOrCreateNMSSession(const Credentials& credentials, quint32 timeout);

    NMSSessionManager& stationSessions() { return *_sessions; }
    const AuthorizationManager& authorization() const { return *_authorization; }
    const std::vector<std::unique_ptr<ManagementHelper>>& helpers() const { return _helpers; }

private:
    template <class Call>
    int handle(ClientSessionInfo& connection, const kiv_buff_val& input, AuthorizationManager::Operation operation,
               const char* handler, Call&& call);
    // Whether the connection's peer may claim the role; a connection of unknown peer may not.
    bool mayClaim(const ClientSessionInfo& connection, const QString& role) const;

    Logger& _logger;
    BasicCppFunctionsHolder<BasicFunctionFactory> _functions;
    ManagementRegistry& _registry;
    CallDispatcher& _protocolDispatcher;
    std::unique_ptr<AuthorizationManager> _authorization;
    RoleClaims _claims;
    std::vector<std::unique_ptr<ManagementHelper>> _helpers;
    std::unique_ptr<NMSSessionManager> _sessions;
};

// Copies the bytes into a malloc'ed buffer of the record; -7 when it cannot be allocated.
int fillBuffer(const QByteArray& bytes, kiv_buff_val& buffer);

} // namespace kiv
