// The management helpers of monitors and thresholds through the registry, over stand-ins that
// record each client function a station's request calls (ID, session, record) in front of the
// real session, monitoring and threshold services.
#include "MonitoringFixture.h"

#include "monitoring/InProcessRecords.h"
#include "monitoring/PerfMonManagementHelper.h"
#include "monitoring/ThresholdManagementHelper.h"

#include "core/ManagementRegistry.h"
#include "core/NMSSessionHandle.h"

#include "kiv/FunctionIds.h"
#include "kiv/SessionInterface.h"
#include "yang/YangStream.h"

#include "LogCapture.h"
#include "StandInDispatcher.h"
#include "TestAddresses.h"

#include <QDataStream>

using namespace kiv;
using namespace montest;

namespace {

using MonitorType = pm::MonitorDescriptorRpcGrouping::MonitorType;
using IntervalEnum = pm::MonitorDescriptorRpcGrouping::MonitorDescriptorRpcGrouping2Enum;
using Interval = kiv::Union<quint32, IntervalEnum>;
using ThresholdType = zth::ThresholdConfigGrouping::ThresholdType;

// Builds the create-monitor input the registry decodes. The interval union goes in as given, even
// when empty. The monitor-type selector comes from the union's alternative index, so the selector
// enum and the union alternatives must stay in the same order.
pm::RpcCreateMonitor::Input monitorRequest(const Interval& interval, const MonitorType::MonitorTypeUnion& type)
{
    pm::RpcCreateMonitor::Input input;
    pm::RpcCreateMonitor::Input::MonitorDescriptor descriptor;
    descriptor.getMonitorDescriptorRpcGrouping().setMonitorInterval(interval);
    MonitorType choice;
    // An empty union leaves the type choice unset. RefusedCreationsLeaveNothingBehind relies on
    // this to reach the -3 answer for a monitor without a type.
    if (!type.empty())
        choice.setMonitorType(MonitorType::MonitorTypeEnum(type.index()), type);
    descriptor.getMonitorDescriptorRpcGrouping().setMonitorType(choice);
    input.setMonitorDescriptor(descriptor);
    return input;
}

// A host monitor is tied to no flow. CreatedMonitorsBelongToTheStation expects its creation to
// make exactly one MonitoringCreateMonitor call, with flow_handle 0.
MonitorType::MonitorTypeUnion hostType()
{
    MonitorType::Host host;
    host.setHostStatsType(MonitorType::Host::Host1Enum::NetworkStatistics);
    return MonitorType::MonitorTypeUnion(host);
}

// Names a flow by its addresses, ports and protocol. The helper must resolve that to a flow, in
// the named direction or reversed, before it calls any service. An empty source string is refused
// with "Invalid parameter \"source ip\"" and -3.
MonitorType::MonitorTypeUnion flowType(const char* source, quint16 sourcePort, const char* destination,
                                       quint16 destinationPort, zb::IpProtocol protocol, pm::FlowStatsType stats)
{
    MonitorType::Flow flow;
    zb::FlowDescriptorGrouping& d = flow.getFlowDescriptorGrouping();
    d.setSourceIp(kiv::Union<QString, QString>(QString::fromLatin1(source)));
    d.setSourcePort(sourcePort);
    d.setDestinationIp(kiv::Union<QString, QString>(QString::fromLatin1(destination)));
    d.setDestinationPort(destinationPort);
    d.setIpProtocol(protocol);
    flow.setFlowStatsType(stats);
    return MonitorType::MonitorTypeUnion(flow);
}

// Names a flow by the handle of an existing flow. The stats type must suit that flow's protocol: a
// TCP stats type on the UDP application flow gives -3.
MonitorType::MonitorTypeUnion flowIdType(quint64 handle, pm::FlowStatsType stats)
{
    MonitorType::FlowId id;
    id.getFlowIdGrouping().setFlowId(handle);
    id.setStatsType(stats);
    return MonitorType::MonitorTypeUnion(id);
}

// Builds a create-threshold input on the given monitor id. The selector is taken from type.index()
// with no empty check, so the union must hold a case. The variable defaults to "host/octets_in",
// and the read-back test checks for that value.
zth::RpcCreateThreshold::Input thresholdRequest(quint64 monitor, const ThresholdType::ThresholdTypeUnion& type,
                                                const char* variable = "host/octets_in")
{
    zth::RpcCreateThreshold::Input input;
    input.getMonitorIdGrouping().setMonitorId(monitor);
    ThresholdType choice;
    choice.setThresholdType(ThresholdType::ThresholdTypeEnum(type.index()), type);
    input.getThresholdConfigGrouping().setThresholdType(choice);
    input.getThresholdConfigGrouping().setVariable(QString::fromLatin1(variable));
    return input;
}

// Single-edge threshold. ThresholdsOnTheStationsMonitors shows what the service receives. A rising
// edge at 100 gives first_value 100 and second_value 99. A falling edge at 100 gives 100 and 101.
// Rising at 0 and falling at the maximum are refused with -4 before any call, because the second
// value would wrap.
ThresholdType::ThresholdTypeUnion edge(quint64 value, bool falling)
{
    ThresholdType::SingleEdge e;
    e.setThresholdVal(value);
    e.setDirection(falling ? ThresholdType::SingleEdge::SingleEdge1Enum::Falling
                           : ThresholdType::SingleEdge::SingleEdge1Enum::Rising);
    return ThresholdType::ThresholdTypeUnion(e);
}

class MonitorManagement : public MonitoringFixture {
protected:
    void SetUp() override
    {
        MonitoringFixture::SetUp();
        _standIn = std::make_unique<standin::StandInDispatcher>(_clientManager->getClientDispatcher());
        _standIn->standIn<SessionInterface::FlowCreateParams, uint64_t>(fid::SessionFlowCreate);
        _standIn->standInIn<uint64_t>(fid::SessionFlowDestroy);
        _standIn->standIn<kiv_vm_creation_tuple_t, uint64_t>(fid::MonitoringCreateMonitor);
        _standIn->standInIn<uint64_t>(fid::MonitoringDestroyMonitor);
        _standIn->standIn<kiv_thresh_creation_tuple_t, uint64_t>(fid::ThresholdCreateThreshold);
        _standIn->standInIn<uint64_t>(fid::ThresholdDestroyThreshold);
        _standIn->standIn<uint64_t, MgmtThreshold>(fid::ThresholdGet);
        _standIn->standInOut<MgmtThresholds>(fid::ThresholdGetAll);
        _monitors = std::make_unique<PerfMonManagementHelper>(_registry, *_standIn);
        _thresholdHelper = std::make_unique<ThresholdManagementHelper>(_registry, *_standIn);
        // Only _station gets a session handle under clientDataKey. stationMedia() reads it back,
        // and it is the media session given to SessionFlowCreate. _bare stays without one, which
        // produces the -6 "Connection-specific session ID missing" refusal.
        _station->setData(NMSSessionHandle::clientDataKey, new NMSSessionHandle(*_station));
        // The application side: session _a with a UDP RTP-cooked flow on port 5000, interval 1.
        // The station's flow monitors view this flow, by handle or by five-tuple.
        _appSession = session(*_a);
        _appFlow = flow(*_a, _appSession, 5000, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1);
    }
    void TearDown() override
    {
        _station.reset();
        _bare.reset();
        _thresholdHelper.reset();
        _monitors.reset();
        _standIn.reset();
        MonitoringFixture::TearDown();
    }

