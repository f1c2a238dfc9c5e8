/*
 * Builds an in-process test harness for the monitoring services. FakeSource hands out only the
 * samples a test has filed in `next`, and FakeSourceFactory uses such sources for the types in
 * `types` and passes every other type to the shared factory. SumMonitor adds each host-shaped
 * sample into its running report. SumMonitorFactory sends host-flagged monitors to the default
 * factory, so only flow monitors become SumMonitors. SetUp installs that monitor factory and then
 * builds the services, each on the client and protocol managers. TearDown destroys them in reverse
 * order before uninstalling the factory, and the helpers wrap session, flow and monitor creation
 * and look up monitors by handle.
 */
#include "MonitoringFixture.h"

#include "TestAddresses.h"

#include "core/HandleManager.h"
#include "monitoring/TCPHostMonitor.h"
#include "xdr/VmStatistics.h"

namespace montest {

using namespace kiv;

void FakeSource::collect(SampleMap& samples)
{
    // Each collection stamps the current time, even when nothing is filed, so a test can count and
    // space the source's polls.
    collected.push_back(QDateTime::currentMSecsSinceEpoch());
    // Entries copied here overwrite any sample the map already holds under the same key.
    for (auto& entry : next)
        samples[entry.first] = entry.second;
    // Clearing `next` delivers each filed sample exactly once, so a second collection without new
    // filings adds nothing.
    next.clear();
}

MonitoringSource* FakeSourceFactory::create(int type)
{
    // Only the fake types are recorded in `made`, so source() gives nullptr for a type that went
    // to the shared factory.
    if (!types.count(type))
        return MonitoringSourceFactoryImpl::instance.create(type);
    auto* source = new FakeSource(type);
    // A second creation of the same type replaces the entry, and source() then returns only the
    // newest fake.
    made[type] = source;
    return source;
}

FakeSource* FakeSourceFactory::source(int type) const
{
    auto it = made.find(type);
    return it == made.end() ? nullptr : it->second;
}

SumMonitor::SumMonitor(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags,
                       quint32 period)
    : Monitor(client, sources, flow, flags, period, KIV_VM_STATS_TYPE_HOST)
{
}

void SumMonitor::accumulate(const kiv_vm_statistics& sample)
{
    // The merge ignores the flow's acquisition type, so a monitor on an RTP or TCP flow still sums
    // the host fields that tests file.
    mergeHostStats(runningReport().u.host, sample.u.host);
}

Monitor* SumMonitorFactory::create(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags,
                                   quint32 period)
{
    // Host-flagged monitors keep the daemon's own behaviour, and only flow monitors take the
    // summing path.
    if (flags & Monitor::hostFlag)
        return MonitorFactoryImpl::instance.create(client, sources, flow, flags, period);
    return new SumMonitor(client, sources, flow, flags, period);
}

StatsSample hostSample(quint64 start, quint64 end, quint64 value, quint64 mask)
{
    kiv_vm_statistics record;
    // The constructor runs first so that every field not set below holds its constructed default.
    vm_statistics_ctor(KIV_VM_STATS_TYPE_HOST, &record);
    record.interval_start = start;
    record.interval_end = end;
    record.u.host.mask = mask;
    record.u.host.octets_in = value;
    // The record is handed to adoptSample only after its interval, mask and octets_in are filled
    // in.
    return adoptSample(record);
}

void MonitoringFixture::SetUp()
{
    // The factory is installed before any service exists, so every monitor these services create
    // is built through the fixture's factory.
    setMonitorFactory(&_monitorFactory);
    _clientManager = std::make_unique<ClientManager>(_factory);
    _protocolManager = std::make_unique<ProtocolManager>(_factory);
    _sessions = std::make_unique<SessionService>(*_clientManager, *_protocolManager);
    _monitoring = std::make_unique<MonitoringService>(*_clientManager, *_protocolManager, &_sourceFactory);
    _thresholds = std::make_unique<ThresholdService>(*_clientManager, *_protocolManager);
}

void MonitoringFixture::TearDown()
{
    // The clients go first, then each service in reverse order of construction. The services were
    // given the client and protocol managers by reference, so those two managers must outlive
    // them.
    _a.reset();
    _b.reset();
    _thresholds.reset();
    _monitoring.reset();
    _sessions.reset();
    _protocolManager.reset();
    _clientManager.reset();
    // Uninstalled last, after every service that could create a monitor through the fixture's
    // factory is gone.
    setMonitorFactory(nullptr);
}

uint64_t MonitoringFixture::session(ClientSessionInfo& client)
{
    kiv_session_attr_t attr{};
    uint64_t handle = 0;
    // EXPECT rather than ASSERT, because the helper returns a value: a failed creation is recorded
    // and handle 0 is returned.
    EXPECT_EQ(_sessions->sessionCreate(client, attr, handle), 0);
    return handle;
}

uint64_t MonitoringFixture::flow(ClientSessionInfo& client, uint64_t session, uint16_t port, int protocol, int vmType,
                                 uint16_t interval, bool readWrite)
{
    kiv_flow_attr_t attr{};
    // The int is cast to the acquisition enum unchecked, so a test can pass any value.
    attr.vm_type = kiv_flow_stats_acquisition_type(vmType);
    attr.rtp_cooked_interval = interval;
    const SessionInterface::FlowCreateParams params(session, testaddr::v4("10.0.0.1", port),
                                                    testaddr::v4("10.0.0.2", 9000), kiv_ip_protocol(protocol), attr,
                                                    readWrite);
    uint64_t handle = 0;
    EXPECT_EQ(_sessions->sessionFlowCreate(client, params, handle), 0);
    return handle;
}

int MonitoringFixture::monitor(ClientSessionInfo& client, uint64_t flow, quint32 flags, quint32 period,
                               uint64_t& out)
{
    // The creation tuple is filled in the order flow, flags, period.
    const kiv_vm_creation_tuple_t tuple{flow, flags, period};
    return _monitoring->createMonitor(client, tuple, out);
}

Monitor* MonitoringFixture::find(ClientSessionInfo& client, uint64_t handle)
{
    // The lookup goes through the given client's own handle table rather than a global one.
    return HandleManager<Monitor>::of(client).get(handle);
}

} // namespace montest
