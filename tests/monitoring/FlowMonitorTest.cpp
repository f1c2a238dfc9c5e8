// IP and TCP flow monitors: the merge rules of the two parts and the values derived when a report
// closes or is read, as a table of samples and the report fields they must give.
#include "MonitoringFixture.h"

#include "monitoring/StatsMerge.h"

#include "LogCapture.h"

#include "xdr/VmStatistics.h"
#include "xdr/XdrRecord.h"

#include <functional>

using namespace kiv;
using namespace montest;

namespace {

// Start of the first sample. Each sample covers 500 ms, so the sample given at tick n spans t0 +
// 500n to t0 + 500(n + 1).
constexpr quint64 t0 = 1'700'000'000'000ull;

using Fill = std::function<void(kiv_vm_stats_ip&, kiv_vm_stats_tcp&)>;

// Builds one TCP flow sample that spans 500 ms from start. vm_statistics_ctor sets up the record
// with its IP and TCP parts, fill writes into both through the record's pointers, and adoptSample
// turns the record into the sample. A fill that sets no mask bits gives a sample whose values are
// left alone in the merge.
StatsSample tcpSample(quint64 start, const Fill& fill)
{
    kiv_vm_statistics record;
    vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_TCP, &record);
    record.interval_start = start;
    record.interval_end = start + 500;
    fill(*record.u.flow_tcp.ip, *record.u.flow_tcp.tcp);
    return adoptSample(record);
}

// One row of the table. The loop below runs 2 * period ticks of 500 ms and expects exactly one
// report. check then receives that report's IP and TCP parts.
struct Case {
    const char* name;
    quint32 period;
    std::vector<Fill> samples; // one a tick, then empty ticks up to the report
    std::function<void(const kiv_vm_stats_ip&, const kiv_vm_stats_tcp&)> check;
};

class FlowMonitors : public MonitoringFixture {
protected:
    void SetUp() override
    {
        MonitoringFixture::SetUp();
        setMonitorFactory(nullptr); // the daemon's own kinds
        _session = session(*_a);
    }
    // Opens a TCP flow on the next port, counting up from 7000, so each case has its own flow and
    // monitor. The result is null if the monitor was not created, which callers assert.
    Monitor* tcpMonitor(quint32 period)
    {
        const uint64_t f = flow(*_a, _session, _port++, KIV_IP_PROTOCOL_TCP, KIV_FLOW_TCP_RAW);
        uint64_t handle = 0;
        EXPECT_EQ(monitor(*_a, f, 0, period, handle), 0);
        return find(*_a, handle);
    }
    uint64_t _session = 0;
    uint16_t _port = 7000;
};

