#pragma once

#include "kiv.h"

#include <cstdint>

namespace kiv {

class ClientSessionInfo;

// Performance monitors on flows and the host.
class MonitoringInterface {
public:
    virtual ~MonitoringInterface() = default;
    virtual int createMonitor(ClientSessionInfo& session, const kiv_vm_creation_tuple_t& tuple, uint64_t& monitor) = 0; // 0x0501
    virtual int destroyMonitor(ClientSessionInfo& session, const uint64_t& monitor) = 0;                               // 0x0502
    virtual int getFlow(ClientSessionInfo& session, const uint64_t& monitor, uint64_t& flow) = 0;                      // 0x0503
    virtual int getMonitors(ClientSessionInfo& session, const uint64_t& flow, kiv_vm_handle_list_t& monitors) = 0;     // 0x0504
    virtual int getStats(ClientSessionInfo& session, const kiv_vm_getstats_tuple_t& tuple, kiv_vm_statistics_t& stats) = 0; // 0x0505
    // Sent without waiting; no answer comes.
    virtual int setStats(ClientSessionInfo& session, const kiv_vm_statistics_t& stats) = 0;                           // 0x0506
};

} // namespace kiv
