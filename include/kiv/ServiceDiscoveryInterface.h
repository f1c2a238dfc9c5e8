#pragma once

#include "kiv.h"

#include <cstdint>

namespace kiv {

class ClientSessionInfo;

// Service discovery: backends, service types, queries whose results come as events.
class ServiceDiscoveryInterface {
public:
    virtual ~ServiceDiscoveryInterface() = default;
    virtual int getBackends(ClientSessionInfo& session, kiv_sd_backend_list_t& backends) = 0;                       // 0x0701
    virtual int getTypes(ClientSessionInfo& session, kiv_string_list_t& types) = 0;                                 // 0x0702
    virtual int discoverTypes(ClientSessionInfo& session, unsigned char* const& domain, uint64_t& handle) = 0;     // 0x0706
    virtual int execute(ClientSessionInfo& session, const kiv_sd_query_impl_t& query) = 0;                         // 0x0703
    virtual int cancel(ClientSessionInfo& session, const uint32_t& query) = 0;                                     // 0x0704
    // The directory path travels in char_data.
    virtual int setTemplateDir(ClientSessionInfo& session, const kiv_test_data_t& directory) = 0;                  // 0x0705
};

} // namespace kiv
