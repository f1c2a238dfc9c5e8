/*
 * Serves the management socket's get, set, create, delete and execute calls. Each call decodes a
 * ManagementRequest, which checks the caller's role claim and its authorization. The registry call
 * then runs in the station session keyed by the request's credentials, and any answer is copied
 * into a malloc'd output buffer. While it lives, the service is what instance() returns; it builds
 * its helpers from the creators and registers its functions on the management dispatcher last.
 */
#include "management/ManagementService.h"

#include "management/ManagementRequest.h"
#include "management/NMSSessionManager.h"
#include "management/NMSSessionTimer.h"

#include "core/CallDispatcher.h"
#include "core/KivException.h"
#include "core/ManagementRegistry.h"

#include "capi/KivUtil.h"
#include "config/DynConf.h"
#include "kiv/ServiceRegistration.h"

#include <cstdlib>
#include <cstring>

namespace kiv {

// The key under which a connection stores its ManagementPeer; mayClaim reads the peer's identity
// from there.
const QString ManagementPeer::clientDataKey = QStringLiteral("ManagementPeer");

namespace {

// The constructor sets this and the destructor clears it only if it still points to that service,
// so destroying an older service never clears a newer one.
ManagementService* currentService = nullptr;

} // namespace

ManagementService* ManagementService::instance()
{
    return currentService;
}

int fillBuffer(const QByteArray& bytes, kiv_buff_val& buffer)
{
    // The fields are reset first, so an empty answer or a failed allocation leaves a null buffer
    // of length zero. A 12-byte answer gives a 12-byte malloc'd copy with data_len 12.
    buffer.data_len = 0;
    buffer.data = nullptr;
    if (bytes.isEmpty())
        return KIV_OK;
    auto* data = static_cast<unsigned char*>(std::malloc(size_t(bytes.size())));
    if (!data)
        return KIV_ERR_NO_MEMORY;
    std::memcpy(data, bytes.constData(), size_t(bytes.size()));
    buffer.data = data;
    buffer.data_len = size_t(bytes.size());
    return KIV_OK;
}

ManagementService::ManagementService(CallDispatcher& managementDispatcher, ManagementRegistry& registry,
                                     CallDispatcher& clientDispatcher, CallDispatcher& protocolDispatcher,
                                     const ManagementHelperCreators& helperCreators)
    : _logger(LoggerRepository::getLogger("server.services.management"))
    , _functions(managementDispatcher)
    , _registry(registry)
    , _protocolDispatcher(protocolDispatcher)
    , _claims(RoleClaims::fromConfiguration())
{
    const QFileInfo file = DynConf::instance().getFile(QStringLiteral("Management"),
                                                       QStringLiteral("authorization_file"),
                                                       QStringLiteral("authorization.txt"));
    _authorization = std::make_unique<AuthorizationManager>(file.absoluteFilePath());
    _sessions = std::make_unique<NMSSessionManager>(_logger);
    // instance() already returns this service while the helpers are created and the functions are
    // registered.
    currentService = this;
    _helpers = helperCreators.createAll(ManagementHelperContext{_registry, clientDispatcher, _protocolDispatcher});
    // Registration comes last, so a call can reach handle only once the authorization, the
    // sessions and the helpers exist.
    contract::registerManagementManagementFunctions(_functions, this);
}

ManagementService::~ManagementService()
{
    if (currentService == this)
        currentService = nullptr;
    // Sessions go first, then the helpers are destroyed one at a time from the back, in the
    // reverse of their creation order.
    _sessions.reset();
    while (!_helpers.empty())
        _helpers.pop_back();
}

bool ManagementService::mayClaim(const ClientSessionInfo& connection, const QString& role) const
{
    // A connection without ManagementPeer data is checked as a default PeerIdentity, so the claim
    // rules decide what an unidentified peer may claim.
    if (const auto* peer = connection.getData<ManagementPeer>(ManagementPeer::clientDataKey))
        return _claims.mayClaim(peer->identity(), role);
    return _claims.mayClaim(PeerIdentity(), role);
}

template <class Call>
int ManagementService::handle(ClientSessionInfo& connection, const kiv_buff_val& input,
                              AuthorizationManager::Operation operation, const char* handler, Call&& call)
{
    // A refused request ends here with its code: no station session, nothing logged further.
    ManagementRequest request(input, *_authorization, operation,
                              [&](const QString& role) { return mayClaim(connection, role); });
    // A refusal throws KivException out of the constructor above and through the calling handler,
    // so nothing past that line runs for it.
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("Calling ") + QLatin1String(handler) + QStringLiteral(" for ") + request.toString());
    ClientSessionInfo& station = _sessions->getOrCreate(request.credentials(), NMSSessionManager::defaultTimeout());
    // A negative result is an error code, logged with its text; every result is passed back
    // unchanged to the handler.
    const int result = call(request, station);
    if (result < 0)
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("Error calling ") + QLatin1String(handler)
                    + QStringLiteral(" on management dispatcher: ") + QString::fromUtf8(kiv_get_strerror(result)));
    return result;
}

