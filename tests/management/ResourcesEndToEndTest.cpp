// The flows, monitors and thresholds of a real kivd through its management socket, beside a C
// application on kivclient4: flows by handle and by 5-tuple (reverse too) with their attributes
// and metadata, a host and a flow monitor made by the station with a report read, thresholds made
// and deleted; every answer becomes XML through the URI binding and passes xmllint.
#include "ResourcesEndToEnd.h"

#include "../e2e/KivdProcess.h"

#include "yang/ZephlanePerformanceMonitoring.h"
#include "yang/ZephlaneThresholds.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <gtest/gtest.h>

using namespace kiv;
using mgmttest::Agent;

namespace {

using MonitorType = pm::MonitorDescriptorRpcGrouping::MonitorType;
using ThresholdType = zth::ThresholdConfigGrouping::ThresholdType;

// The agents' channels live in the event-loop thread, which ManagementEndpointTest.cpp starts
// for the whole program.

class ResourcesEndToEnd : public ::testing::Test {
protected:
    // The daemon's directory gets an authorization file granting admin all of crudx on "/",
    // readable only by its owner, before the daemon starts. The agent connects only after the
    // daemon reports it started, on the socket at run/kiv_server.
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
        _station = std::make_unique<mgmttest::XmlStation>(*_agent);
    }

    template <class T>
    int get(const QString& commonName, T& out)
    {
        return _station->get(commonName, out);
    }
    template <class In, class Out>
    int execute(const char* commonName, const In& input, Out* out)
    {
        return _station->execute(commonName, input, out);
    }

    e2e::Daemon _daemon;
    std::unique_ptr<Agent> _agent;
    std::unique_ptr<mgmttest::XmlStation> _station;
    // Declared last, so it is destroyed first: the application quits while the station, agent and
    // daemon still exist.
    mgmttest::ResourceApp _application;
};

TEST_F(ResourcesEndToEnd, FlowsMonitorsAndThresholdsOfARealDaemon)
{
    ASSERT_TRUE(_application.start(_daemon.port(), {"127.0.0.1", "5004", "127.0.0.2", "6004"}))
        << _application.output().toStdString() << _daemon.output().toStdString();
    const uint64_t flow = _application.handle;

    // Flows: listed, by handle, by 5-tuple in the application's and the reverse direction.
    zf::Flows flows;
    ASSERT_EQ(get(QStringLiteral("session/flows"), flows), 0);
    ASSERT_EQ(flows.getFlowListGrouping().getFlowElementLinks().size(), 1);
    // All three names must lead to the same flow and attributes: the handle, the 5-tuple, and the
    // 5-tuple with ends swapped.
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
        mgmttest::expectApplicationAttributes(attributes, false);
    }
    // The same ends with tcp name no flow, and the exact error code is checked.
    EXPECT_EQ(_station->get(QStringLiteral("session/flows/flow-element[\"127.0.0.1\",\"5004\",\"127.0.0.2\",\"6004\",\"tcp\"]")),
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
    // Copies the host request and changes only the interval, to 2, and the monitored object, to
    // the flow's RTP statistics.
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
    // Reading the descriptor back also puts it through the XML check.
    ASSERT_EQ(get(QStringLiteral("monitor-service/monitors/mon-element[%1]/monitor-descriptor").arg(onFlow), descriptor), 0);

    // The host monitor's first report, once its period has passed.
    const QString hostElement = QStringLiteral("monitor-service/monitors/mon-element[%1]").arg(host);
    pm::ReportsGrouping::Reports::ReportElement report;
    int rc = -1;
    QElapsedTimer clock;
    clock.start();
    // Polls every 250 ms for at most 10 s with the get that keeps no answer. Once report 0 exists,
    // it is fetched again to be decoded and checked.
    while (rc != 0 && clock.elapsed() < 10000) {
        rc = _station->get(hostElement + QStringLiteral("/reports/report-element[0]"));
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
    // Only the rising edge at 100 is made. The refused requests put a rising edge at 0 and a
    // falling edge at 2^64-1, the two ends of the quint64 range, and both return -4.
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
    // The null pointer's type only selects the three-argument template; being null, the answer is
    // neither decoded nor checked. Deleting the same id twice gives 0 and then -5.
    EXPECT_EQ(execute("threshold-service/threshold-condition/delete", remove, static_cast<pm::RpcCreateMonitor::Output*>(nullptr)), 0);
    EXPECT_EQ(execute("threshold-service/threshold-condition/delete", remove, static_cast<pm::RpcCreateMonitor::Output*>(nullptr)), -5);

    // The flow monitor goes with its view flow; the application's flow stays.
    pm::RpcDeleteMonitor::Input deleteMonitor;
    deleteMonitor.getMonitorIdGrouping().setMonitorId(onFlow);
    EXPECT_EQ(execute("monitor-service/monitors/delete", deleteMonitor, static_cast<pm::RpcCreateMonitor::Output*>(nullptr)), 0);
    ASSERT_EQ(get(QStringLiteral("monitor-service/monitors"), monitors), 0);
    // Only the host monitor is left, while the flow list still holds the application's one flow.
    EXPECT_EQ(monitors.getMonElementLinks().size(), 1);
    ASSERT_EQ(get(QStringLiteral("session/flows"), flows), 0);
    EXPECT_EQ(flows.getFlowListGrouping().getFlowElementLinks().size(), 1);
    // Skipped only after every assertion has run, so an unchecked run still tests everything but
    // the xmllint pass.
    if (_station->unchecked() > 0)
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed: " << _station->unchecked()
                     << " documents were not checked";
}

} // namespace