TEST_F(FlowMonitors, TcpReportsMergeAndDerive)
{
    // One tick's worth of 62 500 octets in, with only bit 6, the octets-in bit, set.
    const Fill octets = [](kiv_vm_stats_ip& ip, kiv_vm_stats_tcp&) {
        ip.mask = 1u << 6;
        ip.octets_in = 62500;
    };
    const std::vector<Case> cases = {
        {"10 s of 1 250 000 octets in: 1000 kbit/s", 10, std::vector<Fill>(20, octets),
         [](const kiv_vm_stats_ip& ip, const kiv_vm_stats_tcp&) {
             // 20 ticks of 62 500 octets sum to 1 250 000 octets. That is 10 000 000 bits over the
             // 10 s period, or 1 000 000 bit/s, which is reported as 1000 kbit/s and sets rate bit
             // 8.
             EXPECT_EQ(ip.octets_in, 1250000u);
             EXPECT_EQ(ip.bit_rate_kbps_in, 1000u);
             EXPECT_TRUE(ip.mask & (1u << 8));
             EXPECT_FALSE(ip.mask & (1u << 9)) << "no octets out, no rate out";
         }},
        {"RTT averages 10, 20 and 31 give 20", 2,
         {[](kiv_vm_stats_ip&, kiv_vm_stats_tcp& t) { t.mask = 1u << 12, t.rtt_average_ms = 10; },
          [](kiv_vm_stats_ip&, kiv_vm_stats_tcp& t) { t.mask = 1u << 12, t.rtt_average_ms = 20; },
          [](kiv_vm_stats_ip&, kiv_vm_stats_tcp& t) { t.mask = 1u << 12, t.rtt_average_ms = 31; }},
         [](const kiv_vm_stats_ip&, const kiv_vm_stats_tcp& t) { EXPECT_EQ(t.rtt_average_ms, 20u); }},
        {"RTT sum 1001 over 2 gives 501", 1,
         {[](kiv_vm_stats_ip&, kiv_vm_stats_tcp& t) { t.mask = 3u << 10, t.rtt_sum = 1001, t.rtt_count = 2; }},
         [](const kiv_vm_stats_ip&, const kiv_vm_stats_tcp& t) {
             // 1001 / 2 = 500.5 is expected as 501, and the earlier case gets 20 from (10 + 20 +
             // 31) / 3 = 20.33. The derived average also sets its own bit, 12.
             EXPECT_EQ(t.rtt_average_ms, 501u);
             EXPECT_TRUE(t.mask & (1u << 12));
         }},
        {"no minimum: 0 with its bit clear", 1, {octets},
         [](const kiv_vm_stats_ip& ip, const kiv_vm_stats_tcp& t) {
             // No sample carried a minimum, so each minimum stays 0 with its bit (13 for RTT, 4
             // for TTL in) clear. A 0 read there is therefore not a measured value.
             EXPECT_EQ(t.rtt_min_ms, 0u);
             EXPECT_FALSE(t.mask & (1u << 13));
             EXPECT_EQ(ip.ttl_min_in, 0u);
             EXPECT_FALSE(ip.mask & (1u << 4));
         }},
        {"DSCP bits 0, 10 and 46 count 3", 1,
         {[](kiv_vm_stats_ip& ip, kiv_vm_stats_tcp&) { ip.mask = 1u << 2, ip.dscp_mask_in = 1ull | 1ull << 10; },
          [](kiv_vm_stats_ip& ip, kiv_vm_stats_tcp&) { ip.mask = 1u << 2, ip.dscp_mask_in = 1ull << 46; }},
         [](const kiv_vm_stats_ip& ip, const kiv_vm_stats_tcp&) {
             // The DSCP masks of the samples are OR-ed together. Bits 0 and 10 from the first and
             // 46 from the second give three distinct code points, and the derived count sets bit
             // 1.
             EXPECT_EQ(ip.dscp_num_in, 3u);
             EXPECT_TRUE(ip.mask & (1u << 1));
         }},
        {"last, minimum, maximum, sum", 2,
         {[](kiv_vm_stats_ip& ip, kiv_vm_stats_tcp& t) {
              ip.mask = 0x3B, ip.dscp_in = 10, ip.ttl_in = 60, ip.ttl_min_in = 60, ip.ttl_max_in = 60;
              t.mask = 1u << 13 | 1u << 14 | 1u << 8 | 1u << 2, t.rtt_min_ms = 30, t.rtt_max_ms = 30,
              t.rtt_smoothed_ms = 30, t.segs_in = 5;
          },
          [](kiv_vm_stats_ip& ip, kiv_vm_stats_tcp& t) {
              ip.mask = 0x3B, ip.dscp_in = 46, ip.ttl_in = 50, ip.ttl_min_in = 50, ip.ttl_max_in = 50;
              t.mask = 1u << 13 | 1u << 14 | 1u << 8 | 1u << 2, t.rtt_min_ms = 40, t.rtt_max_ms = 40,
              t.rtt_smoothed_ms = 40, t.segs_in = 7;
          },
          [](kiv_vm_stats_ip& ip, kiv_vm_stats_tcp& t) {
              ip.mask = 0, ip.ttl_in = 1; // bits clear: left alone
              t.mask = 0, t.segs_in = 1000;
          }},
         [](const kiv_vm_stats_ip& ip, const kiv_vm_stats_tcp& t) {
             // Each field follows its own rule. dscp_in, ttl_in and rtt_smoothed_ms take the last
             // value set (46, 50, 40), the minimums take the smallest (50, 30) and the maximums
             // the largest (60, 40). segs_in is the sum 5 + 7 = 12, because the third sample's
             // 1000 has its bit clear.
             EXPECT_EQ(ip.dscp_in, 46u);
             EXPECT_EQ(ip.ttl_in, 50u);
             EXPECT_EQ(ip.ttl_min_in, 50u);
             EXPECT_EQ(ip.ttl_max_in, 60u);
             EXPECT_EQ(t.rtt_min_ms, 30u);
             EXPECT_EQ(t.rtt_max_ms, 40u);
             EXPECT_EQ(t.rtt_smoothed_ms, 40u);
             EXPECT_EQ(t.segs_in, 12u);
         }},
        {"huge octet counts saturate rather than wrap", 1,
         {[](kiv_vm_stats_ip& ip, kiv_vm_stats_tcp&) { ip.mask = 1u << 6, ip.octets_in = 1ull << 62; }},
         [](const kiv_vm_stats_ip& ip, const kiv_vm_stats_tcp&) {
             // 2^62 octets times 8 is 2^65 bits, which is beyond 64 bits. The bit count stops at
             // UINT64_MAX, and over the 1 s period that gives UINT64_MAX / 1000 kbit/s.
             EXPECT_EQ(ip.bit_rate_kbps_in, UINT64_MAX / 1000);
         }},
    };
    for (const Case& c : cases) {
        Monitor* m = tcpMonitor(c.period);
        ASSERT_NE(m, nullptr) << c.name;
        std::vector<quint32> reports;
        QObject::connect(m, &Monitor::reportReady,
                         [&](const Monitor&, const kiv_vm_report_info_t& info) { reports.push_back(info.seq_number); });
        // Tick i gets sample i while the list lasts and an empty sample list after that, so every
        // case runs its full 2 * period ticks.
        for (quint32 tick = 0; tick < 2 * c.period; ++tick)
            m->tick(tick < c.samples.size() ? StatsSamples{tcpSample(t0 + tick * 500, c.samples[tick])} : StatsSamples{});
        ASSERT_EQ(reports.size(), 1u) << c.name;
        XdrRecord<kiv_vm_statistics> report;
        // Index 0 is the first closed report, and the third test reads index 1 for the next one.
        // The report's type and flow must match the monitor, not any field the samples set.
        ASSERT_EQ(m->getStats(0, report.value), 0) << c.name;
        EXPECT_EQ(report.value.stats_type, KIV_VM_STATS_TYPE_FLOW_TCP);
        EXPECT_EQ(report.value.flow, m->getFlowHandle());
        EXPECT_FALSE(report.value.loss_of_confidence) << c.name;
        // Labels every failure inside check with the case name, because the EXPECTs in check carry
        // no message of their own.
        SCOPED_TRACE(c.name);
        c.check(*report.value.u.flow_tcp.ip, *report.value.u.flow_tcp.tcp);
    }
}

