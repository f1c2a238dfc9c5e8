#pragma once

// A monitoring room in this process: the session service for flows, the monitoring service over
// sources of the test's own, the threshold service, and test monitors that sum host-shaped
// samples on flows.
#include "monitoring/Monitor.h"
#include "monitoring/MonitoringService.h"
#include "monitoring/ThresholdService.h"

#include "core/ClientManager.h"
#include "core/ProtocolManager.h"
#include "core/ServerFactory.h"
#include "core/SessionService.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace montest {

// A source whose samples the test files; it records when it was asked for them.
class FakeSource : public kiv::MonitoringSource {
public:
    explicit FakeSource(int type)
        : MonitoringSource(type)
    {
    }
    void collect(kiv::SampleMap& samples) override;
    int addFilter(kiv::Flow*) override { return refuseFilters; }
    int removeFilter(kiv::Flow*) override
    {
        ++removed;
        return 0;
    }
    bool isAvailable() const override { return true; }

    kiv::SampleMap next; // filed at the next collection, then emptied
    std::vector<qint64> collected; // milliseconds since the epoch of each collection
    int refuseFilters = 0;
    int removed = 0;
};

class FakeSourceFactory : public kiv::MonitoringSourceFactory {
public:
    kiv::MonitoringSource* create(int type) override;
    FakeSource* source(int type) const;

    std::set<int> types{0, 1, 2}; // the others are the daemon's own
    std::map<int, FakeSource*> made; // owned by the sources object
};

// A flow monitor that sums host-shaped samples, so that flows of any acquisition type can be
// monitored without the flow kinds.
class SumMonitor : public kiv::Monitor {
    Q_OBJECT

public:
    SumMonitor(kiv::ClientSessionInfo& client, kiv::MonitoringSources& sources, kiv::Flow* flow, quint32 flags,
               quint32 period);

protected:
    void accumulate(const kiv_vm_statistics& sample) override;
    void finishReport(kiv_vm_statistics&) override {}
};

class SumMonitorFactory : public kiv::MonitorFactory {
public:
    kiv::Monitor* create(kiv::ClientSessionInfo& client, kiv::MonitoringSources& sources, kiv::Flow* flow,
                         quint32 flags, quint32 period) override;
};

// A host-shaped sample with octets_in = value over [start, end].
kiv::StatsSample hostSample(quint64 start, quint64 end, quint64 value, quint64 mask = 0x1);

class MonitoringFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    uint64_t session(kiv::ClientSessionInfo& client);
    // A read/write (or view) IPv4 flow with the acquisition settings given.
    uint64_t flow(kiv::ClientSessionInfo& client, uint64_t session, uint16_t port, int protocol, int vmType,
                  uint16_t interval = 0, bool readWrite = true);
    // A monitor through the service; its code, the handle in out.
    int monitor(kiv::ClientSessionInfo& client, uint64_t flow, quint32 flags, quint32 period, uint64_t& out);
    kiv::Monitor* find(kiv::ClientSessionInfo& client, uint64_t handle);

    kiv::ServerFactoryImpl _factory;
    FakeSourceFactory _sourceFactory;
    SumMonitorFactory _monitorFactory;
    std::unique_ptr<kiv::ClientManager> _clientManager;
    std::unique_ptr<kiv::ProtocolManager> _protocolManager;
    std::unique_ptr<kiv::SessionService> _sessions;
    std::unique_ptr<kiv::MonitoringService> _monitoring;
    std::unique_ptr<kiv::ThresholdService> _thresholds;
    std::unique_ptr<kiv::ClientSessionInfo> _a = std::make_unique<kiv::ClientSessionInfo>(true);
    std::unique_ptr<kiv::ClientSessionInfo> _b = std::make_unique<kiv::ClientSessionInfo>(true);
};

} // namespace montest