    // Serialises the input as a Yang stream and runs the registry's execute under the common name,
    // on _station unless another station is given. The answer is decoded only for a non-negative
    // rc with a non-empty answer. On refusal, output keeps whatever it held.
    template <class In, class Out>
    int execute(const char* commonName, const In& input, Out& output, ClientSessionInfo* station = nullptr)
    {
        QByteArray request, answer;
        {
            QDataStream out(&request, QIODevice::WriteOnly);
            writeYangToStream(input, out);
        }
        QDataStream in(request);
        QDataStream outAnswer(&answer, QIODevice::WriteOnly);
        const int rc = _registry.execute(station ? *station : *_station, CommonName::create(commonName), in, outAnswer);
        if (rc >= 0 && !answer.isEmpty()) {
            QDataStream read(answer);
            EXPECT_TRUE(readYangFromStream(read, output));
        }
        return rc;
    }
    // Same round trip as above, but the answer bytes are discarded and only the registry's return
    // code is kept.
    template <class In>
    int execute(const char* commonName, const In& input)
    {
        QByteArray request, answer;
        {
            QDataStream out(&request, QIODevice::WriteOnly);
            writeYangToStream(input, out);
        }
        QDataStream in(request);
        QDataStream outAnswer(&answer, QIODevice::WriteOnly);
        return _registry.execute(*_station, CommonName::create(commonName), in, outAnswer);
    }
    // Reads a node through the registry's get. A name that does not parse returns -1000, which
    // none of the expectations in these tests use. The answer is decoded only when rc is
    // non-negative, and a failed decode reports the name.
    template <class T>
    int get(const QString& commonName, T& output)
    {
        QByteArray answer;
        QDataStream out(&answer, QIODevice::WriteOnly);
        CommonName name;
        if (!name.parse(commonName))
            return -1000;
        const int rc = _registry.get(*_station, name, out);
        if (rc >= 0) {
            QDataStream in(answer);
            EXPECT_TRUE(readYangFromStream(in, output)) << commonName.toStdString();
        }
        return rc;
    }
    // Expects creation to succeed and returns the new monitor id from the answer. On failure the
    // EXPECT records it, and the id is whatever the default output holds.
    uint64_t createMonitor(const Interval& interval, const MonitorType::MonitorTypeUnion& type)
    {
        pm::RpcCreateMonitor::Output output;
        EXPECT_EQ(execute("monitor-service/monitors/create", monitorRequest(interval, type), output), 0);
        return output.getMonitorIdGrouping().getMonitorId();
    }
    // Handle of the station's own media session, taken from the NMSSessionHandle installed in
    // SetUp.
    Handle stationMedia() const { return getNMSSessionHandle(*_station)->getHandle(); }