int ManagementService::handleGet(ClientSessionInfo& connection, const kiv_buff_val& input, kiv_buff_val& output)
{
    QByteArray answer;
    // The registry writes the answer with the shared stream version. On error the output is left
    // untouched, and an empty answer yields a null buffer.
    const int result = handle(connection, input, AuthorizationManager::READ, "handleGet",
                              [&](ManagementRequest& request, ClientSessionInfo& station) {
                                  QDataStream out(&answer, QIODevice::WriteOnly);
                                  out.setVersion(ManagementRequest::StreamVersion);
                                  return _registry.get(station, request.commonName(), out);
                              });
    return result < 0 ? result : fillBuffer(answer, output);
}

int ManagementService::handleSet(ClientSessionInfo& connection, const kiv_buff_val& input)
{
    const int result = handle(connection, input, AuthorizationManager::UPDATE, "handleSet",
                              [&](ManagementRequest& request, ClientSessionInfo& station) {
                                  return _registry.set(station, request.commonName(), request.stream());
                              });
    // A positive registry result collapses to KIV_OK for the caller.
    return result < 0 ? result : KIV_OK;
}

int ManagementService::handleCreate(ClientSessionInfo& connection, const kiv_buff_val& input, unsigned char*& output)
{
    // Receives the common name of the new resource; its UTF-8 text becomes the output, and a null
    // copy means the allocation failed.
    CommonName created;
    const int result = handle(connection, input, AuthorizationManager::CREATE, "handleCreate",
                              [&](ManagementRequest& request, ClientSessionInfo& station) {
                                  return _registry.create(station, request.commonName(), request.stream(), created);
                              });
    if (result < 0)
        return result;
    output = cppstrduputf8(created.toString(), false);
    return output ? KIV_OK : KIV_ERR_NO_MEMORY;
}

int ManagementService::handleDelete(ClientSessionInfo& connection, const kiv_buff_val& input)
{
    const int result = handle(connection, input, AuthorizationManager::DESTROY, "handleDelete",
                              [&](ManagementRequest& request, ClientSessionInfo& station) {
                                  return _registry.destroy(station, request.commonName());
                              });
    return result < 0 ? result : KIV_OK;
}

int ManagementService::handleExecute(ClientSessionInfo& connection, const kiv_buff_val& input,
                                     kiv_buff_val& output)
{
    QByteArray answer;
    // The payload after the common name is read from the request stream, and the answer is written
    // to a separate stream.
    const int result = handle(connection, input, AuthorizationManager::EXECUTE, "handleExecute",
                              [&](ManagementRequest& request, ClientSessionInfo& station) {
                                  QDataStream out(&answer, QIODevice::WriteOnly);
                                  out.setVersion(ManagementRequest::StreamVersion);
                                  return _registry.execute(station, request.commonName(), request.stream(), out);
                              });
    return result < 0 ? result : fillBuffer(answer, output);
}

int ManagementService::updateNMSSession(ClientSessionInfo& session)
{
    // A session without timer data is refused as unavailable; otherwise restarting its timer
    // pushes out the session's expiry.
    auto* timer = session.getData<NMSSessionTimer>(NMSSessionTimer::clientDataKey);
    if (!timer) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Could not updateNMSSession: no NMSSessionTimer"));
        return KIV_ERR_SERVICE_UNAVAILABLE;
    }
    timer->restart();
    return KIV_OK;
}

ClientSessionInfo& ManagementService::getOrCreateNMSSession(const Credentials& credentials, quint32 timeout)
{
    // Uses the same session manager as the handlers, so callers outside this class and the
    // management calls share one session table.
    return _sessions->getOrCreate(credentials, timeout);
}

} // namespace kiv
