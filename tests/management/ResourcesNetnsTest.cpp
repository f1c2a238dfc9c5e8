// A management station of kivd in namespace A (A - router - B, the path-trace fixtures) traces the
// flow of a C application at A to B: the application's flow with its attributes and metadata, a
// trace created on it by flow id, its session, configuration, status and cached report range
// read, a report past the cache refused, the trace deleted. Every answer becomes XML through the
// URI binding and passes xmllint.
#include "ResourcesEndToEnd.h"

#include "HopscanNetnsSupport.h"

#include "yang/HopscanEndpoint.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>

using namespace kiv;
using namespace hopscan_e2e;

namespace {

using FlowType = hsbase::HsFlowSpecifierGrouping::FlowType;
using ProfileType = hsbase::HsProfileConfGrouping::HsProfileConf::ProfileType;

// An application-health trace of the flow, a report every 2 s, the last 3 kept.
hsep::RpcCreateHopscanSession::Input healthTrace(quint64 flow)
{
    // The input is assembled from the inside out: the flow id goes into the FlowId case, that case
    // into the flow-type union, and the union into the config's flow specifier. The session
    // parameters and the profile follow, and the finished config is set on the input last.
    hsep::RpcCreateHopscanSession::Input input;
    hsep::EpHsSessionConfGrouping::HsConfig config;
    FlowType::FlowId id;
    id.getFlowIdGrouping().setFlowId(flow);
    FlowType type;
    type.setFlowType(FlowType::FlowTypeEnum::FlowId, FlowType::FlowTypeUnion(id));
    config.getHsFlowSpecifierGrouping().setFlowType(type);
    hsbase::HsSessionParamGrouping::HsSessionParam param;
    param.setResponseTimeout(1);
    param.setCollectPeriod(2);
    param.setInactivityTimeout(30);
    param.setSessionDuration(600);
    // The cache size of 3 is what the report loop below relies on: three links remain, with
    // consecutive indices ending at the newest, so last minus first is 2.
    param.setHsReportCacheSize(3);
    config.getHsSessionParamGrouping().setHsSessionParam(param);
    ProfileType profile;
    // The AppHealth profile is chosen here, and the per-hop metrics checked further down depend on
    // it.
    profile.setProfileType(ProfileType::ProfileTypeEnum::AppHealth, ProfileType::ProfileTypeUnion(ProfileType::AppHealth()));
    hsbase::HsProfileConfGrouping::HsProfileConf conf;
    conf.setProfileType(profile);
    config.getHsProfileConfGrouping().setHsProfileConf(conf);
    input.getEpHsSessionConfGrouping().setHsConfig(config);
    return input;
}

// The fixture adds nothing to HopscanNetns, which supplies the namespaces a and b, their
// addresses, the base config and startKivd.
class ManagementTraceNetns : public HopscanNetns {};

TEST_F(ManagementTraceNetns, StationTracesAnApplicationsFlow)
{
    e2e::Daemon kivdA, kivdB;
    // The access rule must be written before kivdA starts. It grants the station's admin role the
    // rights crudx on the path "/", and the file is then restricted to its owner.
    QFile acl(QDir(kivdA.dir()).filePath(QStringLiteral("authorization.txt")));
    ASSERT_TRUE(acl.open(QIODevice::WriteOnly));
    acl.write("admin:\"/\":crudx\n");
    acl.close();
    acl.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Only A runs the management service. B serves as the far end of the traced path.
    ASSERT_NO_FATAL_FAILURE(startKivd(kivdA, a, config + "[Services]\nManagement=true\n"));
    ASSERT_NO_FATAL_FAILURE(startKivd(kivdB, b));
    // The agent connects to A's run/kiv_server socket, so the test first waits for A's start
    // message, for up to 15 s.
    ASSERT_TRUE(kivdA.waitForOutput("started successfully", 15000)) << kivdA.output().toStdString();
    mgmttest::Agent agent(QDir(kivdA.dir()).filePath(QStringLiteral("run/kiv_server")));
    ASSERT_TRUE(agent.connected());
    mgmttest::XmlStation station(agent);

    // The application's flow, its metadata number signalled along the path.
    mgmttest::ResourceApp application;
    // The application runs inside namespace a through "ip netns exec" and connects to kivdA's
    // port. Its flow goes from addressA:7000 to addressB:7002.
    ASSERT_TRUE(application.start(kivdA.port(), {addressA, "7000", addressB, "7002", "signal"},
                                  {"ip", "netns", "exec", a.name()}))
        << application.output().toStdString() << kivdA.output().toStdString();
    // The same flow is addressed by its quoted five-tuple, with the protocol udp.
    const QString byTuple = QStringLiteral("session/flows/flow-element[\"%1\",\"7000\",\"%2\",\"7002\",\"udp\"]")
                                .arg(QLatin1String(addressA), QLatin1String(addressB));
    // Both keys, the application's handle and the tuple, must resolve to one element whose flow id
    // is that handle.
    for (const QString& name : {QStringLiteral("session/flows/flow-element[%1]").arg(application.handle), byTuple}) {
        SCOPED_TRACE(name.toStdString());
        zf::FlowListGrouping::FlowElement element;
        ASSERT_EQ(station.get(name, element), 0);
        EXPECT_EQ(element.getFlowIdGrouping().getFlowId(), application.handle);
        zf::FlowListGrouping::FlowElement::FlowAttributes attributes;
        ASSERT_EQ(station.get(name + QStringLiteral("/flow-attributes"), attributes), 0);
        mgmttest::expectApplicationAttributes(attributes, true);
    }

    // A trace of that flow by its id, on a view flow of the station's own.
    hsep::RpcCreateHopscanSession::Output created;
    // On failure, the last 4000 characters of A's output are printed with the assertion.
    ASSERT_EQ(station.execute("hopscan/session/create", healthTrace(application.handle), &created), 0)
        << kivdA.output().right(4000).toStdString();
    const quint64 handle = created.getSessionIndex();
    const QString element = QStringLiteral("hopscan/session[%1]").arg(handle);
    hsep::Hopscan all;
    ASSERT_EQ(station.get(QStringLiteral("hopscan"), all), 0);
    // Exactly one session link is expected, so the station's trace is the only one on A.
    ASSERT_EQ(all.getSessionLinks().size(), 1);
    EXPECT_EQ(all.getSessionLinks().first().uri, element);
    hsep::EpHsSessionConfGrouping::HsConfig traced;
    ASSERT_EQ(station.get(element + QStringLiteral("/hs-config"), traced), 0);
    FlowType::FlowTypeEnum selector;
    FlowType::FlowTypeUnion cases;
    // The trace was created by flow id, yet the config reads back in its HsFlowSpecifier case.
    // Destination port 7002 shows that it carries the application's addresses.
    traced.getHsFlowSpecifierGrouping().getFlowType().getFlowType(selector, cases);
    ASSERT_NE(cases.getPtr<FlowType::HsFlowSpecifier>(), nullptr) << "reported with the flow's addresses";
    EXPECT_EQ(cases.getPtr<FlowType::HsFlowSpecifier>()->getFlowDescriptorGrouping().getDestinationPort(), 7002);

    // Five reports with a cache of three: the links name the last three.
    hsep::Hopscan::Session session;
    // The test polls every 500 ms for up to 20 s until three links are present and the newest ends
    // in "[4]". When time runs out, the assertion below reports the last state.
    QElapsedTimer clock;
    clock.start();
    do {
        ASSERT_EQ(station.get(element, session), 0);
        if (session.getEpHsSessionReportListGrouping().getHsReportLinks().size() == 3
            && session.getEpHsSessionReportListGrouping().getHsReportLinks().last().uri.endsWith(QLatin1String("[4]")))
            break;
        QThread::msleep(500);
    } while (clock.elapsed() < 20000);
    const auto links = session.getEpHsSessionReportListGrouping().getHsReportLinks();
    ASSERT_EQ(links.size(), 3) << kivdA.output().right(4000).toStdString();
    // Each index is the text after the last '[' with its ']' chopped. For example,
    // "hopscan/session[5]/hs-report[4]" gives "4]", then 4.
    const int first = links.first().uri.section(QLatin1Char('['), -1).chopped(1).toInt();
    const int last = links.last().uri.section(QLatin1Char('['), -1).chopped(1).toInt();
    EXPECT_EQ(last - first, 2);
    for (const YangLink& link : links) {
        SCOPED_TRACE(link.uri.toStdString());
        hsep::EpHsSessionReportListGrouping::HsReport report;
        ASSERT_EQ(station.get(link.uri, report), 0);
        const auto& request = report.getHsRequestReportSingleGrouping().getHSReportPerRequest().getHsRequestReportGrouping();
        const auto& hops = request.getHsHopReportListGrouping().getHopscanHops();
        // Two hops are expected, and their TTLs step down by one from 255 to 254 as they go
        // further along the path.
        ASSERT_EQ(hops.size(), 2) << "A and B behind the router";
        EXPECT_EQ(hops[0].getHsHopReportGrouping().getTTL(), 255u);
        EXPECT_EQ(hops[1].getHsHopReportGrouping().getTTL(), 254u);
        for (const auto& hop : hops) {
            hsbase::HsHopReportGrouping::ProfileType metrics;
            EXPECT_TRUE(hop.getHsHopReportGrouping().getProfileType(metrics)) << "app-health metrics of each hop";
        }
    }
    // Indices one below the oldest cached report and ten past the newest are both refused with
    // -17, so evicted reports and reports not yet made fail alike.
    EXPECT_EQ(station.get(element + QStringLiteral("/hs-report[%1]").arg(first - 1)), -17);
    EXPECT_EQ(station.get(element + QStringLiteral("/hs-report[%1]").arg(last + 10)), -17);
    hsep::EpHsSessionStatusGrouping::HsStatus status;
    ASSERT_EQ(station.get(element + QStringLiteral("/hs-status"), status), 0);
    // The local session id is the 64-bit session index cut to 32 bits.
    EXPECT_EQ(status.getHsSessionStatusGrouping().getLocalSessionId(), quint32(handle));
    EXPECT_EQ(status.getHsSessionStatusGrouping().getSessionOperationState(), hsbase::HsSessionStatusEnum::Active);

    // Deleted: gone from the list, the application's flow left alone.
    hsep::RpcDeleteHopscanSession::Input remove;
    remove.setSessionIndex(handle);
    // After deletion the session element is gone and the list is empty. The flow, looked up again
    // by its tuple, is still there.
    EXPECT_EQ(station.execute("hopscan/session/delete", remove), 0);
    EXPECT_EQ(station.get(element), -17);
    ASSERT_EQ(station.get(QStringLiteral("hopscan"), all), 0);
    EXPECT_TRUE(all.getSessionLinks().isEmpty());
    zf::FlowListGrouping::FlowElement kept;
    EXPECT_EQ(station.get(byTuple, kept), 0);
    EXPECT_GT(station.checked(), 10);

    // Both daemons must exit with 0, and A's output must hold no AddressSanitizer report.
    EXPECT_EQ(kivdA.stop(), 0);
    EXPECT_EQ(kivdB.stop(), 0);
    EXPECT_FALSE(kivdA.output().contains("AddressSanitizer")) << kivdA.output().toStdString();
}

} // namespace
