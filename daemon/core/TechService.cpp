/*
 * Serves the tech calls a client session makes: the version exchange and check, logger
 * configuration and listing, protocol listing and enabling, the session's application identity and
 * client attributes, and a test hook. Every call receives the caller's ClientSessionInfo. The
 * identity and the attributes are stored as data on that session under their own keys, so a later
 * call in the same session sees what an earlier one stored. getProtocols and setProtocolStatus
 * both derive a protocol's handle from its name with protocolHandle, so a handle taken from the
 * list is the one the setter looks for. Test data and accepted credentials go to the protocols
 * through the dispatcher's broadcast.
 */
#include "core/TechService.h"

#include "core/ClientAttributes.h"
#include "core/Notification.h"
#include "core/ProtocolRegistry.h"

#include "kiv/ServiceRegistration.h"

#include "config/DynConf.h"
#include "capi/KivUtil.h"

#include <QHash>

#include <cstdlib>
#include <cstring>

namespace kiv {

namespace {
// A null text from the client record becomes a null QString instead of being read.
QString utf8(const unsigned char* text)
{
    return text ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QString();
}
// Same null handling as utf8, for local 8-bit text.
QString text8(const char* text)
{
    return text ? QString::fromLocal8Bit(text) : QString();
}
} // namespace

// The key under which setAppId looks up and stores the session's identity.
const QString SessionAppUuid::clientDataKey = QStringLiteral("AppUid");

TechService::TechService(ClientManager& clientManager, ProtocolManager& protocolManager)
    : ServiceImpl(clientManager, protocolManager)
    , _logger(LoggerRepository::getLogger("server"))
    , _protocolManager(protocolManager)
{
    // Reconfiguring the daemon is for the one client of single-client mode only.
    contract::registerTechClientFunctions(_clientFunctions, this, !isMultiClientMode());
    announceNotificationStream(kc::moduleName);
}

int TechService::test(ClientSessionInfo& session, const kiv_test_data_t& data)
{
    // A null or empty test text returns success without reaching any protocol.
    if (!data.char_data || !*data.char_data)
        return KIV_OK;
    // The broadcast's own result becomes the call's result.
    return _protocolDispatcher.broadcast(session, fid::protocol::TestData, data);
}

int TechService::getVersion(ClientSessionInfo&, kiv_version_t& version)
{
    version.major = VersionMajor;
    version.minor = VersionMinor;
    version.service_pack = VersionServicePack;
    version.hot_fix = VersionHotFix;
    // Only the four header constants are sent; build is always reported as 0.
    version.build = 0;
    return KIV_OK;
}

int TechService::checkVersion(ClientSessionInfo&, const kiv_version_t& version)
{
    // Only 4.0 and 4.1 clients are accepted, independent of VersionMinor; a 4.2 or a 3.1 client,
    // for example, gets KIV_ERR_VERSION_MISMATCH.
    if (version.major == 4 && (version.minor == 0 || version.minor == 1)) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Client version OK"));
        return KIV_OK;
    }
    log_error(QStringLiteral("Client version %1.%2 is incompatible with server version %3.%4")
                  .arg(version.major)
                  .arg(version.minor)
                  .arg(VersionMajor)
                  .arg(VersionMinor));
    return KIV_ERR_VERSION_MISMATCH;
}