TEST_F(FlowMonitors, APeriodZeroReadAtTickOneHasNoIpValues)
{
    // Period 0, read after a single tick: the IP values would be derived over 0 seconds, so the IP
    // part comes back with mask 0. The TCP average is still derived, as 30 / 3 = 10.
    Monitor* m = tcpMonitor(0);
    m->tick({tcpSample(t0, [](kiv_vm_stats_ip& ip, kiv_vm_stats_tcp& t) {
        ip.mask = 1u << 6, ip.octets_in = 100;
        t.mask = 3u << 10, t.rtt_sum = 30, t.rtt_count = 3;
    })});
    XdrRecord<kiv_vm_statistics> read;
    ASSERT_EQ(m->getStats(0, read.value), 0);
    EXPECT_EQ(read.value.u.flow_tcp.ip->mask, 0u) << "derived over 0 seconds";
    EXPECT_EQ(read.value.u.flow_tcp.tcp->rtt_average_ms, 10u) << "the TCP part is derived";
}

TEST_F(FlowMonitors, TheNextIntervalIsCheckedAgainstThePreviousReportsEnd)
{
    // Period 1 closes a report every two 500 ms ticks. The first report covers t0 to t0 + 1000 and
    // the next sample starts at t0 + 1001. That 1 ms gap against the previous report's end sets
    // loss_of_confidence on the second report only.
    Monitor* m = tcpMonitor(1);
    const Fill none = [](kiv_vm_stats_ip&, kiv_vm_stats_tcp&) {};
    m->tick({tcpSample(t0, none)});
    m->tick({tcpSample(t0 + 500, none)});
    m->tick({tcpSample(t0 + 1001, none)}); // one millisecond after the first report's end
    m->tick({tcpSample(t0 + 1501, none)});
    XdrRecord<kiv_vm_statistics> first;
    XdrRecord<kiv_vm_statistics> second;
    ASSERT_EQ(m->getStats(0, first.value), 0);
    ASSERT_EQ(m->getStats(1, second.value), 0);
    EXPECT_FALSE(first.value.loss_of_confidence);
    EXPECT_TRUE(second.value.loss_of_confidence);
}

} // namespace

