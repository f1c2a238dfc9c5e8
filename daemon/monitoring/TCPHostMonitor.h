#pragma once

#include "monitoring/Monitor.h"

namespace kiv {

// A monitor of the whole host: interface octets and TCP counters, a report every period.
class TCPHostMonitor : public Monitor {
    Q_OBJECT

public:
    TCPHostMonitor(ClientSessionInfo& client, MonitoringSources& sources, quint32 flags, quint32 period);

protected:
    void accumulate(const kiv_vm_statistics& sample) override;
    // A host report carries no derived values.
    void finishReport(kiv_vm_statistics&) override {}
};

// Adds a host part to another: sums of the counters, the last connection count, union of masks.
void mergeHostStats(kiv_vm_stats_host& into, const kiv_vm_stats_host& sample);

} // namespace kiv
