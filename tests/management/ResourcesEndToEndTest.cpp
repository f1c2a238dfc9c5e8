// The flows, monitors and thresholds of a real kivd through its management socket, beside an
// application on the TCP channel: flows by handle and by 5-tuple (reverse too) with their
// attributes, a host and a flow monitor made by the station with a report read, thresholds made
// and deleted; every answer becomes XML through the URI binding and passes xmllint.
#include "ManagementClient.h"

#include "../e2e/KivdProcess.h"

#include "kiv/SessionInterface.h"
#include "yang/CNameUriBinder.h"
#include "yang/ZephlaneFlows.h"
#include "yang/ZephlanePerformanceMonitoring.h"
#include "yang/ZephlaneThresholds.h"

#include "TestAddresses.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace kiv;
using mgmttest::Agent;

namespace {

const Credentials station(QStringLiteral("admin"), QStringLiteral("station-resources"), QString());
using MonitorType = pm::MonitorDescriptorRpcGrouping::MonitorType;
using ThresholdType = zth::ThresholdConfigGrouping::ThresholdType;

// The agents' channels live in the event-loop thread, which ManagementEndpointTest.cpp starts
// for the whole program.

template <class T>
QByteArray encode(const T& record)
{
    CppXdrWriter writer;
    writer.handle(CppXdr::PRINT_TYPENAME, const_cast<T&>(record));
    return writer.getOutput();
}

uint64_t decodeHandle(const QByteArray& answer)
{
    uint64_t value = 0;
    try {
        CppXdrReader reader(answer, false);
        reader.handle(CppXdr::PRINT_TYPENAME, value);
    } catch (const CppXdrError&) {
        return 0;
    }
    return value;
}

template <class T>
QByteArray streamOf(const T& object)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(ManagementRequest::StreamVersion);
    writeYangToStream(object, out);
    return bytes;
}

class ResourcesEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        QFile acl(QDir(_daemon.dir()).filePath(QStringLiteral("authorization.txt")));
        acl.open(QIODevice::WriteOnly);
        acl.write("admin:\"/\":crudx\n");
        acl.close();
        acl.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        ASSERT_TRUE(_daemon.startServing("[Services]\nManagement=true\nHopscan=false\n")) << _daemon.output().toStdString();
        // The management socket listens before the client server does.
        ASSERT_TRUE(_daemon.waitForOutput("started successfully", 15000)) << _daemon.output().toStdString();
        _agent = std::make_unique<Agent>(QDir(_daemon.dir()).filePath(QStringLiteral("run/kiv_server")));
        ASSERT_TRUE(_agent->connected());
        _application = e2e::connectTo(_daemon.port());
    }

    // A get; its answer must become well-formed XML through the URI binding.
    template <class T>
    int get(const QString& commonName, T& out)
    {
        QByteArray body;
        const int rc = _agent->call(mgmttest::Get, station, commonName, &body);
        if (rc < 0)
            return rc;
        expectXml(commonName, body);
        QDataStream in(body);
        in.setVersion(ManagementRequest::StreamVersion);
        EXPECT_TRUE(readYangFromStream(in, out) && in.atEnd()) << commonName.toStdString();
        return rc;
    }
    template <class In, class Out>
    int execute(const char* commonName, const In& input, Out* out)
    {
        QByteArray body;
        const int rc = _agent->call(mgmttest::Execute, station, QString::fromLatin1(commonName), &body, streamOf(input));
        if (rc < 0 || !out)
            return rc;
        expectXml(QString::fromLatin1(commonName), body);
        QDataStream in(body);
        in.setVersion(ManagementRequest::StreamVersion);
        EXPECT_TRUE(readYangFromStream(in, *out)) << commonName;
        return rc;
    }
    void expectXml(const QString& commonName, const QByteArray& body)
    {
        QString uri = _binder.uriFromCN(CommonName(commonName));
        if (!uri.startsWith(QLatin1Char('/')))
            uri.prepend(QLatin1Char('/'));
        std::unique_ptr<UriHandler> handler(_binder.create(uri));
        ASSERT_TRUE(handler) << commonName.toStdString() << " -> " << uri.toStdString();
        QString xml;
        ASSERT_EQ(handler->serialize(body, xml), KIV_OK) << commonName.toStdString();
        if (QStandardPaths::findExecutable(QStringLiteral("xmllint")).isEmpty()) {
            ++_unchecked;
            return;
        }
        QProcess lint;
        lint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), QStringLiteral("-")});
        ASSERT_TRUE(lint.waitForStarted(5000));
        lint.write(xml.toUtf8());
        lint.closeWriteChannel();
        ASSERT_TRUE(lint.waitForFinished(10000));
        EXPECT_EQ(lint.exitCode(), 0) << lint.readAllStandardError().toStdString() << xml.toStdString();
    }

    uint64_t applicationFlow()
    {
        kiv_session_attr_t attr{};
        QByteArray answer;
        EXPECT_EQ(_application->call(0x0401, encode(attr), &answer), 0);
        const uint64_t media = decodeHandle(answer);
        kiv_flow_attr_t flowAttr{};
        flowAttr.vm_type = KIV_FLOW_RTP_COOKED;
        flowAttr.rtp_cooked_interval = 2;
        const SessionInterface::FlowCreateParams params(media, testaddr::v4("127.0.0.1", 5004),
                                                        testaddr::v4("127.0.0.2", 6004), KIV_IP_PROTOCOL_UDP,
                                                        flowAttr, true);
        EXPECT_EQ(_application->call(0x0406, encode(params), &answer), 0);
        return decodeHandle(answer);
    }

    e2e::Daemon _daemon;
    std::unique_ptr<Agent> _agent;
    std::unique_ptr<rpctest::ClientEndpoint> _application;
    CNameUriBinder _binder{false};
    int _unchecked = 0;
};

