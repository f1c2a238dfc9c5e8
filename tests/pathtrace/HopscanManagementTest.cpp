// The path-trace module through the registry, over stand-ins that record each client function a
// station's request calls in front of the real session and path-trace services; and the report
// rows' conversion, rows of any length included.
#include "HopscanTestSupport.h"

#include "pathtrace/HopscanManagement.h"
#include "pathtrace/HopscanYang.h"

#include "core/ManagementRegistry.h"
#include "core/NMSSessionHandle.h"

#include "yang/YangStream.h"

#include "OutputCapture.h"
#include "StandInDispatcher.h"

#include <gtest/gtest.h>

using namespace hstest;

namespace {

using FlowType = hsbase::HsFlowSpecifierGrouping::FlowType;
using ProfileType = hsbase::HsProfileConfGrouping::HsProfileConf::ProfileType;
using ReverseType = hsbase::HsReverseConfGrouping::ReverseType;

// Builds a create-session input around the given flow, with fixed session parameters and an RTP
// video-monitoring profile. It adds a reverse part only when reverse equals the Discovery or
// Targeted value; the default -1 matches neither, so the reverse grouping stays unset.
hsep::RpcCreateHopscanSession::Input traceRequest(const FlowType::FlowTypeUnion& flow, int reverse = -1)
{
    hsep::RpcCreateHopscanSession::Input input;
    hsep::EpHsSessionConfGrouping::HsConfig config;
    FlowType type;
    // The selector is taken from the union's active alternative index, so it follows whichever of
    // byId or byTuple built the union. This relies on the enum listing the alternatives in the
    // union's order.
    type.setFlowType(FlowType::FlowTypeEnum(flow.index()), flow);
    config.getHsFlowSpecifierGrouping().setFlowType(type);
    hsbase::HsSessionParamGrouping::HsSessionParam param;
    param.setResponseTimeout(2);
    param.setInactivityTimeout(30);
    // The forward case checks that a collect period of 10 and a duration of 600 reach the tuple
    // passed to the path-trace function.
    param.setCollectPeriod(10);
    param.setSessionDuration(600);
    param.setHsReportCacheSize(10);
    config.getHsSessionParamGrouping().setHsSessionParam(param);
    ProfileType::VmRtp rtp;
    rtp.setMonitoringInterval(10);
    rtp.setMaxDropout(3);
    rtp.setMaxReorder(4);
    rtp.setMinSequence(2);
    ProfileType::VmRtp::ClockRateMap a, b;
    // Payload types 3 and 14 at 8000 and 90000 come back from the session's configuration as the
    // text "3:8000,14:90000".
    a.setPayloadType(3);
    a.setClockFrequency(8000);
    b.setPayloadType(14);
    b.setClockFrequency(90000);
    rtp.setClockRateMaps({a, b});
    ProfileType profile;
    profile.setProfileType(ProfileType::ProfileTypeEnum::VmRtp, ProfileType::ProfileTypeUnion(rtp));
    hsbase::HsProfileConfGrouping::HsProfileConf conf;
    conf.setProfileType(profile);
    config.getHsProfileConfGrouping().setHsProfileConf(conf);
    if (reverse == int(ReverseType::ReverseTypeEnum::Discovery)) {
        ReverseType::HsReverseConfDiscovery discovery;
        // The discovery case expects this 7 in the parameters the reverse function receives.
        discovery.setDiscoveryTimeout(7);
        ReverseType r;
        r.setReverseType(ReverseType::ReverseTypeEnum::Discovery, ReverseType::ReverseTypeUnion(discovery));
        config.getHsReverseConfGrouping().setReverseType(r);
    } else if (reverse == int(ReverseType::ReverseTypeEnum::Targeted)) {
        ReverseType::HsReverseConfTarget target;
        // The targeted case expects this address back as the proxy address of the call.
        target.setTargetAddress(kiv::Union<QString, QString>(QStringLiteral("10.0.1.2")));
        ReverseType r;
        r.setReverseType(ReverseType::ReverseTypeEnum::Targeted, ReverseType::ReverseTypeUnion(target));
        config.getHsReverseConfGrouping().setReverseType(r);
    }
    input.getEpHsSessionConfGrouping().setHsConfig(config);
    return input;
}

FlowType::FlowTypeUnion byId(uint64_t flow)
{
    FlowType::FlowId id;
    id.getFlowIdGrouping().setFlowId(flow);
    return FlowType::FlowTypeUnion(id);
}

// Always UDP, so the tuple can match the UDP flows the tests create.
FlowType::FlowTypeUnion byTuple(const char* source, quint16 sourcePort, const char* destination, quint16 port)
{
    FlowType::HsFlowSpecifier specifier;
    zb::FlowDescriptorGrouping& d = specifier.getFlowDescriptorGrouping();
    d.setSourceIp(kiv::Union<QString, QString>(QString::fromLatin1(source)));
    d.setSourcePort(sourcePort);
    d.setDestinationIp(kiv::Union<QString, QString>(QString::fromLatin1(destination)));
    d.setDestinationPort(port);
    d.setIpProtocol(zb::IpProtocol::Udp);
    return FlowType::FlowTypeUnion(specifier);
}

class HopscanManagementTest : public ::testing::Test, public HopscanFixtureBase {
protected:
    HopscanManagementTest()
        : HopscanFixtureBase(true)
    {
        _standIn = std::make_unique<standin::StandInDispatcher>(_clientManager->getClientDispatcher());
        _standIn->standIn<SessionInterface::FlowCreateParams, uint64_t>(fid::SessionFlowCreate);
        _standIn->standInIn<uint64_t>(fid::SessionFlowDestroy);
        _standIn->standIn<kiv_hs_creation_tuple_t, uint64_t>(fid::HopscanCreateSession);
        _standIn->standIn<HopscanInterface::ReverseAutoParams, uint64_t>(fid::HopscanCreateReverseSessionAuto);
        _standIn->standIn<HopscanInterface::ReverseTargetedParams, uint64_t>(fid::HopscanCreateReverseSessionTargeted);
        _helper = std::make_unique<HopscanManagement>(_registry, *_standIn);
        // Only _station gets an NMS session handle. _bare has none, which is how the
        // refused-creation test gets -6 and the "Connection-specific session ID missing" line.
        _station->setData(NMSSessionHandle::clientDataKey, new NMSSessionHandle(*_station));
    }
    void TearDown() override
    {
        _station.reset();
        _bare.reset();
        _helper.reset();
        _standIn.reset();
        tearDown();
    }
    // Serialises the input, runs the registry's create path as _station, and parses the answer
    // only when rc is not negative. On failure, handle takes the session index of a
    // default-constructed output.
    int create(const hsep::RpcCreateHopscanSession::Input& input, uint64_t& handle)
    {
        QByteArray request, answer;
        {
            QDataStream out(&request, QIODevice::WriteOnly);
            writeYangToStream(input, out);
        }
        QDataStream in(request);
        QDataStream out(&answer, QIODevice::WriteOnly);
        const int rc = _registry.execute(*_station, CommonName::create("hopscan/session/create"), in, out);
        hsep::RpcCreateHopscanSession::Output output;
        if (rc >= 0) {
            QDataStream read(answer);
            EXPECT_TRUE(readYangFromStream(read, output));
        }
        handle = output.getSessionIndex();
        return rc;
    }
    // Deletion runs as _station unless another station is given, which lets a test compare the
    // owner with a reader.
    int remove(uint64_t handle, ClientSessionInfo* station = nullptr)
    {
        hsep::RpcDeleteHopscanSession::Input input;
        input.setSessionIndex(handle);
        QByteArray request, answer;
        {
            QDataStream out(&request, QIODevice::WriteOnly);
            writeYangToStream(input, out);
        }
        QDataStream in(request);
        QDataStream out(&answer, QIODevice::WriteOnly);
        return _registry.execute(station ? *station : *_station, CommonName::create("hopscan/session/delete"), in, out);
    }
    // Returns -1000 for a name that does not parse, a value the tests can tell apart from the
    // registry's own codes.
    template <class T>
    int get(const QString& commonName, T& output)
    {
        CommonName name;
        if (!name.parse(commonName))
            return -1000;
        QByteArray answer;
        QDataStream out(&answer, QIODevice::WriteOnly);
        const int rc = _registry.get(*_station, name, out);
        if (rc >= 0) {
            QDataStream in(answer);
            EXPECT_TRUE(readYangFromStream(in, output)) << commonName.toStdString();
        }
        return rc;
    }