int TechService::configureLogger(ClientSessionInfo&, const kiv_logger_config_t& config)
{
    DefaultLogBackendFactory factory;
    // A null logger name is passed on as an empty text.
    const char* name = config.name ? config.name : "";
    // A null target reaches the daemon as an empty text.
    const char* target = config.target && *config.target ? config.target : nullptr;
    const int r = LoggerRepository::configure(name, target, factory);
    // Any non-negative result counts as success and is handed back to the client unchanged.
    if (r >= 0) {
        if (target)
            KIV_LOG(_logger, Logger::info,
                    QStringLiteral("Logger '") + text8(name) + QStringLiteral("' successfully configured on target '")
                        + text8(target) + QLatin1Char('\''));
        else
            KIV_LOG(_logger, Logger::info,
                    QStringLiteral("Logger '") + text8(name) + QStringLiteral("' successfully disabled"));
        return r;
    }
    // Not-found gets a readable reason; any other code uses the library's error text.
    const QString reason = r == KIV_ERR_RESOURCE_NOT_FOUND ? QStringLiteral("logger does not exist")
                                                           : QString::fromLatin1(kiv_get_strerror(r));
    log_error(QStringLiteral("Attempt to enable logger '") + text8(name) + QStringLiteral("' with target '")
              + (target ? text8(target) : QStringLiteral("off")) + QStringLiteral("' failed:") + reason);
    return r;
}

int TechService::logGetLogs(ClientSessionInfo&, kiv_log_info_list_t& loggers)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("TechService::logGetLogs()"));
    const auto all = LoggerRepository::getLoggers();
    // The output is reset first, so an empty repository or a failed allocation still leaves a
    // valid empty list.
    loggers.num_logs = 0;
    loggers.logs = nullptr;
    if (all.empty())
        return KIV_OK;
    // calloc zeroes every entry, so name and target stay null until filled; the array and its
    // copied strings are not freed here and go back with the reply.
    auto* entries = static_cast<kiv_log_info_t*>(std::calloc(all.size(), sizeof(kiv_log_info_t)));
    if (!entries)
        return KIV_ERR_NO_MEMORY;
    loggers.logs = entries;
    for (const auto& entry : all) {
        // num_logs counts the entries filled so far and ends equal to all.size().
        kiv_log_info_t& info = entries[loggers.num_logs++];
        info.name = cppstrdup(entry.first);
        info.target = cppstrdup(entry.second->getTarget());
    }
    return KIV_OK;
}

uint64_t TechService::protocolHandle(const QString& name)
{
    // The hash is cut to 32 bits and then widened, so the upper 32 bits of every handle are zero;
    // a hash of 0x1234ABCD, for example, gives handle 0x000000001234ABCD.
    return uint64_t(quint32(qHash(name)));
}

int TechService::getProtocols(ClientSessionInfo&, kiv_proto_list_t& protocols)
{
    const ProtocolRegistry::Map& entries = ProtocolRegistry::instance().entries();
    protocols.num_protos = 0;
    protocols.protos = nullptr;
    if (entries.empty())
        return KIV_OK;
    // A daemon short of memory answers this client and keeps serving the others.
    auto* list = static_cast<kiv_proto_t*>(std::calloc(entries.size(), sizeof(kiv_proto_t)));
    if (!list)
        return KIV_ERR_NO_MEMORY;
    protocols.protos = list;
    for (const auto& entry : entries) {
        kiv_proto_t& proto = list[protocols.num_protos++];
        proto.handle = protocolHandle(entry.first);
        proto.name = cppstrdup(entry.first);
        // A protocol that has no instance, or whose instance is not running, is reported as not
        // running.
        ProtocolInstance* instance = _protocolManager.getInstance(entry.first);
        proto.status = instance && instance->isRunning() ? KIV_PROTO_STATUS_RUNNING : KIV_PROTO_STATUS_NOT_RUNNING;
    }
    return KIV_OK;
}

int TechService::setProtocolStatus(ClientSessionInfo&, const kiv_proto_set_status_params_t& params)
{
    // A handle with any bit above bit 31 set cannot come from protocolHandle, so it is refused
    // before the registry is scanned.
    if (params.handle >> 32)
        return KIV_ERR_INVALID_HANDLE;
    // Each registry name is hashed again, and the first whose handle matches is changed.
    for (const auto& entry : ProtocolRegistry::instance().entries()) {
        if (protocolHandle(entry.first) != params.handle)
            continue;
        KIV_LOG(_logger, Logger::debug,
                QLatin1String(params.enable ? "Enabling" : "Disabling") + QStringLiteral(" protocol ") + entry.first);
        // In memory only: a restart brings back what the configuration file says.
        DynConf::instance().setValue(entry.first, QStringLiteral("enabled"), QVariant(bool(params.enable)), false);
        return KIV_OK;
    }
    return KIV_ERR_INVALID_HANDLE;
}