TEST_F(ResourcesEndToEnd, FlowsMonitorsAndThresholdsOfARealDaemon)
{
    const uint64_t flow = applicationFlow();
    ASSERT_NE(flow, 0u) << _daemon.output().toStdString();

    // Flows: listed, by handle, by 5-tuple in the application's and the reverse direction.
    zf::Flows flows;
    ASSERT_EQ(get(QStringLiteral("session/flows"), flows), 0);
    ASSERT_EQ(flows.getFlowListGrouping().getFlowElementLinks().size(), 1);
    for (const QString& name :
         {QStringLiteral("session/flows/flow-element[%1]").arg(flow),
          QStringLiteral("session/flows/flow-element[\"127.0.0.1\",\"5004\",\"127.0.0.2\",\"6004\",\"udp\"]"),
          QStringLiteral("session/flows/flow-element[\"127.0.0.2\",\"6004\",\"127.0.0.1\",\"5004\",\"udp\"]")}) {
        SCOPED_TRACE(name.toStdString());
        zf::FlowListGrouping::FlowElement element;
        ASSERT_EQ(get(name, element), 0);
        EXPECT_EQ(element.getFlowIdGrouping().getFlowId(), flow);
        zf::FlowListGrouping::FlowElement::FlowAttributes attributes;
        ASSERT_EQ(get(name + QStringLiteral("/flow-attributes"), attributes), 0);
        EXPECT_EQ(attributes.getMinimumMonInterval(), 2u);
    }
    EXPECT_EQ(_agent->call(mgmttest::Get, station,
                           QStringLiteral("session/flows/flow-element[\"127.0.0.1\",\"5004\",\"127.0.0.2\",\"6004\",\"tcp\"]")),
              -17);

    // A host monitor and a monitor on the application's flow, made by the station.
    pm::RpcCreateMonitor::Input hostRequest;
    {
        pm::RpcCreateMonitor::Input::MonitorDescriptor descriptor;
        descriptor.getMonitorDescriptorRpcGrouping().setMonitorInterval(
            kiv::Union<quint32, pm::MonitorDescriptorRpcGrouping::MonitorDescriptorRpcGrouping2Enum>(quint32(1)));
        MonitorType type;
        type.setMonitorType(MonitorType::MonitorTypeEnum::Host, MonitorType::MonitorTypeUnion(MonitorType::Host()));
        descriptor.getMonitorDescriptorRpcGrouping().setMonitorType(type);
        hostRequest.setMonitorDescriptor(descriptor);
    }
    pm::RpcCreateMonitor::Output created;
    ASSERT_EQ(execute("monitor-service/monitors/create", hostRequest, &created), 0);
    const uint64_t host = created.getMonitorIdGrouping().getMonitorId();
    pm::RpcCreateMonitor::Input flowRequest = hostRequest;
    {
        pm::RpcCreateMonitor::Input::MonitorDescriptor descriptor = flowRequest.getMonitorDescriptor();
        // A multiple of the flow's acquisition interval.
        descriptor.getMonitorDescriptorRpcGrouping().setMonitorInterval(
            kiv::Union<quint32, pm::MonitorDescriptorRpcGrouping::MonitorDescriptorRpcGrouping2Enum>(quint32(2)));
        MonitorType::FlowId id;
        id.getFlowIdGrouping().setFlowId(flow);
        id.setStatsType(pm::FlowStatsType::Rtp);
        MonitorType type;
        type.setMonitorType(MonitorType::MonitorTypeEnum::FlowId, MonitorType::MonitorTypeUnion(id));
        descriptor.getMonitorDescriptorRpcGrouping().setMonitorType(type);
        flowRequest.setMonitorDescriptor(descriptor);
    }
    ASSERT_EQ(execute("monitor-service/monitors/create", flowRequest, &created), 0);
    const uint64_t onFlow = created.getMonitorIdGrouping().getMonitorId();
    pm::Monitors monitors;
    ASSERT_EQ(get(QStringLiteral("monitor-service/monitors"), monitors), 0);
    EXPECT_EQ(monitors.getMonElementLinks().size(), 2);
    pm::Monitors::MonElement::MonitorDescriptor descriptor;
    ASSERT_EQ(get(QStringLiteral("monitor-service/monitors/mon-element[%1]/monitor-descriptor").arg(onFlow), descriptor), 0);

    // The host monitor's first report, once its period has passed.
    const QString hostElement = QStringLiteral("monitor-service/monitors/mon-element[%1]").arg(host);
    pm::ReportsGrouping::Reports::ReportElement report;
    int rc = -1;
    QElapsedTimer clock;
    clock.start();
    while (rc != 0 && clock.elapsed() < 10000) {
        rc = _agent->call(mgmttest::Get, station, hostElement + QStringLiteral("/reports/report-element[0]"));
        if (rc != 0)
            QThread::msleep(250);
    }
    ASSERT_EQ(rc, 0) << "no report within 10 s";
    ASSERT_EQ(get(hostElement + QStringLiteral("/reports/report-element[0]"), report), 0);
    pm::ReportsGrouping::Reports reports;
    ASSERT_EQ(get(hostElement + QStringLiteral("/reports"), reports), 0);
    EXPECT_FALSE(reports.getReportElementLinks().isEmpty());

    // Thresholds on the station's host monitor: made, read, deleted; a wrapping edge refused.
    auto thresholdRequest = [&](quint64 value, bool falling) {
        zth::RpcCreateThreshold::Input input;
        input.getMonitorIdGrouping().setMonitorId(host);
        ThresholdType::SingleEdge edge;
        edge.setThresholdVal(value);
        edge.setDirection(falling ? ThresholdType::SingleEdge::SingleEdge1Enum::Falling
                                  : ThresholdType::SingleEdge::SingleEdge1Enum::Rising);
        ThresholdType type;
        type.setThresholdType(ThresholdType::ThresholdTypeEnum::SingleEdge, ThresholdType::ThresholdTypeUnion(edge));
        input.getThresholdConfigGrouping().setThresholdType(type);
        input.getThresholdConfigGrouping().setVariable(QStringLiteral("host/octets_in"));
        return input;
    };
    zth::RpcCreateThreshold::Output threshold;
    ASSERT_EQ(execute("threshold-service/threshold-condition/create", thresholdRequest(100, false), &threshold), 0);
    const uint64_t handle = threshold.getThresholdIdGrouping().getThresholdId();
    EXPECT_EQ(execute("threshold-service/threshold-condition/create", thresholdRequest(0, false), &threshold), -4);
    EXPECT_EQ(execute("threshold-service/threshold-condition/create", thresholdRequest(~quint64(0), true), &threshold),
              -4);
    zth::ThresholdConditions conditions;
    ASSERT_EQ(get(QStringLiteral("threshold-service/threshold-conditions"), conditions), 0);
    EXPECT_EQ(conditions.getThresholdConditionLinks().size(), 1) << "nothing made for the wrapping edges";
    zth::ThresholdConditions::ThresholdCondition condition;
    ASSERT_EQ(get(QStringLiteral("threshold-service/threshold-conditions/threshold-condition[%1]").arg(handle),
                  condition),
              0);
    EXPECT_EQ(condition.getMonitorIdGrouping().getMonitorId(), host);
    zth::RpcDeleteThreshold::Input remove;
    remove.getThresholdIdGrouping().setThresholdId(handle);
    EXPECT_EQ(execute("threshold-service/threshold-condition/delete", remove, static_cast<pm::RpcCreateMonitor::Output*>(nullptr)), 0);
    EXPECT_EQ(execute("threshold-service/threshold-condition/delete", remove, static_cast<pm::RpcCreateMonitor::Output*>(nullptr)), -5);

    // The flow monitor goes with its view flow; the application's flow stays.
    pm::RpcDeleteMonitor::Input deleteMonitor;
    deleteMonitor.getMonitorIdGrouping().setMonitorId(onFlow);
    EXPECT_EQ(execute("monitor-service/monitors/delete", deleteMonitor, static_cast<pm::RpcCreateMonitor::Output*>(nullptr)), 0);
    ASSERT_EQ(get(QStringLiteral("monitor-service/monitors"), monitors), 0);
    EXPECT_EQ(monitors.getMonElementLinks().size(), 1);
    ASSERT_EQ(get(QStringLiteral("session/flows"), flows), 0);
    EXPECT_EQ(flows.getFlowListGrouping().getFlowElementLinks().size(), 1);
    if (_unchecked > 0)
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed: " << _unchecked << " documents were not checked";
}

} // namespace