namespace {

// One pushed record: per SSRC {ssrc, direction, fill of the RTP part}.
struct Pushed {
    // Becomes the SSRC entry's number. direction is cast to kiv_flow_direction, and an empty rtp
    // function leaves the RTP part as the constructor made it.
    std::uint32_t ssrc;
    int direction;
    std::function<void(kiv_vm_stats_rtp&)> rtp;
};

class RtpMonitors : public FlowMonitors {
protected:
    void SetUp() override
    {
        FlowMonitors::SetUp();
        _sourceFactory.types = {0}; // pushed statistics go through the daemon's own source
    }
    // A monitor on a fresh RTP flow pushed every `interval` seconds; the flow's handle in flow.
    Monitor* rtpMonitor(uint16_t interval, quint32 period, uint64_t& flowHandle)
    {
        // Each call takes the next port, so one case's monitor never receives another case's
        // pushes.
        flowHandle = flow(*_a, _session, _port++, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, interval);
        uint64_t handle = 0;
        EXPECT_EQ(monitor(*_a, flowHandle, 0, period, handle), 0);
        return find(*_a, handle);
    }
    // Builds a record of statsType and passes it to setStats as a push for flowHandle. Only the
    // RTP type gets SSRC entries, one per Pushed. Any other type is sent with just its flow and
    // interval, which is how the wrong-type push is made. The interval starts at _clock and lasts
    // interval seconds, and _clock advances by the same amount, so successive pushes in one
    // fixture are back to back across all its monitors.
    int push(uint64_t flowHandle, uint16_t interval, const std::vector<Pushed>& entries, int statsType = 3)
    {
        XdrRecord<kiv_vm_statistics> record;
        vm_statistics_ctor(kiv_vm_stats_type(statsType), &record.value);
        if (statsType == KIV_VM_STATS_TYPE_FLOW_RTP)
            vm_statistics_resize_rtp_ssrcs(&record.value.u.flow_rtp, entries.size());
        for (size_t i = 0; statsType == KIV_VM_STATS_TYPE_FLOW_RTP && i < entries.size(); ++i) {
            kiv_vm_stats_rtp_ssrc& e = record.value.u.flow_rtp.ssrcs[i];
            e.ssrc = entries[i].ssrc;
            e.direction = kiv_flow_direction(entries[i].direction);
            if (entries[i].rtp)
                entries[i].rtp(*e.rtp);
        }
        record.value.flow = flowHandle;
        record.value.interval_start = _clock;
        record.value.interval_end = _clock += interval * 1000ull;
        return _monitoring->setStats(*_a, record.value);
    }
    quint64 _clock = t0;
};

TEST_F(RtpMonitors, PushedRecordsMergePerSsrcAndDerive)
{
    uint64_t f = 0;
    // Pushes every 5 s with a 10 s period, so the second push completes the period and closes the
    // report.
    Monitor* m = rtpMonitor(5, 10, f);
    const auto octets = [](kiv_vm_stats_rtp& r) { r.mask = 1u << 5, r.octets_count = 625000; };
    push(f, 5, {{1, 0, octets}});
    push(f, 5, {{1, 1, octets}}); // a known SSRC merges whatever its direction
    _monitoring->sources().runCycle();
    XdrRecord<kiv_vm_statistics> report;
    ASSERT_EQ(m->getStats(0, report.value), 0) << "closed at the second record";
    ASSERT_EQ(report.value.u.flow_rtp.num_ssrcs, 1u);
    // The single SSRC holds 2 × 625 000 = 1 250 000 octets. 10 000 000 bits over 10 s is 1000
    // kbit/s.
    EXPECT_EQ(report.value.u.flow_rtp.ssrcs[0].rtp->bit_rate_kbps, 1000u) << "over 10 seconds";
    EXPECT_FALSE(report.value.loss_of_confidence);

    const struct {
        const char* name;
        std::vector<std::function<void(kiv_vm_stats_rtp&)>> records;
        std::function<void(const kiv_vm_stats_rtp&)> check;
    } cases[] = {
        {"fraction lost from 25 of 100", {[](kiv_vm_stats_rtp& r) {
             // Fraction lost is expected as lost × 256 / expected, the 8-bit fixed-point share: 25
             // × 256 / 100 = 64.
             r.mask = 1u << 4 | 1u << 8, r.pkt_expected_count = 100, r.lost_pkt_count = 25;
         }},
         [](const kiv_vm_stats_rtp& r) { EXPECT_EQ(r.fraction_lost, 64u); }},
        {"fraction lost 10, 20 and a record without it", {[](kiv_vm_stats_rtp& r) { r.mask = 1u << 9, r.fraction_lost = 10; },
                                                          [](kiv_vm_stats_rtp& r) { r.mask = 1u << 9, r.fraction_lost = 20; },
                                                          [](kiv_vm_stats_rtp& r) { r.mask = 0; }},
         [](const kiv_vm_stats_rtp& r) { EXPECT_EQ(r.fraction_lost, 10u); }},
        {"more lost than expected is a full loss, not a wrap", {[](kiv_vm_stats_rtp& r) {
             // 1000 lost of 100 expected would give 2560, which does not fit 8 bits. The value is
             // held at 255 instead.
             r.mask = 1u << 4 | 1u << 8, r.pkt_expected_count = 100, r.lost_pkt_count = 1000;
         }},
         [](const kiv_vm_stats_rtp& r) { EXPECT_EQ(r.fraction_lost, 255u); }},
        {"discarded below duplicated leaves the rate out", {[](kiv_vm_stats_rtp& r) {
             // Discarded (1) minus duplicated (2) would go below zero, so the derived rate's bit
             // 26 must stay clear.
             r.mask = 1u << 4 | 1u << 25 | 1u << 27, r.pkt_expected_count = 10, r.discarded_pkt_count = 1,
             r.duplicated_pkt_count = 2;
         }},
         [](const kiv_vm_stats_rtp& r) { EXPECT_FALSE(r.mask & (1u << 26)); }},
        {"minimums not seen are 0", {[](kiv_vm_stats_rtp& r) { r.mask = 1u << 3, r.pkt_count = 9; }},
         [](const kiv_vm_stats_rtp& r) {
             // These minimums were never reported, so they stay at 0, like the unseen TCP minimums
             // above.
             EXPECT_EQ(r.rtt_min_ms, 0u);
             EXPECT_EQ(r.jitter_min_us, 0u);
             EXPECT_EQ(r.owd_min_ms, 0u);
             EXPECT_EQ(r.pkt_rate, 9u) << "9 packets in one second";
         }},
    };
    for (const auto& c : cases) {
        // One 1 s record per push with the period equal to the record count, so the last push
        // closes the report and one runCycle delivers it.
        const quint32 period = quint32(c.records.size());
        Monitor* each = rtpMonitor(1, period, f);
        for (const auto& fill : c.records)
            push(f, 1, {{7, 0, fill}});
        _monitoring->sources().runCycle();
        XdrRecord<kiv_vm_statistics> r;
        ASSERT_EQ(each->getStats(0, r.value), 0) << c.name;
        ASSERT_EQ(r.value.u.flow_rtp.num_ssrcs, 1u) << c.name;
        SCOPED_TRACE(c.name);
        c.check(*r.value.u.flow_rtp.ssrcs[0].rtp);
    }
}

TEST_F(RtpMonitors, PushesAreCheckedCappedAndDropped)
{
    uint64_t f = 0;
    // Period 50 with 1 s pushes: 50 records fill one report.
    Monitor* m = rtpMonitor(1, 50, f);
    LogCapture log;
    // A host-type record on an RTP flow is refused only in the log. setStats still returns 0.
    EXPECT_EQ(push(f, 1, {{1, 0, nullptr}}, KIV_VM_STATS_TYPE_HOST), 0);
    EXPECT_TRUE(log.contains("Cannot set RTP flow statistics with the wrong type. Collection type=2, statistics type=1"));
    // 60 within one cycle: the newest 50 stay, and they close the report of 50 seconds.
    for (std::uint32_t i = 0; i < 60; ++i)
        push(f, 1, {{i, 0, [](kiv_vm_stats_rtp& r) { r.mask = 1u << 3, r.pkt_count = 1; }}});
    // All 60 pushes arrive before this cycle, one record each for SSRCs 0 to 59. Only the newest
    // 50 are kept, so the report begins at SSRC 60 − 50 = 10.
    _monitoring->sources().runCycle();
    XdrRecord<kiv_vm_statistics> report;
    ASSERT_EQ(m->getStats(0, report.value), 0);
    ASSERT_EQ(report.value.u.flow_rtp.num_ssrcs, 50u);
    EXPECT_EQ(report.value.u.flow_rtp.ssrcs[0].ssrc, 10u);

    // An unwatched flow of the same source: dropped with a warning.
    const uint64_t other = flow(*_a, _session, _port++, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1);
    // This flow has no monitor. setStats returns 0 and the record is only logged and dropped.
    EXPECT_EQ(push(other, 1, {{1, 0, nullptr}}), 0);
    EXPECT_TRUE(log.contains("Statistics for this RTP flow are discarded. No monitor is listening to the stats"));
}

TEST_F(RtpMonitors, TooManySsrcsFlagTheReportAndNullPartsAreSkipped)
{
    uint64_t f = 0;
    Monitor* m = rtpMonitor(1, 1, f);
    std::vector<Pushed> many;
    // 101 distinct SSRCs, 1000 to 1100, against a limit of 100. The last one, 1100, is dropped and
    // the report is flagged.
    for (std::uint32_t i = 0; i < 101; ++i)
        many.push_back({1000 + i, 0, [](kiv_vm_stats_rtp& r) { r.mask = 1u << 3, r.pkt_count = 1; }});
    LogCapture log;
    push(f, 1, many);
    _monitoring->sources().runCycle();
    XdrRecord<kiv_vm_statistics> report;
    ASSERT_EQ(m->getStats(0, report.value), 0);
    EXPECT_EQ(report.value.u.flow_rtp.num_ssrcs, 100u);
    EXPECT_TRUE(report.value.loss_of_confidence);
    EXPECT_TRUE(log.contains("Rtp Monitoring: we reached the maximum (100) number of different SSRCs that we "
                             "monitor/report. The new SSRC (1100) is discarded. Loss of confidence."));

    // Entries without their parts merge nothing and break nothing.
    Monitor* bare = rtpMonitor(1, 1, f);
    // A record whose two SSRC entries and whose IP part are stripped before it is pushed, so the
    // merge must cope with null parts.
    XdrRecord<kiv_vm_statistics> record;
    vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_RTP, &record.value);
    vm_statistics_resize_rtp_ssrcs(&record.value.u.flow_rtp, 2);
    for (int i = 0; i < 2; ++i) {
        // Empties each entry's parts. The SSRC numbers are set afterwards so the two entries stay
        // distinct.
        vm_stats_rtp_ssrc_release(&record.value.u.flow_rtp.ssrcs[i]);
        record.value.u.flow_rtp.ssrcs[i].ssrc = std::uint32_t(i);
    }
    std::free(record.value.u.flow_rtp.ip);
    // Set to null after the free so the record holds no dangling pointer.
    record.value.u.flow_rtp.ip = nullptr;
    record.value.flow = f;
    // The interval is set by hand instead of through push, so _clock does not move.
    record.value.interval_start = t0;
    record.value.interval_end = t0 + 1000;
    EXPECT_EQ(_monitoring->setStats(*_a, record.value), 0);
    _monitoring->sources().runCycle();
    XdrRecord<kiv_vm_statistics> out;
    ASSERT_EQ(bare->getStats(0, out.value), 0);
    // Both entries still appear as SSRCs in the report, even though nothing was merged into them.
    EXPECT_EQ(out.value.u.flow_rtp.num_ssrcs, 2u);
}

} // namespace
