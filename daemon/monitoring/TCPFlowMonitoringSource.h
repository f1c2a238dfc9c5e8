#pragma once

#include "monitoring/MonitoringSource.h"
#include "monitoring/StatGenerator.h"

namespace kiv {

// TCP flows the daemon measures itself: each watched flow is a filter of the packet capture.
class TCPFlowMonitoringSource : public MonitoringSource {
public:
    explicit TCPFlowMonitoringSource(WinIpHelper& ipHelper = getWinIpHelper());

    void collect(SampleMap& samples) override;
    int addFilter(Flow* flow) override;
    int removeFilter(Flow* flow) override;
    bool isAvailable() const override { return true; }

    StatGenerator& generator() { return _generator; }

private:
    StatGenerator _generator;
};

} // namespace kiv