    ManagementRegistry _registry;
    std::unique_ptr<standin::StandInDispatcher> _standIn;
    std::unique_ptr<HopscanManagement> _helper;
    std::unique_ptr<ClientSessionInfo> _station = std::make_unique<ClientSessionInfo>(true);
    std::unique_ptr<ClientSessionInfo> _bare = std::make_unique<ClientSessionInfo>(true);
};

TEST_F(HopscanManagementTest, CreationCallsTheFunctionOfTheReverseKind)
{
    // session and flow come from the base fixture, under client A, so the station's creation works
    // on another client's flow.
    const uint64_t media = session(*_a);
    const uint64_t flow = this->flow(*_a, media, "10.0.0.1", "10.0.0.2", KIV_IP_PROTOCOL_UDP);
    ASSERT_NE(flow, 0u);
    struct Case {
        const char* what;
        int reverse;
        uint16_t id;
    };
    const Case cases[] = {
        {"forward", -1, fid::HopscanCreateSession},
        {"discovery", int(ReverseType::ReverseTypeEnum::Discovery), fid::HopscanCreateReverseSessionAuto},
        {"targeted", int(ReverseType::ReverseTypeEnum::Targeted), fid::HopscanCreateReverseSessionTargeted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing per case makes indexes 0 and 1 refer to this case's calls.
        _standIn->calls.clear();
        uint64_t handle = 0;
        const int rc = create(traceRequest(byId(flow), c.reverse), handle);
        ASSERT_GE(_standIn->calls.size(), 2u);
        EXPECT_EQ(_standIn->calls[0].id, fid::SessionFlowCreate);
        EXPECT_EQ(_standIn->calls[1].id, c.id);
        for (const auto& call : _standIn->calls)
            EXPECT_EQ(call.session, _station.get());
        const auto& params = _standIn->input<SessionInterface::FlowCreateParams>(0);
        // The view flow is created under the station's own NMS handle, and with the same
        // five-tuple as the application's flow.
        EXPECT_EQ(params.m0, getNMSSessionHandle(*_station)->getHandle());
        EXPECT_FALSE(params.m5) << "a view flow";
        EXPECT_EQ(FiveTuple(params.m1, params.m2, params.m3), HandleManager<Flow>::findAnywhere(flow)->getFiveTuple());
        if (c.id == fid::HopscanCreateSession) {
            ASSERT_EQ(rc, 0);
            const auto& tuple = _standIn->input<kiv_hs_creation_tuple_t>(1);
            EXPECT_NE(tuple.flow_handle, flow) << "the station's view flow, not the application's";
            EXPECT_EQ(tuple.session_conf.collect_period_s, 10u);
            EXPECT_EQ(tuple.session_conf.session_duration_s, 600u);
            EXPECT_EQ(tuple.profile_conf.profile_type, KIV_HS_PROFILE_VM_RTP);
            EXPECT_FALSE(tuple.is_requestor);
            // The clock-rate text makes the round trip through the session's configuration.
            hsep::Hopscan::Session::HsConfig config;
            ASSERT_EQ(get(QStringLiteral("hopscan/session[%1]/hs-config").arg(handle), config), 0);
            XdrRecord<kiv_hs_profile_conf_t> back;
            yangToProfileConf(config.getHsProfileConfGrouping().getHsProfileConf(), back.value);
            // The profile taken from the reported configuration must give back the same clock-rate
            // text the two maps were built from.
            EXPECT_STREQ(reinterpret_cast<const char*>(back.value.u.vm_rtp.clock_freq), "3:8000,14:90000");
            FlowType::FlowTypeEnum selector;
            FlowType::FlowTypeUnion cases2;
            config.getHsFlowSpecifierGrouping().getFlowType().getFlowType(selector, cases2);
            // Although the request named the flow by id, the stored configuration holds a
            // specifier with the flow's addresses.
            ASSERT_NE(cases2.getPtr<FlowType::HsFlowSpecifier>(), nullptr) << "reported with the flow's addresses";
        } else if (c.id == fid::HopscanCreateReverseSessionAuto) {
            EXPECT_EQ(_standIn->input<HopscanInterface::ReverseAutoParams>(1).m3.discovery_timeout_s, 7u);
        } else {
            EXPECT_EQ(NetAddr(_standIn->input<HopscanInterface::ReverseTargetedParams>(1).m3.proxy_addr).toString(),
                      QStringLiteral("10.0.1.2"));
        }
        // Whenever creation fails, the view flow made by the first call is destroyed by the last.
        if (rc < 0) {
            EXPECT_EQ(_standIn->calls.back().id, fid::SessionFlowDestroy);
        }
    }
}

TEST_F(HopscanManagementTest, RefusedCreationsLeaveNoViewFlow)
{
    const uint64_t media = session(*_a);
    const uint64_t flow = this->flow(*_a, media, "10.0.0.1", "10.0.0.2", KIV_IP_PROTOCOL_UDP);
    uint64_t handle = 0;
    _standIn->answer(fid::HopscanCreateSession, KIV_ERR_INVALID_PARAMETER);
    kivtest::OutputCapture log;
    EXPECT_EQ(create(traceRequest(byTuple("10.0.0.1", 5000, "10.0.0.2", 6000)), handle), -3);
    // The failure leads to exactly three calls, the third destroying the view flow, and the
    // station is left holding no flows.
    EXPECT_EQ(_standIn->ids(), (std::vector<uint16_t>{fid::SessionFlowCreate, fid::HopscanCreateSession,
                                                      fid::SessionFlowDestroy}));
    EXPECT_EQ(HandleManager<Flow>::of(*_station).size(), 0u);
    _standIn->calls.clear();
    // An id that names no flow is refused with -5 before any client function is called.
    EXPECT_EQ(create(traceRequest(byId(0x0200000000000777ull)), handle), -5);
    EXPECT_TRUE(_standIn->calls.empty());
    hsep::RpcCreateHopscanSession::Output output;
    // Called on the helper directly with _bare, which lacks the NMS handle, so the result is -6.
    EXPECT_EQ(_helper->createSession(*_bare, CommonName::create("hopscan/session/create"), traceRequest(byId(flow)),
                                     output),
              -6);
    // The capture is restored before the log is read, so the checks see everything written during
    // the three creations.
    log.restore();
    EXPECT_TRUE(log.contains("HS Management failed to create a hs session-3")) << log.text();
    EXPECT_TRUE(log.contains("HS Management failed to create a view mode flow: ")) << log.text();
    EXPECT_TRUE(log.contains("Connection-specific session ID missing")) << log.text();
}

TEST_F(HopscanManagementTest, SessionsReportsStatusAndDeletion)
{
    HSSession* hs = start(KIV_HS_PROFILE_HOP_DISCOVERY, 10);
    ASSERT_NE(hs, nullptr);
    const uint64_t handle = hs->getHandle();
    const QString element = QStringLiteral("hopscan/session[%1]").arg(handle);
    hsep::EpHsSessionStatusGrouping::HsStatus status;
    ASSERT_EQ(get(element + QStringLiteral("/hs-status"), status), 0);
    // The local session id is the handle cut to 32 bits.
    EXPECT_EQ(status.getHsSessionStatusGrouping().getLocalSessionId(), quint32(handle));
    EXPECT_EQ(status.getHsSessionStatusGrouping().getSessionOperationState(), hsbase::HsSessionStatusEnum::Active);

    // Twelve request rounds leave ten linked reports, 2 through 11, so the valid report range
    // becomes [2,12).
    for (int i = 0; i < 12; ++i) {
        runRequest(hs);
        endRound(hs);
    }
    hsep::Hopscan::Session session;
    ASSERT_EQ(get(element, session), 0);
    const auto& links = session.getEpHsSessionReportListGrouping().getHsReportLinks();
    ASSERT_EQ(links.size(), 10);
    EXPECT_EQ(links.first().uri, element + QStringLiteral("/hs-report[2]"));
    EXPECT_EQ(links.last().uri, element + QStringLiteral("/hs-report[11]"));
    hsep::EpHsSessionReportListGrouping::HsReport report;
    ASSERT_EQ(get(element + QStringLiteral("/hs-report[11]"), report), 0);
    EXPECT_EQ(report.getReportIndex(), 11u);
    const auto& request = report.getHsRequestReportSingleGrouping().getHSReportPerRequest().getHsRequestReportGrouping();
    // Each report holds one hop, the local one, and never sets a route index.
    ASSERT_EQ(request.getHsHopReportListGrouping().getHopscanHops().size(), 1) << "the local hop";
    quint32 route = 0;
    EXPECT_FALSE(request.getRouteIndex(route)) << "the route never changed";

    hsep::Hopscan all;
    ASSERT_EQ(get(QStringLiteral("hopscan"), all), 0);
    ASSERT_EQ(all.getSessionLinks().size(), 1);
    EXPECT_EQ(all.getSessionLinks().first().uri, element);

    struct Case {
        QString name;
        int expected;
        const char* line;
    };
    // Indexes 1 and 12 lie just outside [2,12) and give -17. A non-number and 4294967296, which is
    // 2^32 and so too large for a 32-bit index, give -3. A non-numeric session key resolves to
    // handle 0, and handle+1 names no session.
    const Case refused[] = {
        {element + QStringLiteral("/hs-report[1]"), -17, "report index 1 is out of range [2,12)"},
        {element + QStringLiteral("/hs-report[12]"), -17, "report index 12 is out of range [2,12)"},
        {element + QStringLiteral("/hs-report[\"x\"]"), -3, "can not resolve hopscan report index."},
        {element + QStringLiteral("/hs-report[4294967296]"), -3, "can not resolve hopscan report index."},
        {QStringLiteral("hopscan/session[\"x\"]/hs-status"), -17, "Invalid hopscan handle 0, cannot resolve"},
        {QStringLiteral("hopscan/session[%1]").arg(handle + 1), -17, "cannot resolve corresponding session."},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name.toStdString());
        kivtest::OutputCapture log;
        hsep::EpHsSessionReportListGrouping::HsReport unused;
        EXPECT_EQ(get(c.name, unused), c.expected);
        log.restore();
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }

    // Client A's trace: the station may read it, not delete it.
    EXPECT_EQ(remove(handle), -13);
    // An unknown handle gives -17. Neither refusal reaches a client function.
    EXPECT_EQ(remove(0x0400000000000999ull), -17);
    EXPECT_TRUE(_standIn->calls.empty());
    // The owner's deletion destroys only the flow behind the session.
    EXPECT_EQ(remove(handle, _a.get()), 0);
    ASSERT_EQ(_standIn->ids(), std::vector<uint16_t>{fid::SessionFlowDestroy});
    EXPECT_EQ(_standIn->input<uint64_t>(0), _flow);
}

TEST(HopscanReportRows, StatisticConventionAndShortRows)
{
    // -1 is not supported, another integer not collected, an unsigned 7 the value.
    const auto unsupported = toCollectUnion<quint32>(QVariant(-1));
    const auto missing = toCollectUnion<quint32>(QVariant(7));
    const auto value = toCollectUnion<quint32>(QVariant(7u));
    // The signed and unsigned 7 differ only in QVariant type: the signed one becomes a failure
    // reason and the unsigned one a value.
    ASSERT_NE(unsupported.getPtr<hsbase::HsCollectFailEnum>(), nullptr);
    EXPECT_EQ(*unsupported.getPtr<hsbase::HsCollectFailEnum>(), hsbase::HsCollectFailEnum::NotSupported);
    EXPECT_EQ(*missing.getPtr<hsbase::HsCollectFailEnum>(), hsbase::HsCollectFailEnum::NotCollected);
    ASSERT_NE(value.getPtr<quint32>(), nullptr);
    EXPECT_EQ(*value.getPtr<quint32>(), 7u);

    hsbase::HsRequestReportGrouping request;
    // In a nine-cell row, an integer such as -5 in the eighth cell means no route change. A
    // timestamp string there instead sets the route index from the last cell, 4.
    requestReportToYang(QVariantList{QStringLiteral("*08:15:30.123 UTC Mon Mar 04 2013"), 0, 3u, 2u, 1u, 0u, 3u, -5, 4u},
                        request);
    quint32 route = 0;
    EXPECT_FALSE(request.getRouteIndex(route)) << "-5: no route change";
    EXPECT_EQ(request.getTotalHopResponded(), 3u);
    hsbase::HsRequestReportGrouping changed;
    requestReportToYang(QVariantList{QStringLiteral("*08:15:30.123 UTC Mon Mar 04 2013"), 0, 3u, 2u, 1u, 0u, 3u,
                                     QStringLiteral("*08:15:31.000 UTC Mon Mar 04 2013"), 4u},
                        changed);
    EXPECT_TRUE(changed.getRouteIndex(route));
    EXPECT_EQ(route, 4u);

    // Rows cut anywhere, with cells of unexpected types: the plain leaves past the end stay unset.
    const QVariantList full{1, QStringLiteral("hop"), 64, -3, QStringLiteral("10.0.0.1"), QStringLiteral("eth0"),
                            QStringLiteral("eth1")};
    // Lengths 0 to 7: the hop number from the first cell appears once the row has one cell. The
    // egress interface, from the seventh cell, appears only in the full row; other missing leaves
    // stay at their defaults.
    for (int length = 0; length <= full.size(); ++length) {
        hsbase::HsHopReportGrouping hop;
        hopReportToYang(full.mid(0, length), hop);
        EXPECT_EQ(hop.getHopNum(), length > 0 ? 1u : 0u);
        EXPECT_EQ(hop.getEgressInterface(), length > 6 ? QStringLiteral("eth1") : QString());
    }
    QVariantList metrics;
    // The thirty cells cycle through -1, an unsigned index and a string "x", so every kind meets
    // each cell type.
    for (int i = 0; i < 30; ++i)
        metrics.append(i % 3 == 0 ? QVariant(-1) : i % 3 == 1 ? QVariant(quint64(i)) : QVariant(QStringLiteral("x")));
    // Kinds 0 to 7 against lengths 0, 7, 14, 21 and 28. The result depends only on the kind: true
    // for 0 to 5 and false for 6 and 7, whatever the cells.
    for (int kind = 0; kind <= 7; ++kind) {
        for (int length = 0; length <= metrics.size(); length += 7) {
            hsbase::HsHopReportGrouping::ProfileType choice;
            EXPECT_EQ(hopMetricsToYang(kind, metrics.mid(0, length), choice), kind <= 5) << kind;
        }
    }
}

// Whether the object has a data-stream form (an unset restricted leaf has none).
bool writable(const YangBase& object)
{
    // The bytes are thrown away; only whether the writer throws YangWriterError decides the
    // answer.
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    try {
        writeYangToStream(object, out);
    } catch (const YangWriterError&) {
        return false;
    }
    return true;
}

TEST(HopscanReportRows, ShortRowsStayWritable)
{
    // Statistics past a row's end are not collected, so a short row still makes a report.
    hsbase::HsRequestReportSingleGrouping::HSReportPerRequest perRequest;
    // An empty row still yields a writable report, with the timestamp marked NotCollected.
    requestReportToYang(QVariantList{}, perRequest.getHsRequestReportGrouping());
    ASSERT_TRUE(writable(perRequest));
    const auto timestamp = perRequest.getHsRequestReportGrouping().getRequestTimestamp();
    ASSERT_NE(timestamp.getPtr<hsbase::HsCollectFailEnum>(), nullptr);
    EXPECT_EQ(*timestamp.getPtr<hsbase::HsCollectFailEnum>(), hsbase::HsCollectFailEnum::NotCollected);

    // Application health's initiator is an address, which has no such form: its row must reach it.
    const QVariantList hopRow{1, QStringLiteral("hop"), 64, -3, QStringLiteral("10.0.0.1")};
    // The third cell is the initiator's address. The application-health row without it stays
    // unwritable, while the other kinds need no metric cells.
    const QVariantList initiator{-1, 7, QStringLiteral("10.0.0.9")};
    const struct {
        int kind;
        QVariantList metrics;
        bool writable;
    } rows[] = {
        {KIV_HS_PROFILE_VM_TCP, {}, true},          {KIV_HS_PROFILE_VM_RTP, {-1}, true},
        {KIV_HS_PROFILE_SYSTEM_INTERFACE, {}, true}, {KIV_HS_PROFILE_SYSTEM_CPU, {-1}, true},
        {KIV_HS_PROFILE_SYSTEM_MEMORY, {}, true},    {KIV_HS_PROFILE_APPLICATION_HEALTH, initiator, true},
        {KIV_HS_PROFILE_APPLICATION_HEALTH, {-1, 7}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        hsbase::HsHopReportListGrouping::HopscanHop hop;
        hopReportToYang(hopRow, hop.getHsHopReportGrouping());
        hsbase::HsHopReportGrouping::ProfileType choice;
        ASSERT_TRUE(hopMetricsToYang(row.kind, row.metrics, choice));
        hop.getHsHopReportGrouping().setProfileType(choice);
        EXPECT_EQ(writable(hop), row.writable);
    }
    hsbase::HsHopReportGrouping::ProfileType choice;
    // With no cells, system memory's utilisation is NotCollected rather than unset.
    ASSERT_TRUE(hopMetricsToYang(KIV_HS_PROFILE_SYSTEM_MEMORY, QVariantList{}, choice));
    hsbase::HsHopReportGrouping::ProfileType::ProfileTypeEnum selector;
    hsbase::HsHopReportGrouping::ProfileType::ProfileTypeUnion cases;
    choice.getProfileType(selector, cases);
    const auto* memory = cases.getPtr<hsbase::HsHopReportGrouping::ProfileType::SysMem>();
    ASSERT_NE(memory, nullptr);
    const auto used = memory->getSysMemMetricsGrouping().getSYSMEMMetrics().getProcessorMemoryUtilization();
    ASSERT_NE(used.getPtr<hsbase::HsCollectFailEnum>(), nullptr);
    EXPECT_EQ(*used.getPtr<hsbase::HsCollectFailEnum>(), hsbase::HsCollectFailEnum::NotCollected);

    // A row without the collected marker did not collect; one without the hop's address has no
    // form for it and stays unwritable.
    hsbase::HsHopReportListGrouping::HopscanHop cut;
    // Three cells drop both the -3 cell and the hop's address. The status becomes Fail, and the
    // missing address leaves the hop without a writable form.
    hopReportToYang(hopRow.mid(0, 3), cut.getHsHopReportGrouping());
    EXPECT_EQ(cut.getHsHopReportGrouping().getMetricsCollectionStatus(), hsbase::HsCollectStatusEnum::Fail);
    EXPECT_FALSE(writable(cut));
}

} // namespace
