// Monitors and thresholds end to end: this process is a client through kivclient4 against a
// real kivd, a second client speaks the wire directly. Owner checks, limits, report-ready and
// threshold events for the owner only, and what a disconnect leaves behind.
#include "KivdProcess.h"
#include "kiv.h"
#include "TestAddresses.h"

#include "xdr/Tuple.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QMutex>
#include <QThread>

#include <vector>

namespace {

using FlowCreate = kiv::Tuple<uint64_t, kiv_netaddr_t, kiv_netaddr_t, kiv_ip_protocol, kiv_flow_attr_t, bool>;

// Same cast as elsewhere: no copy, valid only while the text lives.
const unsigned char* u(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// Shared between the push handlers, which run outside the test's own flow, and the test body, so
// every access takes the mutex. It is global because the handlers are captureless lambdas that
// cannot reach the fixture.
struct Seen {
    QMutex mutex;
    std::vector<kiv_vm_report_info_t> reports;
    std::vector<std::pair<uint32_t, uint64_t>> thresholds; // event, threshold handle
    size_t reportCount()
    {
        QMutexLocker lock(&mutex);
        return reports.size();
    }
    size_t thresholdCount()
    {
        QMutexLocker lock(&mutex);
        return thresholds.size();
    }
} seen;

// Polls done() every 20 ms and returns false once more than ms milliseconds have passed. Since
// done() is checked before the clock, a condition that is already true returns true at once, even
// with ms 0.
template <class Done>
bool waitFor(Done done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// Makes a raw call from the wire client and checks its status. Only when success is expected is a
// 64-bit handle decoded from the reply; otherwise 0 is returned.
uint64_t handleFrom(e2e::ClientEndpoint& client, uint16_t id, const QByteArray& in, int expected = 0)
{
    QByteArray out;
    // std::hex makes a failure message show the call id in hex.
    EXPECT_EQ(client.call(id, in, &out), expected) << std::hex << id;
    uint64_t handle = 0;
    if (expected == 0) {
        EXPECT_TRUE(e2e::decode(out, handle));
    }
    return handle;
}

class MonitoringAgainstKivd : public ::testing::Test {
protected:
    // seen is global, so it is emptied first or one test's events would count in the next. The
    // daemon config allows 4 monitors per client and 2 thresholds, which the limit checks below
    // rely on.
    void SetUp() override
    {
        {
            QMutexLocker lock(&seen.mutex);
            seen.reports.clear();
            seen.thresholds.clear();
        }
        ASSERT_TRUE(_kivd.startServing("[VM]\nclientlimits.max_monitors=4\n[Thresholds]\nclientlimits.max_thresholds=2\n"))
            << _kivd.output().toStdString();
        qputenv("KIV_IPC_PORT", QByteArray::number(_kivd.port()));
        qputenv("KIV_IPC_CONN_TRIES", "3");
        kiv_client_attr_t attr{};
        ASSERT_EQ(kiv_init2(u("monitoring"), u("1.0"), &attr), 0) << _kivd.output().toStdString();
        kiv_event_attr_t* events = nullptr;
        ASSERT_EQ(kiv_event_attr_create(&events), 0);
        // Push mode calls the handlers without the test polling, which is why Seen is locked.
        kiv_event_attr_dispatch_mode_set(events, KIV_EVENT_DISPATCH_MODE_PUSH);
        kiv_event_attr_vm_report_handler_set(events, [](kiv_event, const kiv_vm_report_info_t* report, kiv_event_ctx) {
            QMutexLocker lock(&seen.mutex);
            // The report is copied by value into the vector.
            seen.reports.push_back(*report);
        });
        kiv_event_attr_threshold_handler_set(
            events, [](kiv_event event, kiv_handle_t threshold, const kiv_threshold_data_t*, kiv_event_ctx) {
                QMutexLocker lock(&seen.mutex);
                seen.thresholds.emplace_back(uint32_t(event), threshold);
            });
        ASSERT_EQ(kiv_event_enable(events), 0);
        // Only the attribute object is freed here; the tests still expect events after this point.
        kiv_event_attr_free(events);
        _other = e2e::connectTo(_kivd.port());
        // The other client listens for every report and threshold event.
        ASSERT_EQ(_other->call(0xFD01, e2e::subscription(7, KIV_EVENT_VM_REPORT_READY)), 0);
        ASSERT_EQ(_other->call(0xFD01, e2e::subscription(8, KIV_EVENT_THRESHOLD_ALL)), 0);
    }
    void TearDown() override
    {
        if (_other)
            _other->call(0xFD02, QByteArray()); // no event on its way while it goes
        // The wire connection is closed before kiv_exit.
        _other.reset();
        EXPECT_EQ(kiv_exit(), 0);
        // Unset so each SetUp sets the port of its own fresh daemon.
        qunsetenv("KIV_IPC_PORT");
        qunsetenv("KIV_IPC_CONN_TRIES");
    }
    // Builds a single-edge threshold attribute; the caller frees it with kiv_threshold_attr_free.
    kiv_threshold_attr_t* edge(const char* variable, uint64_t value, kiv_threshold_direction direction)
    {
        kiv_threshold_attr_t* attr = nullptr;
        EXPECT_EQ(kiv_threshold_attr_create(variable, &attr), 0);
        EXPECT_EQ(kiv_threshold_set_edge(attr, value, direction), 0);
        return attr;
    }

    e2e::Daemon _kivd;
    std::unique_ptr<e2e::ClientEndpoint> _other;
};

TEST_F(MonitoringAgainstKivd, OwnersLimitsAndRefusals)
{
    // The other client's flow.
    kiv_session_attr_t noAttr{};
    // The wire client makes its own session and flow, so this process holds a flow handle it does
    // not own.
    const uint64_t theirSession = handleFrom(*_other, 0x0401, e2e::encode(noAttr));
    const kiv_netaddr_t local = testaddr::v4("10.3.3.1", 5004), remote = testaddr::v4("10.3.3.2", 5006);
    const uint64_t theirFlow = handleFrom(
        *_other, 0x0406, e2e::encode(FlowCreate(theirSession, local, remote, KIV_IP_PROTOCOL_UDP, kiv_flow_attr_t{}, true)));

    kiv_vm_handle_t monitor = 99;
    // A flow-bound monitor on another client's flow is denied; a handle never issued is invalid
    // instead.
    EXPECT_EQ(kiv_vm_create_monitor(theirFlow, 0, 5, &monitor), KIV_ERR_PERMISSION_DENIED);
    EXPECT_EQ(kiv_vm_create_monitor(0x0200000000000123ull, 0, 5, &monitor), KIV_ERR_INVALID_HANDLE);
    // My own flows: their acquisition types have no source yet in this daemon.
    kiv_handle_t session = 0;
    ASSERT_EQ(kiv_session_create(&session), 0);
    kiv_handle_t flow = 0;
    const kiv_netaddr_t mine = testaddr::v4("10.3.3.1", 6004), peer = testaddr::v4("10.3.3.2", 6006);
    ASSERT_EQ(kiv_flow_create(session, &mine, &peer, KIV_IP_PROTOCOL_TCP, &flow), 0);
    // Refused with invalid parameter, as the comment above explains.
    EXPECT_EQ(kiv_vm_create_monitor(flow, 0, 5, &monitor), KIV_ERR_INVALID_PARAMETER);
    kiv_vm_handle_list_t* list = nullptr;
    ASSERT_EQ(kiv_vm_get_monitors(flow, &list), 0);
    EXPECT_EQ(list->num_handles, 0u);
    kiv_vm_handle_list_free(list);
    list = nullptr;
    EXPECT_EQ(kiv_vm_get_monitors(theirFlow, &list), KIV_ERR_PERMISSION_DENIED);
    kiv_vm_handle_list_free(list);

    // Host monitors take any flow handle, up to the limit of 4 per client.
    std::vector<kiv_vm_handle_t> hosts;
    // Four host monitors on flow handles 0, the other client's flow, this client's flow and all
    // ones. Each is accepted, and get_flow reports 0 for every one of them.
    for (uint64_t anyFlow : {uint64_t(0), theirFlow, uint64_t(flow), uint64_t(~0ull)}) {
        ASSERT_EQ(kiv_vm_create_monitor(anyFlow, 1, 1, &monitor), 0);
        hosts.push_back(monitor);
        // Preset to a non-zero value, so that reading 0 proves get_flow wrote it.
        kiv_handle_t of = 5;
        EXPECT_EQ(kiv_vm_get_flow(monitor, &of), 0);
        EXPECT_EQ(of, 0u);
    }
    // The fifth monitor passes the limit of 4 per client.
    EXPECT_EQ(kiv_vm_create_monitor(0, 1, 1, &monitor), KIV_ERR_NO_RESOURCES);
    kiv_vm_creation_tuple_t tuple{0, 1, 1};
    EXPECT_NE(handleFrom(*_other, 0x0501, e2e::encode(tuple)), 0u) << "the other client has its own count";

    kiv_vm_statistics_t* stats = nullptr;
    // No report with sequence number 1000 is held for this monitor.
    EXPECT_EQ(kiv_vm_get_stats(hosts[0], 1000, &stats), KIV_ERR_INVALID_PARAMETER) << "not held: -3";
    kiv_vm_statistics_free(stats);
    EXPECT_EQ(kiv_vm_destroy_monitor(0x0300000000000123ull), KIV_ERR_INVALID_HANDLE);

    // Thresholds: the monitor's owner only, no duplicates, two per monitor here.
    kiv_threshold_attr_t* a = edge("host/octets_in", 1000, KIV_THRESHOLD_DIRECTION_RISING);
    kiv_threshold_attr_t* b = edge("host/octets_out", 1000, KIV_THRESHOLD_DIRECTION_RISING);
    kiv_threshold_attr_t* c = edge("host/tcp_segs_in", 1000, KIV_THRESHOLD_DIRECTION_FALLING);
    // A flow TCP variable on a host monitor is refused as an invalid parameter.
    kiv_threshold_attr_t* wrong = edge("flow_tcp/tcp/segs_in", 1000, KIV_THRESHOLD_DIRECTION_RISING);
    kiv_handle_t threshold = 0;
    EXPECT_EQ(kiv_threshold_create(hosts[0], wrong, &threshold), KIV_ERR_INVALID_PARAMETER);
    ASSERT_EQ(kiv_threshold_create(hosts[0], a, &threshold), 0);
    // The same attribute on the same monitor again is denied as a duplicate.
    EXPECT_EQ(kiv_threshold_create(hosts[0], a, &threshold), KIV_ERR_PERMISSION_DENIED) << "a duplicate";
    ASSERT_EQ(kiv_threshold_create(hosts[0], b, &threshold), 0);
    // hosts[0] already holds its two thresholds. The next create on hosts[1] succeeds, which shows
    // the count is kept per monitor.
    EXPECT_EQ(kiv_threshold_create(hosts[0], c, &threshold), KIV_ERR_NO_RESOURCES);
    EXPECT_EQ(kiv_threshold_create(hosts[1], c, &threshold), 0);
    EXPECT_EQ(kiv_threshold_create(0x0300000000000123ull, c, &threshold), KIV_ERR_INVALID_HANDLE);
    // threshold now holds hosts[1]'s threshold. The other client gets invalid handle rather than
    // permission denied for it.
    EXPECT_EQ(_other->call(0x0B02, e2e::encode(uint64_t(threshold))), KIV_ERR_INVALID_HANDLE) << "not theirs";
    EXPECT_EQ(kiv_threshold_destroy(threshold), 0);
    // Destroying it a second time finds nothing.
    EXPECT_EQ(kiv_threshold_destroy(threshold), KIV_ERR_INVALID_HANDLE);
    for (kiv_threshold_attr_t* attr : {a, b, c, wrong})
        kiv_threshold_attr_free(attr);

    // The daemon's own functions are not served to connections.
    for (uint16_t id : {0x0B03, 0x0B04, 0x0B05})
        EXPECT_EQ(_other->call(id, e2e::encode(uint64_t(1))), KIV_ERR_PERMISSION_DENIED) << std::hex << id;
    // An owner's destroy of its own host monitor succeeds; the other monitors are left for
    // teardown.
    EXPECT_EQ(kiv_vm_destroy_monitor(hosts[3]), 0);
}

TEST_F(MonitoringAgainstKivd, EventsGoToTheOwnerOnlyAndADisconnectEndsItAllSilently)
{
    kiv_vm_handle_t monitor = 0;
    ASSERT_EQ(kiv_vm_create_monitor(0, 1, 1, &monitor), 0);
    // This process holds at least two established TCP connections with kivd.
    kiv_threshold_attr_t* attr = edge("host/tcp_curr_estab", 1, KIV_THRESHOLD_DIRECTION_RISING);
    kiv_handle_t threshold = 0;
    ASSERT_EQ(kiv_threshold_create(monitor, attr, &threshold), 0);
    kiv_threshold_attr_free(attr);
    // Needs two reports so consecutive sequence numbers can be compared, plus at least one
    // threshold event; waits up to 8 s.
    ASSERT_TRUE(waitFor([] { return seen.reportCount() >= 2 && seen.thresholdCount() >= 1; }, 8000))
        << _kivd.output().toStdString();
    {
        QMutexLocker lock(&seen.mutex);
        EXPECT_EQ(seen.reports[0].monitor_handle, monitor);
        // Consecutive reports carry consecutive sequence numbers.
        EXPECT_EQ(seen.reports[1].seq_number, seen.reports[0].seq_number + 1);
        EXPECT_EQ(seen.thresholds[0], std::make_pair(uint32_t(KIV_EVENT_THRESHOLD_TRIGGERED), uint64_t(threshold)));
    }
    kiv_vm_statistics_t* stats = nullptr;
    // The report is fetched by the sequence number the first event carried.
    ASSERT_EQ(kiv_vm_get_stats(monitor, seen.reports[0].seq_number, &stats), 0);
    EXPECT_EQ(stats->stats_type, KIV_VM_STATS_TYPE_HOST);
    EXPECT_EQ(stats->u.host.mask, 0x7Fu);
    EXPECT_GE(stats->u.host.tcp_curr_estab, 2u);
    EXPECT_NEAR(double(stats->interval_end - stats->interval_start), 1000.0, 150.0) << "two cycles of 500 ms";
    kiv_vm_statistics_free(stats);
    e2e::ClientEndpoint::Event event;
    // This client's reports and thresholds never reach the other client's subscriptions during the
    // 300 ms window.
    EXPECT_FALSE(_other->waitForEvent(event, 300)) << "another client's subscriptions get nothing";

    // The other client's own monitor and threshold go with its connection, without a cleared event.
    kiv_vm_creation_tuple_t tuple{0, 1, 1};
    const uint64_t theirs = handleFrom(*_other, 0x0501, e2e::encode(tuple));
    kiv_thresh_creation_tuple_t create{theirs, {const_cast<char*>("host/tcp_curr_estab"), 1, 0, KIV_THRESHOLD_TYPE_SINGLE_EDGE}};
    const uint64_t theirThreshold = handleFrom(*_other, 0x0B01, e2e::encode(create));
    // The wire client does get events for its own monitor.
    ASSERT_TRUE(_other->waitForEvent(event, 5000)) << "their own report event";
    // No event may be on its way while the wire client goes.
    ASSERT_EQ(_other->call(0xFD02, QByteArray()), 0);
    _other.reset();
    // The log line that would announce a cleared event for the other client's threshold, with the
    // handle in hex.
    const QByteArray cleared = "Threshold 0x" + QByteArray::number(qulonglong(theirThreshold), 16) + " cleared";
    ASSERT_TRUE(_kivd.waitForOutput("Emitting monitorDeleting signal", 5000));
    // Allows time for any later cleared message to appear after the deletion log line.
    QThread::msleep(1200);
    // Waiting for text that never appears just collects the daemon's output for 100 ms before at()
    // searches it.
    _kivd.waitForOutput("never printed", 100);
    // at() returns -1 when the text is absent, so no cleared line was logged.
    EXPECT_EQ(_kivd.at(cleared), -1);
    // The monitor was removed along with its disconnected owner.
    EXPECT_EQ(kiv_vm_destroy_monitor(theirs), KIV_ERR_INVALID_HANDLE) << "gone with its owner";
}

TEST_F(MonitoringAgainstKivd, PushedRtpStatisticsReachTheirMonitor)
{
    kiv_handle_t session = 0;
    ASSERT_EQ(kiv_session_create(&session), 0);
    kiv_flow_attr_t* attr = nullptr;
    ASSERT_EQ(kiv_flow_attr_create(&attr), 0);
    // The flow is created with the rtp cooked attribute set before its monitor is made.
    ASSERT_EQ(kiv_flow_set_attr_rtp_cooked(attr, 1), 0);
    const kiv_netaddr_t local = testaddr::v4("10.4.4.1", 5004), remote = testaddr::v4("10.4.4.2", 5006);
    kiv_handle_t flow = 0;
    ASSERT_EQ(kiv_flow_create_with_attr(session, &local, &remote, KIV_IP_PROTOCOL_UDP, attr, &flow), 0);
    kiv_flow_attr_free(attr);
    kiv_vm_handle_t monitor = 0;
    ASSERT_EQ(kiv_vm_create_monitor(flow, 0, 2, &monitor), 0);

    // Two records of one second close a report; the second SSRC lost more than it expected.
    kiv_vm_statistics_t* stats = nullptr;
    ASSERT_EQ(kiv_vm_statistics_create(KIV_VM_STATS_TYPE_FLOW_RTP, &stats), 0);
    ASSERT_EQ(kiv_vm_statistics_resize_rtp_ssrcs(stats, 2), 0);
    // Sets which flow the pushed statistics belong to.
    stats->flow = flow;
    const uint64_t now = uint64_t(QDateTime::currentMSecsSinceEpoch());
    // Two consecutive one-second intervals starting now, which together close one report.
    for (int i = 0; i < 2; ++i) {
        stats->interval_start = now + 1000u * i;
        stats->interval_end = now + 1000u * (i + 1);
        for (int s = 0; s < 2; ++s) {
            kiv_vm_stats_rtp_ssrc_t& entry = stats->u.flow_rtp.ssrcs[s];
            entry.ssrc = 100u + s;
            entry.rtp->mask = 1u << 4 | 1u << 8 | 1u << 5;
            entry.rtp->pkt_expected_count = 50;
            // Per SSRC, each record expects 50 packets. The first SSRC loses 12 per record, 24 of
            // 100 over the report; the second loses 80 per record, 160 of 100.
            entry.rtp->lost_pkt_count = s == 0 ? 12 : 80;
            entry.rtp->octets_count = 125000;
        }
        ASSERT_EQ(kiv_vm_set_stats(stats), 0);
    }
    kiv_vm_statistics_free(stats);
    ASSERT_TRUE(waitFor([] { return seen.reportCount() >= 1; }, 5000)) << _kivd.output().toStdString();
    kiv_vm_statistics_t* report = nullptr;
    ASSERT_EQ(kiv_vm_get_stats(monitor, 0, &report), 0);
    ASSERT_EQ(report->stats_type, KIV_VM_STATS_TYPE_FLOW_RTP);
    ASSERT_EQ(report->u.flow_rtp.num_ssrcs, 2u);
    EXPECT_EQ(report->u.flow_rtp.ssrcs[0].rtp->fraction_lost, 61u) << "24 of 100: (6144 + 50) / 100";
    // 160 lost of 100 expected would exceed the top of the 0–255 range, so the result is clamped
    // to 255.
    EXPECT_EQ(report->u.flow_rtp.ssrcs[1].rtp->fraction_lost, 255u) << "more lost than expected";
    // 2 × 125000 octets is 250000; 250000 × 8 is 2,000,000 bits over 2 s, which is 1000 kbit/s.
    EXPECT_EQ(report->u.flow_rtp.ssrcs[0].rtp->bit_rate_kbps, 1000u) << "250000 octets over 2 seconds";
    EXPECT_FALSE(report->loss_of_confidence);
    kiv_vm_statistics_free(report);
    EXPECT_EQ(kiv_flow_destroy(flow), 0);
    // Destroying the flow also took its monitor, so the explicit destroy finds no handle.
    EXPECT_EQ(kiv_vm_destroy_monitor(monitor), KIV_ERR_INVALID_HANDLE) << "gone with its flow";
}

} // namespace
