#pragma once

#include "monitoring/MonitoringSource.h"

#include "platform/WinIpHelper.h"

#include <QString>

#include <cstdint>
#include <map>
#include <utility>

namespace kiv {

// The host's interface octets and TCP counters as differences since the previous cycle. Each
// counter of each interface keeps its own 64-bit baseline: an interface that appears starts one
// and adds nothing yet, one that goes keeps what it added, a counter that goes backwards
// (reset) starts again from its new value, and a failed read adds nothing and leaves the
// baselines as they were.
class TCPHostMonitoringSource : public MonitoringSource {
public:
    explicit TCPHostMonitoringSource(WinIpHelper& ipHelper);

    void collect(SampleMap& samples) override;
    int addFilter(Flow* flow) override;
    int removeFilter(Flow*) override { return KIV_OK; }
    bool isAvailable() const override { return true; }

private:
    // Interfaces are told apart by index and name: a name reused under a new index is new.
    using InterfaceKey = std::pair<int, QString>;
    struct Octets {
        std::uint64_t in = 0;
        std::uint64_t out = 0;
    };

    // Reads the counters into the host part (mask bits of what was read); each field is the
    // difference since the baselines, which then move on. With resetOnly the baselines are
    // taken and nothing is counted.
    void readCounters(kiv_vm_stats_host& host, bool resetOnly);

    WinIpHelper& _ipHelper;
    std::uint64_t _previousTime = 0;
    std::map<InterfaceKey, Octets> _interfaces;
    TcpStatistics _tcp;
    bool _tcpKnown = false;
};

} // namespace kiv
