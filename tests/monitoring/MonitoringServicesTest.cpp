// The monitoring and threshold services called in-process with sessions of the test's own: owner
// checks and limits, what a flow's deletion takes with it, pushed statistics, and the threshold
// table with its report check.
#include "MonitoringFixture.h"

#include "core/Flow.h"
#include "core/HandleManager.h"
#include "kiv/FunctionIds.h"
#include "xdr/XdrRecord.h"

#include "LogCapture.h"
#include "LoopbackClients.h"

#include "core/EndPointSubscriptions.h"

#include "config/DynConf.h"

#include <QFile>
#include <QTemporaryDir>

using namespace kiv;
using namespace montest;

namespace {

// A fixed starting time, so every sample interval in these tests is reproducible.
constexpr quint64 t0 = 1'700'000'000'000ull;

class MonitoringServices : public MonitoringFixture {
protected:
    int threshold(ClientSessionInfo& client, uint64_t monitor, const char* variable, int type, uint64_t first,
                  uint64_t second, uint64_t& handle)
    {
        // The C tuple holds a non-const char*, hence the cast; the fields go in the order monitor,
        // variable, first, second, type.
        kiv_thresh_creation_tuple_t tuple{monitor, {const_cast<char*>(variable), first, second, kiv_threshold_type(type)}};
        return _thresholds->createThreshold(client, tuple, handle);
    }
    Threshold* thresholdOf(uint64_t handle)
    {
        MgmtThreshold found;
        // This always asks as client _a, because getThreshold answers for thresholds of any owner.
        // It yields nullptr once the threshold has gone.
        return _thresholds->getThreshold(*_a, handle, found) == 0 ? found.threshold : nullptr;
    }
    // Closes one report of a host monitor of period 1 with octets_in = value.
    void report(uint64_t monitorHandle, quint64 value, bool lossOfConfidence = false)
    {
        // The monitor handle is always looked up among _a's monitors, so report() serves only
        // monitors created by _a.
        Monitor* m = find(*_a, monitorHandle);
        ASSERT_NE(m, nullptr);
        // The first half-period carries the value, for example [t0, t0+500] with octets_in =
        // value.
        m->tick({hostSample(_at, _at + 500, value)});
        _at += 500;
        // The zero sample closes the report. Without loss of confidence it starts exactly where
        // the last one ended, for example [t0+500, t0+1000]. With loss of confidence it starts at
        // t0+501, leaving a one-unit gap.
        m->tick({hostSample(lossOfConfidence ? _at + 1 : _at, _at + 500, 0)});
        _at += 500;
    }
    quint64 _at = t0;
};

TEST_F(MonitoringServices, MonitorOwnersAndLimits)
{
    const uint64_t mine = flow(*_a, session(*_a), 5000, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1);
    const uint64_t theirs = flow(*_b, session(*_b), 6000, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1);
    // Preset to a nonzero value, so the check below shows that a refusal resets the handle to 0.
    uint64_t handle = 1;
    EXPECT_EQ(monitor(*_a, theirs, 0, 5, handle), KIV_ERR_PERMISSION_DENIED);
    EXPECT_EQ(handle, 0u);
    // Neither handle was ever issued, so both are refused as invalid rather than as another
    // client's.
    EXPECT_EQ(monitor(*_a, 0x0200000000000099ull, 0, 5, handle), KIV_ERR_INVALID_HANDLE);
    EXPECT_EQ(monitor(*_a, 0x0300000000000099ull, 0, 5, handle), KIV_ERR_INVALID_HANDLE) << "a handle of another type";
    // A host monitor takes any flow handle.
    for (uint64_t anyFlow : {uint64_t(0), theirs, uint64_t(0xFFFFFFFFFFFFFFFFull)}) {
        // Extra flag bits beside hostFlag are accepted. Whatever flow handle is passed, the
        // monitor reports flow 0 afterwards.
        ASSERT_EQ(monitor(*_a, anyFlow, Monitor::hostFlag | 0xFFFFFFFCu, 5, handle), 0);
        uint64_t flowOfIt = 7;
        EXPECT_EQ(_monitoring->getFlow(*_a, handle, flowOfIt), 0);
        EXPECT_EQ(flowOfIt, 0u);
    }

    XdrRecord<kiv_vm_handle_list_t> list;
    // A flow without monitors answers with an empty list rather than an error.
    ASSERT_EQ(_monitoring->getMonitors(*_a, mine, list.value), 0);
    EXPECT_EQ(list.value.num_handles, 0u);
    uint64_t m1 = 0;
    uint64_t m2 = 0;
    ASSERT_EQ(monitor(*_a, mine, 0, 5, m1), 0);
    ASSERT_EQ(monitor(*_a, mine, 0, 10, m2), 0);
    XdrRecord<kiv_vm_handle_list_t> two;
    ASSERT_EQ(_monitoring->getMonitors(*_a, mine, two.value), 0);
    ASSERT_EQ(two.value.num_handles, 2u);
    // The list comes back in creation order.
    EXPECT_EQ(two.value.handles[0], m1);
    EXPECT_EQ(two.value.handles[1], m2);
    XdrRecord<kiv_vm_handle_list_t> none;
    EXPECT_EQ(_monitoring->getMonitors(*_a, theirs, none.value), KIV_ERR_PERMISSION_DENIED);
    uint64_t flowOfIt = 0;
    EXPECT_EQ(_monitoring->getFlow(*_a, m1, flowOfIt), 0);
    EXPECT_EQ(flowOfIt, mine);
    EXPECT_EQ(_monitoring->getFlow(*_b, m1, flowOfIt), KIV_ERR_PERMISSION_DENIED);
    EXPECT_EQ(_monitoring->destroyMonitor(*_b, m1), KIV_ERR_PERMISSION_DENIED);
    kiv_vm_getstats_tuple_t get{m1, 0};
    XdrRecord<kiv_vm_statistics> stats;
    // The owner gets INVALID_PARAMETER while the other client gets PERMISSION_DENIED.
    EXPECT_EQ(_monitoring->getStats(*_a, get, stats.value), KIV_ERR_INVALID_PARAMETER) << "not held: -3, not -5";
    EXPECT_EQ(_monitoring->getStats(*_b, get, stats.value), KIV_ERR_PERMISSION_DENIED);

    // 200 monitors per client, whatever their kind; the other client is not affected.
    while (HandleManager<Monitor>::of(*_a).size() < 200)
        ASSERT_EQ(monitor(*_a, 0, Monitor::hostFlag, 1, handle), 0);
    // The 200 limit counts host and flow monitors together, so both kinds are refused. Client _b
    // keeps a count of its own.
    EXPECT_EQ(monitor(*_a, 0, Monitor::hostFlag, 1, handle), KIV_ERR_NO_RESOURCES);
    EXPECT_EQ(monitor(*_a, mine, 0, 1, handle), KIV_ERR_NO_RESOURCES);
    EXPECT_EQ(monitor(*_b, 0, Monitor::hostFlag, 1, handle), 0);
}

TEST_F(MonitoringServices, AFlowsMonitorsFitOneListAnswer)
{
    // A client limit above what one list answer carries: the flow's own list bounds it.
    QTemporaryDir dir;
    // The file raises the client limit to 2000, so the per-flow cap of one list answer
    // (CppXdr::MAX_ARRAY) is the one that binds.
    const QString ini = dir.filePath(QStringLiteral("kiv.ini"));
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[VM]\nclientlimits.max_monitors = 2000\n");
    file.close();
    ASSERT_EQ(DynConf::init(ini, LoggerRepository::getLogger("server.services")), 0);
    // A scope guard: the deleter calls DynConf::shutdown on every exit, including a failed ASSERT.
    // &dir only serves as a non-null pointer, so the deleter runs.
    const std::unique_ptr<void, void (*)(void*)> configuration(&dir, [](void*) { DynConf::shutdown(); });
    const uint64_t mine = flow(*_a, session(*_a), 5000, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1);
    uint64_t handle = 0;
    for (uint32_t i = 0; i < CppXdr::MAX_ARRAY; ++i)
        ASSERT_EQ(monitor(*_a, mine, 0, 5, handle), 0) << i;
    LogCapture log;
    EXPECT_EQ(monitor(*_a, mine, 0, 5, handle), KIV_ERR_NO_RESOURCES);
    // The log names the cap as 1024, the number of monitors the loop above created.
    EXPECT_TRUE(log.contains("Reached the limit of 1024 monitors on one flow"));
    // Host monitors are not counted on the flow, and the client total is still under 2000.
    EXPECT_EQ(monitor(*_a, 0, Monitor::hostFlag, 1, handle), 0) << "host monitors are not on the flow";
    XdrRecord<kiv_vm_handle_list_t> list;
    ASSERT_EQ(_monitoring->getMonitors(*_a, mine, list.value), 0);
    EXPECT_EQ(list.value.num_handles, size_t(CppXdr::MAX_ARRAY));
    // The answer at the cap still encodes.
    EXPECT_FALSE(encodeXdr(list.value).isEmpty()) << "the answer encodes";
}

TEST_F(MonitoringServices, AFlowsDeletionEndsItsMonitorsAndTheirThresholdsSilently)
{
    const uint64_t s = session(*_a);
    const uint64_t f = flow(*_a, s, 5000, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1);
    uint64_t m1 = 0;
    uint64_t m2 = 0;
    ASSERT_EQ(monitor(*_a, f, 0, 1, m1), 0);
    ASSERT_EQ(monitor(*_a, f, 0, 1, m2), 0);
    uint64_t t = 0;
    // Single edge at 10 (second value 9). The sample of 50 below is above it, so the report
    // triggers it.
    ASSERT_EQ(threshold(*_a, m1, "host/octets_in", KIV_THRESHOLD_TYPE_SINGLE_EDGE, 10, 9, t), 0);
    find(*_a, m1)->tick({hostSample(t0, t0 + 1000, 50)});
    // An empty tick closes the report that the previous tick opened.
    find(*_a, m1)->tick({});
    ASSERT_TRUE(thresholdOf(t)->isTriggered());
    LogCapture log;
    // Destroying the flow takes both monitors with it, and the threshold too.
    ASSERT_EQ(_sessions->sessionFlowDestroy(*_a, f), 0);
    EXPECT_EQ(_monitoring->destroyMonitor(*_a, m1), KIV_ERR_INVALID_HANDLE);
    EXPECT_EQ(_monitoring->destroyMonitor(*_a, m2), KIV_ERR_INVALID_HANDLE);
    EXPECT_EQ(thresholdOf(t), nullptr);
    EXPECT_FALSE(log.contains("cleared")) << "no cleared event for a threshold that goes with its monitor";
    // The sources hold no filter for the destroyed flow afterwards.
    EXPECT_EQ(_monitoring->sources().filterCount(), 0u);
}

TEST_F(MonitoringServices, PushedStatisticsReachOnlyTheirOwnersSource)
{
    const uint64_t s = session(*_a);
    const uint64_t f = flow(*_a, s, 5000, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1);
    XdrRecord<kiv_vm_statistics> pushed;
    pushed.value.stats_type = KIV_VM_STATS_TYPE_HOST;
    pushed.value.flow = f;
    LogCapture log;
    // Pushing to an owned flow without monitors still succeeds; it is only logged.
    EXPECT_EQ(_monitoring->setStats(*_a, pushed.value), 0);
    EXPECT_TRUE(log.contains("MonitoringService::setStats: No monitor is listening to these stats."));
    uint64_t m = 0;
    ASSERT_EQ(monitor(*_a, f, 0, 1, m), 0);
    EXPECT_EQ(_monitoring->setStats(*_a, pushed.value), 0);
    // An unknown flow handle is refused as invalid.
    pushed.value.flow = 0x0200000000000099ull;
    EXPECT_EQ(_monitoring->setStats(*_a, pushed.value), KIV_ERR_INVALID_HANDLE);
    // A flow of _b pushed by _a is refused for ownership.
    pushed.value.flow = flow(*_b, session(*_b), 6000, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1);
    EXPECT_EQ(_monitoring->setStats(*_a, pushed.value), KIV_ERR_PERMISSION_DENIED);

    // A viewer of the 5-tuple does not feed its monitors.
    const uint64_t view = flow(*_b, session(*_b), 5000, KIV_IP_PROTOCOL_UDP, KIV_FLOW_NONE, 0, false);
    // _b's view flow shares the 5-tuple of _a's flow on port 5000. The push is accepted but logged
    // as dropped.
    pushed.value.flow = view;
    EXPECT_EQ(_monitoring->setStats(*_b, pushed.value), 0);
    EXPECT_TRUE(log.contains("pushed through view flow 0x" + handleText(view).toStdString() + " are dropped"));
}

TEST_F(MonitoringServices, ThresholdsBelongToTheMonitorsOwner)
{
    uint64_t m = 0;
    uint64_t other = 0;
    ASSERT_EQ(monitor(*_a, 0, Monitor::hostFlag, 1, m), 0);
    ASSERT_EQ(monitor(*_a, 0, Monitor::hostFlag, 1, other), 0);
    uint64_t t = 5;
    // Preset to 5, so the check below shows that a refusal zeroes the handle.
    EXPECT_EQ(threshold(*_b, m, "host/octets_in", KIV_THRESHOLD_TYPE_RANGE, 1, 2, t), KIV_ERR_PERMISSION_DENIED);
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(threshold(*_a, 0x0300000000000099ull, "host/octets_in", KIV_THRESHOLD_TYPE_RANGE, 1, 2, t),
              KIV_ERR_INVALID_HANDLE);
    // The variable belongs to another statistics type and does not apply to a host monitor.
    EXPECT_EQ(threshold(*_a, m, "flow_tcp/tcp/rtt_average_ms", KIV_THRESHOLD_TYPE_RANGE, 1, 2, t),
              KIV_ERR_INVALID_PARAMETER);
    // For a range, a first value above the second is refused.
    EXPECT_EQ(threshold(*_a, m, "host/octets_in", KIV_THRESHOLD_TYPE_RANGE, 2, 1, t), KIV_ERR_INVALID_PARAMETER);
    // Type 7 is not one of the threshold types used in these tests.
    EXPECT_EQ(threshold(*_a, m, "host/octets_in", 7, 1, 2, t), KIV_ERR_INVALID_PARAMETER);

    uint64_t first = 0;
    ASSERT_EQ(threshold(*_a, m, "host/octets_in", KIV_THRESHOLD_TYPE_RANGE, 1, 2, first), 0);
    EXPECT_EQ(getHandleType(first), HandleTypeThreshold);
    // An identical threshold on the same monitor is refused as PERMISSION_DENIED.
    EXPECT_EQ(threshold(*_a, m, "host/octets_in", KIV_THRESHOLD_TYPE_RANGE, 1, 2, t), KIV_ERR_PERMISSION_DENIED)
        << "a duplicate";
    // 100 per client and monitor: the 101st is refused; another monitor has its own count.
    for (uint64_t i = 1; i < 100; ++i)
        ASSERT_EQ(threshold(*_a, m, "host/octets_in", KIV_THRESHOLD_TYPE_RANGE, 10 * i, 10 * i + 1, t), 0) << i;
    // After the first threshold and the 99 from the loop, m holds 100, so a 101st is refused even
    // on another variable.
    EXPECT_EQ(threshold(*_a, m, "host/octets_out", KIV_THRESHOLD_TYPE_RANGE, 1, 2, t), KIV_ERR_NO_RESOURCES);
    EXPECT_EQ(threshold(*_a, other, "host/octets_out", KIV_THRESHOLD_TYPE_RANGE, 1, 2, t), 0);

    MgmtThresholds all;
    ASSERT_EQ(_thresholds->getThresholds(*_b, all), 0);
    // getThresholds answers any client with every threshold: the 100 on m plus the one on `other`.
    EXPECT_EQ(all.thresholds.size(), 101);
    // `other` has the higher handle, so its threshold comes last. Within m the most recent
    // threshold comes first, so `first` is not at the front.
    EXPECT_EQ(all.thresholds.last()->getHandle(), t) << "monitor handles ascending";
    EXPECT_EQ(all.thresholds.first()->getMonitorHandle(), m);
    EXPECT_NE(all.thresholds.first()->getHandle(), first) << "the most recent first within a monitor";
    MgmtThreshold one;
    EXPECT_EQ(_thresholds->getThreshold(*_b, first, one), 0) << "of any owner";
    EXPECT_EQ(_thresholds->getThreshold(*_b, 0x0600000000000099ull, one), KIV_ERR_INVALID_HANDLE);
    // A destroy attempt by a client that does not own the threshold gets INVALID_HANDLE, not
    // PERMISSION_DENIED.
    EXPECT_EQ(_thresholds->destroyThreshold(*_b, first), KIV_ERR_INVALID_HANDLE) << "another client's: -5";
    EXPECT_EQ(_thresholds->destroyThreshold(*_a, first), 0);
    EXPECT_EQ(_thresholds->destroyThreshold(*_a, first), KIV_ERR_INVALID_HANDLE);
    VmReportInfo noMonitor;
    // A report info that names no monitor is refused.
    EXPECT_EQ(_thresholds->onReportReady(*_a, noMonitor), KIV_ERR_INVALID_PARAMETER);
}

TEST_F(MonitoringServices, ReportsTriggerAndClearButFlaggedOnesChangeNothing)
{
    uint64_t m = 0;
    ASSERT_EQ(monitor(*_a, 0, Monitor::hostFlag, 1, m), 0);
    uint64_t t = 0;
    // Hysteresis that triggers at 100 and clears at 50. The value 150 triggers it, the flagged 10
    // is skipped, and the clean 10 clears it.
    ASSERT_EQ(threshold(*_a, m, "host/octets_in", KIV_THRESHOLD_TYPE_HYSTERESIS, 100, 50, t), 0);
    report(m, 150);
    EXPECT_TRUE(thresholdOf(t)->isTriggered());
    report(m, 10, true);
    EXPECT_TRUE(thresholdOf(t)->isTriggered()) << "a report that lost confidence is not checked";
    LogCapture log;
    report(m, 10);
    EXPECT_FALSE(thresholdOf(t)->isTriggered());
    EXPECT_TRUE(log.contains("Threshold 0x" + handleText(t).toStdString() + " cleared for variable host/octets_in with value 10"));
}

// A client killed while its monitor's report is delivered (the collection timer's work): the
// client goes on a later turn, never inside the delivery; its monitors and their thresholds stop
// before its subscriptions and flows go, and nothing of theirs runs afterwards.
TEST_F(MonitoringServices, AClientKilledWhileItsReportIsDeliveredGoesOnALaterTurn)
{
    // Loopback clients connect through the real dispatcher, so the client has a connection to kill
    // and subscriptions to lose.
    kivtest::LoopbackClients clients(_clientManager->getClientDispatcher());
    ClientSessionInfo* killed = clients.connect();
    ASSERT_NE(killed, nullptr);
    const uint32_t id = killed->getId();
    ASSERT_EQ(kivtest::LoopbackClients::subscribe(_clientManager->getClientDispatcher(), *killed,
                                                  {KIV_EVENT_VM_REPORT_READY, KIV_EVENT_THRESHOLD_ALL, KIV_EVENT_NGHBR_ALL}),
              0);
    const uint64_t f = flow(*killed, session(*killed), 5000, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1);
    uint64_t m = 0;
    ASSERT_EQ(monitor(*killed, f, 0, 1, m), 0);
    uint64_t t = 0;
    ASSERT_EQ(threshold(*killed, m, "host/octets_in", KIV_THRESHOLD_TYPE_SINGLE_EDGE, 10, 9, t), 0);
    Monitor* monitor = find(*killed, m);
    ASSERT_NE(monitor, nullptr);
    int reports = 0;
    QObject::connect(monitor, &Monitor::reportReady, [&reports](const Monitor&, const kiv_vm_report_info_t&) { ++reports; });
    bool stoppedFirst = false;
    // When a monitor is deleted, this checks that its owner is still registered and still holds
    // subscriptions and flows. That proves monitors stop before those go.
    QObject::connect(monitor, &Monitor::monitorDeleting, [&stoppedFirst, id](kiv_vm_handle_t) {
        ClientSessionInfo* owner = ClientSessionInfo::getClientSessionInfo(id);
        stoppedFirst = owner && owner->hasData(EndPointSubscriptions::clientDataKey) && HandleManager<Flow>::find(*owner);
    });

    // The kill is requested before the ticks, so the report is delivered while the kill is
    // pending.
    clients.reset(*killed);
    // The first tick files the sample, and the empty tick after it closes the report and delivers
    // it.
    monitor->tick({hostSample(t0, t0 + 1000, 50)});
    monitor->tick({});
    EXPECT_EQ(reports, 1);
    ASSERT_NE(thresholdOf(t), nullptr);
    EXPECT_TRUE(thresholdOf(t)->isTriggered()) << "the thresholds still look at the delivered report";
    // The client is still registered after the delivery.
    EXPECT_NE(ClientSessionInfo::getClientSessionInfo(id), nullptr) << "the client goes on a later turn";

    // Waits until the client's removal has run on a later turn.
    ASSERT_TRUE(kivtest::LoopbackClients::waitGone(id));
    EXPECT_TRUE(stoppedFirst);
    EXPECT_EQ(thresholdOf(t), nullptr);
    EXPECT_EQ(_monitoring->sources().filterCount(), 0u);
    // A collection cycle after the removal produces no further report.
    _monitoring->sources().runCycle();
    EXPECT_EQ(reports, 1);
}

} // namespace
