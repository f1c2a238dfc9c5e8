/*
 * Declares the abstract interface that the daemon's technical requests go through. Each pure
 * virtual method takes the calling client's session. It either reads its input from a const C
 * record or fills an output record by reference, and it returns an int result code. An
 * implementation is used through this interface alone.
 */
#pragma once

#include "kiv.h"

namespace kiv {

class ClientSessionInfo;

// The daemon's technical operations: test data, versions, loggers, protocols, client identity.
class TechInterface {
public:
    // The destructor is virtual, so an implementation can be deleted through a TechInterface
    // pointer.
    virtual ~TechInterface() = default;
    virtual int test(ClientSessionInfo& session, const kiv_test_data_t& data) = 0;                // 0xFF01
    virtual int getVersion(ClientSessionInfo& session, kiv_version_t& version) = 0;               // 0x0301
    virtual int checkVersion(ClientSessionInfo& session, const kiv_version_t& version) = 0;       // 0x0302
    virtual int configureLogger(ClientSessionInfo& session, const kiv_logger_config_t& config) = 0; // 0xFD03
    virtual int logGetLogs(ClientSessionInfo& session, kiv_log_info_list_t& loggers) = 0;         // 0xFD04
    virtual int getProtocols(ClientSessionInfo& session, kiv_proto_list_t& protocols) = 0;        // 0xFD05
    virtual int setProtocolStatus(ClientSessionInfo& session, const kiv_proto_set_status_params_t& params) = 0; // 0xFD06
    virtual int setAppId(ClientSessionInfo& session, const kiv_set_app_id_params_t& params) = 0;  // 0xFD07
    virtual int setClientAttributes(ClientSessionInfo& session, const kiv_set_client_attributes_t& attr) = 0; // 0xFD08
    virtual int getClientAttributes(ClientSessionInfo& session, kiv_client_attr_t& attr) = 0;     // 0xFD09
};

} // namespace kiv
