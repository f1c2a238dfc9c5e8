#pragma once

#include "core/Service.h"

#include "runtime/ClientSessionInfo.h"
#include "log/Logger.h"
#include "kiv/TechInterface.h"

namespace kiv {

// The service every client talks to first: versions, loggers, protocols, the application's
// identity and attributes, and a test hook. Always created.
class TechService : public ServiceImpl, public TechInterface {
public:
    static constexpr uint8_t VersionMajor = 4;
    static constexpr uint8_t VersionMinor = 1;
    static constexpr uint8_t VersionServicePack = 6;
    static constexpr uint8_t VersionHotFix = 0;

    TechService(ClientManager& clientManager, ProtocolManager& protocolManager);
    QString name() const override { return QStringLiteral("tech"); }

    int test(ClientSessionInfo& session, const kiv_test_data_t& data) override;
    int getVersion(ClientSessionInfo& session, kiv_version_t& version) override;
    int checkVersion(ClientSessionInfo& session, const kiv_version_t& version) override;
    int configureLogger(ClientSessionInfo& session, const kiv_logger_config_t& config) override;
    int logGetLogs(ClientSessionInfo& session, kiv_log_info_list_t& loggers) override;
    int getProtocols(ClientSessionInfo& session, kiv_proto_list_t& protocols) override;
    int setProtocolStatus(ClientSessionInfo& session, const kiv_proto_set_status_params_t& params) override;
    int setAppId(ClientSessionInfo& session, const kiv_set_app_id_params_t& params) override;
    int setClientAttributes(ClientSessionInfo& session, const kiv_set_client_attributes_t& attr) override;
    int getClientAttributes(ClientSessionInfo& session, kiv_client_attr_t& attr) override;

    // The handle of a protocol towards clients: the name's string hash in the low 32 bits.
    static uint64_t protocolHandle(const QString& name);

private:
    Logger& _logger;
    ProtocolManager& _protocolManager;
};

// The application identity of one session (session data "AppUid"), set once.
class SessionAppUuid : public ClientSessionData {
public:
    static const QString clientDataKey;
    QString text;
};

} // namespace kiv