    ManagementRegistry _registry;
    std::unique_ptr<standin::StandInDispatcher> _standIn;
    std::unique_ptr<PerfMonManagementHelper> _monitors;
    std::unique_ptr<ThresholdManagementHelper> _thresholdHelper;
    std::unique_ptr<ClientSessionInfo> _station = std::make_unique<ClientSessionInfo>(true);
    std::unique_ptr<ClientSessionInfo> _bare = std::make_unique<ClientSessionInfo>(true);
    // Set in SetUp from the application session _a. Tests build flow-id monitors on _appFlow.
    uint64_t _appSession = 0;
    uint64_t _appFlow = 0;
};

TEST_F(MonitorManagement, CreatedMonitorsBelongToTheStation)
{
    // Host, session wide: one call, flags 1, period 0; the descriptor shows "SESSION WIDE" again.
    const uint64_t host = createMonitor(Interval(IntervalEnum::SessionWide), hostType());
    // A session-wide host monitor needs no flow, so no SessionFlowCreate call comes before it.
    ASSERT_EQ(_standIn->ids(), std::vector<uint16_t>{fid::MonitoringCreateMonitor});
    EXPECT_EQ(_standIn->calls[0].session, _station.get());
    const auto& hostTuple = _standIn->input<kiv_vm_creation_tuple_t>(0);
    EXPECT_EQ(hostTuple.flow_handle, 0u);
    EXPECT_EQ(hostTuple.flags, 1u);
    EXPECT_EQ(hostTuple.monitor_period_s, 0u);
    // The monitor is registered under the station that asked for it, not under the application
    // session.
    EXPECT_NE(find(*_station, host), nullptr);
    pm::Monitors::MonElement::MonitorDescriptor descriptor;
    ASSERT_EQ(get(QStringLiteral("monitor-service/monitors/mon-element[%1]/monitor-descriptor").arg(host), descriptor), 0);
    const auto& interval = descriptor.getMonitorDescriptorGrouping().getMonitorInterval();
    // Reading the descriptor back gives the session-wide enum case of the interval union, not a
    // number of seconds.
    EXPECT_NE(interval.getPtr<pm::MonitorDescriptorGrouping::MonitorDescriptorGrouping2Enum>(), nullptr);

    // A flow named in the reverse direction: a view flow on the application's direction.
    _standIn->calls.clear();
    const uint64_t onFlow = createMonitor(Interval(quint32(5)), flowType("10.0.0.2", 9000, "10.0.0.1", 5000,
                                                                         zb::IpProtocol::Udp, pm::FlowStatsType::Rtp));
    ASSERT_EQ(_standIn->ids(), (std::vector<uint16_t>{fid::SessionFlowCreate, fid::MonitoringCreateMonitor}));
    const auto& params = _standIn->input<SessionInterface::FlowCreateParams>(0);
    EXPECT_EQ(params.m0, stationMedia());
    EXPECT_EQ(FiveTuple(params.m1, params.m2, params.m3),
              FiveTuple(testaddr::v4("10.0.0.1", 5000), testaddr::v4("10.0.0.2", 9000), KIV_IP_PROTOCOL_UDP));
    // m5 false marks a view flow. The monitor's flow reports isReadWrite() false further down.
    EXPECT_FALSE(params.m5) << "a view flow";
    const auto& flowTuple = _standIn->input<kiv_vm_creation_tuple_t>(1);
    // A flow monitor gets flags 0 and the interval in seconds as its period, here 5. The host
    // monitor above got flags 1 and period 0.
    EXPECT_EQ(flowTuple.flags, 0u);
    EXPECT_EQ(flowTuple.monitor_period_s, 5u);
    Monitor* monitor = find(*_station, onFlow);
    ASSERT_NE(monitor, nullptr);
    ASSERT_NE(monitor->getFlow(), nullptr);
    // The monitor holds the view flow, and that view flow's handle is the one given to the
    // monitoring service.
    EXPECT_EQ(monitor->getFlow()->getHandle(), flowTuple.flow_handle);
    EXPECT_FALSE(monitor->getFlow()->isReadWrite());

    // By the application's flow id.
    _standIn->calls.clear();
    // Naming the flow by its id still puts a view flow in front of the monitor, so two calls are
    // made.
    createMonitor(Interval(quint32(1)), flowIdType(_appFlow, pm::FlowStatsType::Rtp));
    EXPECT_EQ(_standIn->ids(), (std::vector<uint16_t>{fid::SessionFlowCreate, fid::MonitoringCreateMonitor}));
}

// Each refused request is checked for three things: its return code, that no client call was made
// (all validation happens first), and the expected log line.
TEST_F(MonitorManagement, RefusedCreationsLeaveNothingBehind)
{
    struct Case {
        const char* what;
        Interval interval;
        MonitorType::MonitorTypeUnion type;
        int expected;
        const char* line;
    };
    const Case cases[] = {
        {"0 seconds", Interval(quint32(0)), hostType(), -3, "Invalid parameter \"monInterval (== 0)\""},
        {"tcp statistics on a UDP flow", Interval(quint32(1)), flowIdType(_appFlow, pm::FlowStatsType::Tcp), -3,
         "stats type (mismatch with flow protocol udp)"},
        {"no flow either way", Interval(quint32(1)),
         flowType("10.9.9.9", 1, "10.0.0.1", 5000, zb::IpProtocol::Udp, pm::FlowStatsType::Rtp), -3,
         "getFlowHandleFromMonType failed, could not get 5tuple or its reverse"},
        {"unknown flow id", Interval(quint32(1)), flowIdType(0x0200000000000777ull, pm::FlowStatsType::Rtp), -5, ""},
        {"no address", Interval(quint32(1)), flowType("", 1, "10.0.0.1", 5000, zb::IpProtocol::Udp, pm::FlowStatsType::Rtp),
         -3, "Invalid parameter \"source ip\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        _standIn->calls.clear();
        pm::RpcCreateMonitor::Output output;
        EXPECT_EQ(_monitors->createMonitor(*_station, CommonName::create("monitor-service/monitors/create"),
                                           monitorRequest(c.interval, c.type), output),
                  c.expected);
        EXPECT_TRUE(_standIn->calls.empty());
        // restore ends the capture before its text is checked.
        log.restore();
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
    // An empty interval union, and an empty type choice (neither reaches the helper from a stream).
    pm::RpcCreateMonitor::Output output;
    // These call the helper directly: an empty interval gives -1, and an empty type choice gives
    // -3.
    EXPECT_EQ(_monitors->createMonitor(*_station, CommonName::create("monitor-service/monitors/create"),
                                       monitorRequest(Interval(), hostType()), output),
              -1);
    EXPECT_EQ(_monitors->createMonitor(*_station, CommonName::create("monitor-service/monitors/create"),
                                       monitorRequest(Interval(quint32(1)), MonitorType::MonitorTypeUnion()), output),
              -3);
    // A station without its media session.
    LogCapture log;
    // _bare has no session handle, so a flow monitor cannot get a media session for its view flow.
    // The helper returns -6 and logs the missing session ID.
    EXPECT_EQ(_monitors->createMonitor(*_bare, CommonName::create("monitor-service/monitors/create"),
                                       monitorRequest(Interval(quint32(1)), flowIdType(_appFlow, pm::FlowStatsType::Rtp)),
                                       output),
              -6);
    log.restore();
    EXPECT_TRUE(log.contains("Connection-specific session ID missing"));

    // The monitoring service refuses: the view flow made for it is destroyed again.
    _standIn->calls.clear();
    _standIn->answer(fid::MonitoringCreateMonitor, KIV_ERR_NO_RESOURCES);
    EXPECT_EQ(execute("monitor-service/monitors/create",
                      monitorRequest(Interval(quint32(1)), flowIdType(_appFlow, pm::FlowStatsType::Rtp)), output),
              -6);
    ASSERT_EQ(_standIn->ids(), (std::vector<uint16_t>{fid::SessionFlowCreate, fid::MonitoringCreateMonitor,
                                                      fid::SessionFlowDestroy}));
    EXPECT_EQ(HandleManager<Flow>::of(*_station).size(), 0u);
    EXPECT_EQ(HandleManager<Monitor>::of(*_station).size(), 0u);
}

// Deletion picks the call by the monitor's kind. A host monitor is destroyed through the
// monitoring service. A flow monitor only has its view flow destroyed, and the handle count at the
// end shows that the monitor goes with it.
TEST_F(MonitorManagement, DeleteCallsTheServiceOfTheMonitorsKind)
{
    const uint64_t host = createMonitor(Interval(quint32(1)), hostType());
    const uint64_t onFlow = createMonitor(Interval(quint32(1)), flowIdType(_appFlow, pm::FlowStatsType::Rtp));
    // The view flow handle is read before the deletions, because afterwards find would no longer
    // return the monitor.
    const uint64_t viewFlow = find(*_station, onFlow)->getFlow()->getHandle();
    uint64_t foreign = 0;
    // A monitor made by the application session, not the station. The station may see it but not
    // delete it.
    ASSERT_EQ(monitor(*_a, _appFlow, 0, 1, foreign), 0);

    struct Case {
        const char* what;
        uint64_t handle;
        int expected;
        std::vector<uint16_t> ids;
        uint64_t argument;
    };
    const Case cases[] = {
        {"host", host, 0, {fid::MonitoringDestroyMonitor}, host},
        {"flow: its view flow goes", onFlow, 0, {fid::SessionFlowDestroy}, viewFlow},
        {"an application's", foreign, -13, {}, 0},
        {"gone", host, -5, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _standIn->calls.clear();
        pm::RpcDeleteMonitor::Input input;
        input.getMonitorIdGrouping().setMonitorId(c.handle);
        EXPECT_EQ(execute("monitor-service/monitors/delete", input), c.expected);
        ASSERT_EQ(_standIn->ids(), c.ids);
        if (!c.ids.empty()) {
            EXPECT_EQ(_standIn->input<uint64_t>(0), c.argument);
            EXPECT_EQ(_standIn->calls[0].session, _station.get());
        }
    }
    EXPECT_EQ(HandleManager<Monitor>::of(*_station).size(), 0u);
    // The refused delete left the application's monitor in place.
    EXPECT_NE(find(*_a, foreign), nullptr);
}

TEST_F(MonitorManagement, MonitorsAndTheirReportsAreRead)
{
    const uint64_t host = createMonitor(Interval(quint32(1)), hostType());
    uint64_t application = 0;
    ASSERT_EQ(monitor(*_a, _appFlow, 0, 1, application), 0);
    pm::Monitors monitors;
    // The monitor list shows the station's monitor and the application's monitor alike.
    ASSERT_EQ(get(QStringLiteral("monitor-service/monitors"), monitors), 0);
    QStringList links;
    for (const YangLink& link : monitors.getMonElementLinks())
        links << link.uri;
    EXPECT_TRUE(links.contains(QStringLiteral("monitor-service/monitors/mon-element[%1]").arg(host)));
    EXPECT_TRUE(links.contains(QStringLiteral("monitor-service/monitors/mon-element[%1]").arg(application)));

    const QString element = QStringLiteral("monitor-service/monitors/mon-element[%1]").arg(host);
    pm::Monitors::MonElement mon;
    ASSERT_EQ(get(element, mon), 0);
    EXPECT_EQ(mon.getMonitorIdGrouping().getMonitorId(), host);

    // Period 1 closes a report every second tick: 12 reports, the last 10 kept.
    Monitor* m = find(*_station, host);
    for (int tick = 1; tick <= 24; ++tick)
        m->tick({hostSample(1000 * tick, 1000 * tick + 500, tick)});
    pm::ReportsGrouping::Reports reports;
    ASSERT_EQ(get(element + QStringLiteral("/reports"), reports), 0);
    ASSERT_EQ(reports.getReportElementLinks().size(), 10);
    EXPECT_EQ(reports.getReportElementLinks().first().uri, element + QStringLiteral("/reports/report-element[2]"));
    EXPECT_EQ(reports.getReportElementLinks().last().uri, element + QStringLiteral("/reports/report-element[11]"));
    pm::ReportsGrouping::Reports::ReportElement report;
    ASSERT_EQ(get(element + QStringLiteral("/reports/report-element[11]"), report), 0);
    EXPECT_EQ(report.getSeqNumber(), 11u);

    struct Case {
        QString name;
        int expected;
        const char* line;
    };
    // Handle 0, a string and 2^64 fail to parse as a monitor handle, giving -3. A well-formed
    // handle that names no monitor gives -5. Report 1 has dropped out of the history, and 2^32
    // does not fit a sequence number; both give -3.
    const Case refused[] = {
        {QStringLiteral("monitor-service/monitors/mon-element[0]"), -3, "Invalid parameter \"[monitor handle]\""},
        {QStringLiteral("monitor-service/monitors/mon-element[\"abc\"]/reports"), -3, "[monitor handle]"},
        {QStringLiteral("monitor-service/monitors/mon-element[18446744073709551616]"), -3, "[monitor handle]"},
        {QStringLiteral("monitor-service/monitors/mon-element[216172782113783961]/monitor-descriptor"), -5,
         "Cannot find monitor with handle 0x"},
        {element + QStringLiteral("/reports/report-element[1]"), -3, "Statistics Bucket1 not found"},
        {element + QStringLiteral("/reports/report-element[4294967296]"), -3,
         "Invalid common name: can not resolve sequence number"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name.toStdString());
        LogCapture log;
        pm::ReportsGrouping::Reports::ReportElement unused;
        EXPECT_EQ(get(c.name, unused), c.expected);
        log.restore();
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
}

TEST_F(MonitorManagement, ThresholdsOnTheStationsMonitors)
{
    const uint64_t host = createMonitor(Interval(quint32(1)), hostType());
    uint64_t foreign = 0;
    // A host monitor owned by the application session, used for the -13 case.
    ASSERT_EQ(monitor(*_a, 0, Monitor::hostFlag, 1, foreign), 0);
    const quint64 max = ~quint64(0);
    ThresholdType::Range range;
    range.setLowVal(10);
    range.setHighVal(20);
    ThresholdType::Hysteresis hysteresis;
    hysteresis.setThresholdVal(30);
    hysteresis.setClearingVal(25);
    struct Case {
        const char* what;
        uint64_t monitor;
        ThresholdType::ThresholdTypeUnion type;
        int expected;
        bool called;
        int kind;
        quint64 first;
        quint64 second;
    };
    // Range and hysteresis values pass through unchanged as first and second value. Only a single
    // edge gets a derived second value: one below the threshold for rising, one above for falling.
    const Case cases[] = {
        {"rising", host, edge(100, false), 0, true, KIV_THRESHOLD_TYPE_SINGLE_EDGE, 100, 99},
        {"falling", host, edge(100, true), 0, true, KIV_THRESHOLD_TYPE_SINGLE_EDGE, 100, 101},
        {"range", host, ThresholdType::ThresholdTypeUnion(range), 0, true, KIV_THRESHOLD_TYPE_RANGE, 10, 20},
        {"hysteresis", host, ThresholdType::ThresholdTypeUnion(hysteresis), 0, true, KIV_THRESHOLD_TYPE_HYSTERESIS, 30, 25},
        {"rising at 0 would wrap", host, edge(0, false), -4, false, 0, 0, 0},
        {"falling at the maximum would wrap", host, edge(max, true), -4, false, 0, 0, 0},
        {"an application's monitor", foreign, edge(5, false), -13, true, KIV_THRESHOLD_TYPE_SINGLE_EDGE, 5, 4},
    };
    std::vector<uint64_t> made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _standIn->calls.clear();
        zth::RpcCreateThreshold::Output output;
        EXPECT_EQ(execute("threshold-service/threshold-condition/create", thresholdRequest(c.monitor, c.type), output),
                  c.expected);
        // The wrap refusals make no call at all, so their cases stop after this count.
        ASSERT_EQ(_standIn->calls.size(), c.called ? 1u : 0u);
        if (!c.called)
            continue;
        EXPECT_EQ(_standIn->calls[0].id, fid::ThresholdCreateThreshold);
        EXPECT_EQ(_standIn->calls[0].session, _station.get());
        const auto& tuple = _standIn->input<kiv_thresh_creation_tuple_t>(0);
        EXPECT_EQ(tuple.vmHandle, c.monitor);
        EXPECT_EQ(int(tuple.threshAttr.threshold_type), c.kind);
        EXPECT_EQ(tuple.threshAttr.first_value, c.first);
        EXPECT_EQ(tuple.threshAttr.second_value, c.second);
        // Only successes are collected, in case order: rising, falling, range, hysteresis. made[1]
        // is therefore the falling edge.
        if (c.expected == 0)
            made.push_back(output.getThresholdIdGrouping().getThresholdId());
    }
    ASSERT_EQ(made.size(), 4u);

    zth::ThresholdConditions conditions;
    ASSERT_EQ(get(QStringLiteral("threshold-service/threshold-conditions"), conditions), 0);
    EXPECT_EQ(conditions.getThresholdConditionLinks().size(), 4);
    zth::ThresholdConditions::ThresholdCondition condition;
    // Reading the falling-edge threshold back gives its monitor, its default variable, status
    // Cleared and direction Falling.
    ASSERT_EQ(get(QStringLiteral("threshold-service/threshold-conditions/threshold-condition[%1]").arg(made[1]),
                  condition),
              0);
    EXPECT_EQ(condition.getMonitorIdGrouping().getMonitorId(), host);
    EXPECT_EQ(condition.getThresholdConfigGrouping().getVariable(), QStringLiteral("host/octets_in"));
    EXPECT_EQ(condition.getThresholdStatusGrouping().getStatus(),
              zth::ThresholdStatusGrouping::ThresholdStatusGrouping1Enum::Cleared);
    ThresholdType::ThresholdTypeEnum selector;
    ThresholdType::ThresholdTypeUnion cases2;
    condition.getThresholdConfigGrouping().getThresholdType().getThresholdType(selector, cases2);
    ASSERT_NE(cases2.getPtr<ThresholdType::SingleEdge>(), nullptr);
    EXPECT_EQ(cases2.getPtr<ThresholdType::SingleEdge>()->getDirection(),
              ThresholdType::SingleEdge::SingleEdge1Enum::Falling);

    struct Refusal {
        const char* name;
        int expected;
        const char* line;
    };
    // Handle 0 and a string are refused as -3 when parsed. Handle 123 parses, but the threshold
    // service cannot supply it; the log shows it as 0x7b and the answer is -5.
    const Refusal refused[] = {
        {"threshold-service/threshold-conditions/threshold-condition[0]", -3, "\"[threshold handle]\""},
        {"threshold-service/threshold-conditions/threshold-condition[\"x\"]", -3, "\"[threshold handle]\""},
        {"threshold-service/threshold-conditions/threshold-condition[123]", -5,
         "Could not get threshold 0x7b from the threshold service"},
    };
    for (const Refusal& r : refused) {
        SCOPED_TRACE(r.name);
        LogCapture log;
        EXPECT_EQ(get(QString::fromLatin1(r.name), condition), r.expected);
        log.restore();
        EXPECT_TRUE(log.contains(r.line)) << log.text();
    }

    _standIn->calls.clear();
    zth::RpcDeleteThreshold::Input remove;
    remove.getThresholdIdGrouping().setThresholdId(made[0]);
    // Both deletes reach ThresholdDestroyThreshold. The first answers 0, and the repeat answers
    // -5.
    EXPECT_EQ(execute("threshold-service/threshold-condition/delete", remove), 0);
    EXPECT_EQ(execute("threshold-service/threshold-condition/delete", remove), -5);
    ASSERT_EQ(_standIn->ids(), (std::vector<uint16_t>{fid::ThresholdDestroyThreshold, fid::ThresholdDestroyThreshold}));
    EXPECT_EQ(_standIn->input<uint64_t>(0), made[0]);
    // If the threshold service's get-all is unavailable, the whole list read fails with -11.
    _standIn->answer(fid::ThresholdGetAll, KIV_ERR_SERVICE_UNAVAILABLE);
    EXPECT_EQ(get(QStringLiteral("threshold-service/threshold-conditions"), conditions), -11);
}

} // namespace
