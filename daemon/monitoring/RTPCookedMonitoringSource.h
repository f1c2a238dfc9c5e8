#pragma once

#include "monitoring/MonitoringSource.h"

#include "core/FiveTuple.h"

#include <map>

namespace kiv {

// The RTP statistics applications push for their flows: kept per watched 5-tuple until the next
// collection, at most 50 records a flow (the oldest go first).
class RTPCookedMonitoringSource : public MonitoringSource {
public:
    static constexpr size_t maxPending = 50;

    RTPCookedMonitoringSource();

    void collect(SampleMap& samples) override;
    int addFilter(Flow* flow) override;
    int removeFilter(Flow* flow) override;
    bool isAvailable() const override { return true; }
    bool acceptStats(Flow* flow, const kiv_vm_statistics& statistics) override;
    int storeStats(Flow* flow, const kiv_vm_statistics& statistics) override;

private:
    std::map<FiveTuple, StatsSamples> _pending;
};

} // namespace kiv