int TechService::setAppId(ClientSessionInfo& session, const kiv_set_app_id_params_t& params)
{
    const QString org = utf8(params.orgName);
    const QString app = utf8(params.appName);
    const QString opaque = utf8(params.appIdOpaque);
    KIV_LOG(_logger, Logger::info,
            QStringLiteral("Organization ") + org + QStringLiteral(" Application ") + app + QStringLiteral(" Opaque ")
                + opaque);
    DynConf& conf = DynConf::instance();
    // Without an Infra uuid in the configuration no identity can be built, and nothing is stored
    // in the session.
    if (!conf.hasOption(QStringLiteral("Infra"), QStringLiteral("uuid")))
        return KIV_ERR_RESOURCE_NOT_FOUND;
    // The identity is the uuid followed directly by org.app.opaque; uuid U with org "o", app "a"
    // and opaque "x", for example, gives "Uo.a.x".
    const QString identity = conf.getString(QStringLiteral("Infra"), QStringLiteral("uuid")) + org + QLatin1Char('.')
                             + app + QLatin1Char('.') + opaque;
    auto* stored = session.getData<SessionAppUuid>(SessionAppUuid::clientDataKey);
    // A repeat call with the same parameters succeeds. A call with different ones is refused and
    // the first identity is kept.
    if (stored && stored->text != identity) {
        log_error(QStringLiteral("Client application called kiv_set_app_id with different parameters in the same session"));
        return KIV_ERR_INVALID_SEQUENCE;
    }
    if (!stored)
        stored = session.getOrCreateData<SessionAppUuid>(SessionAppUuid::clientDataKey);
    stored->text = identity;
    return KIV_OK;
}

int TechService::setClientAttributes(ClientSessionInfo& session, const kiv_set_client_attributes_t& attr)
{
    // A creds_type of 0 means the client sent no credentials.
    const bool hasCredentials = attr.attr.credentials.creds_type != 0;
    // Credentials are accepted only in single-client mode.
    const bool refuseCredentials = hasCredentials && isMultiClientMode();
    // Refused credentials are not kept: the copy stored is the record without them.
    kiv_set_client_attributes_t record = attr;
    if (refuseCredentials)
        std::memset(static_cast<void*>(&record.attr.credentials), 0, sizeof record.attr.credentials);

    // The first call creates the attributes and raises the client-connected event. Later calls
    // only replace the stored attributes, so the event is raised only by the call that creates
    // them.
    if (auto* stored = session.getData<ClientAttributes>(ClientAttributes::clientDataKey)) {
        stored->setAttributes(record.attr);
    } else {
        session.setData(ClientAttributes::clientDataKey, new ClientAttributes(session, record));
        raiseClientConnected(session);
    }
    if (!hasCredentials)
        return KIV_OK;
    // The attributes are stored even when their credentials are refused, but the call still
    // reports KIV_ERR_FAILED.
    if (refuseCredentials) {
        log_error(QStringLiteral("Cannot have Credentials set in the client attributes, when in multi-client mode"));
        return KIV_ERR_FAILED;
    }
    // The protocols receive the caller's credentials, not the stored copy, and the broadcast's
    // result is not returned.
    _protocolDispatcher.broadcast(session, fid::protocol::ClientCredentials, attr.attr.credentials);
    return KIV_OK;
}

int TechService::getClientAttributes(ClientSessionInfo& session, kiv_client_attr_t& attr)
{
    // When no attributes have been set, attr keeps whatever the caller passed in.
    if (const auto* stored = session.getData<ClientAttributes>(ClientAttributes::clientDataKey))
        stored->getAttributes(attr);
    return KIV_OK;
}

} // namespace kiv
