// Report timing and confidence of monitors, tick by tick: host and captured monitors close every
// 2P ticks, monitors of pushed statistics when their samples are in or too late, and samples whose
// times do not fit flag their report. Also the history ring, period 0 and the switch-off flag.
#include "MonitoringFixture.h"

#include "core/Flow.h"
#include "xdr/XdrRecord.h"

#include <functional>
#include <string>

using namespace kiv;
using namespace montest;

namespace {

// Base time in milliseconds. Every scripted sample is placed relative to it, so only differences
// between times matter to the monitor.
constexpr quint64 t0 = 1'700'000'000'000ull;

// Start and end times, in milliseconds, of one sample handed to a tick. The end may lie before the
// start in a test case.
struct Sample {
    quint64 start;
    quint64 end;
};

// Samples by tick number (from 1).
using Script = std::map<int, std::vector<Sample>>;

// One sample every `every` ticks from tick `first` to `last`, each covering `ms`, back to back.
Script regular(int first, int last, int every, quint64 ms)
{
    Script script;
    quint64 at = t0;
    for (int tick = first; tick <= last; tick += every) {
        script[tick].push_back({at, at + ms});
        at += ms;
    }
    return script;
}

// One reportReady signal: the tick during which it fired, and the loss_of_confidence of the stored
// report. Equality and printing let EXPECT_EQ compare and show whole vectors.
struct Report {
    int tick;
    bool lossOfConfidence;
    bool operator==(const Report& o) const { return tick == o.tick && lossOfConfidence == o.lossOfConfidence; }
};

std::ostream& operator<<(std::ostream& os, const Report& r)
{
    return os << "{tick " << r.tick << (r.lossOfConfidence ? ", flagged}" : "}");
}

// One timing scenario. vmType and interval configure the flow, and period configures the monitor.
// The script is run for `ticks` ticks and the reports are compared with the expected list.
struct Case {
    const char* name;
    int protocol; // 0: a host monitor
    int vmType;
    uint16_t interval;
    quint32 period;
    Script script;
    int ticks;
    std::vector<Report> reports;
};

class MonitorTiming : public MonitoringFixture {
protected:
    // Runs the script on a fresh monitor; the reports it closed, with their ticks.
    std::vector<Report> run(const Case& c)
    {
        uint64_t handle = 0;
        if (c.protocol == 0) {
            EXPECT_EQ(monitor(*_a, 0, Monitor::hostFlag, c.period, handle), 0);
        } else {
            if (!_session)
                _session = session(*_a);
            const uint64_t f = flow(*_a, _session, _port++, c.protocol, c.vmType, c.interval);
            EXPECT_EQ(monitor(*_a, f, 0, c.period, handle), 0);
        }
        Monitor* m = find(*_a, handle);
        EXPECT_NE(m, nullptr);
        if (!m)
            return {};
        std::vector<Report> reports;
        int tick = 0;
        // tick is captured by reference, so each report records the tick being run when the signal
        // fires. getStats reads the stored report for the signalled sequence number.
        QObject::connect(m, &Monitor::reportReady, [&](const Monitor& source, const kiv_vm_report_info_t& info) {
            XdrRecord<kiv_vm_statistics> stats;
            EXPECT_EQ(const_cast<Monitor&>(source).getStats(info.seq_number, stats.value), 0);
            reports.push_back({tick, stats.value.loss_of_confidence});
        });
        // Ticks with no scripted samples still call tick with an empty list. This is how silence
        // and empty ticks reach the monitor.
        for (tick = 1; tick <= c.ticks; ++tick) {
            StatsSamples samples;
            auto it = c.script.find(tick);
            if (it != c.script.end())
                for (const Sample& s : it->second)
                    samples.push_back(hostSample(s.start, s.end, 1));
            m->tick(samples);
        }
        return reports;
    }
    uint16_t _port = 5000;
    uint64_t _session = 0;
};

TEST_F(MonitorTiming, ReportsCloseOnScheduleAndFlagWhatDoesNotFit)
{
    const quint64 p31 = 1ull << 31;
    // Host period 5 closes every 2P = 10 ticks. Captured flows do not count empty ticks until the
    // first sample arrives. Pushed monitors close when their samples cover the period, or late and
    // flagged once the pushes stop.
    const std::vector<Case> cases = {
        {"host, period 5: a report every 10 ticks", 0, 0, 0, 5, regular(1, 20, 1, 500), 20,
         {{10, false}, {20, false}}},
        {"captured flow: empty ticks while awaiting the first sample do not count", KIV_IP_PROTOCOL_TCP,
         KIV_FLOW_TCP_RAW, 0, 1, regular(3, 4, 1, 500), 4, {{4, false}}},
        {"captured flow: an empty tick inside the interval counts", KIV_IP_PROTOCOL_TCP, KIV_FLOW_TCP_RAW, 0, 1,
         regular(1, 1, 1, 500), 2, {{2, false}}},
        {"pushed, period 10 every 5 s: closes at the second sample", KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 5, 10,
         regular(10, 20, 10, 5000), 20, {{20, false}}},
        {"pushed: when the pushes stop, the next report closes at tick 24 with loss of confidence",
         KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 5, 10, regular(10, 30, 10, 5000), 60,
         {{20, false}, {44, true}}},
        {"pushed: before any sample, no report ever closes", KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1, 1, {}, 100,
         {}},
        {"pushed: the samples all in too early flag the report", KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1, 10,
         {{1, {{t0, t0 + 1000}}},
          {2, {{t0 + 1000, t0 + 2000}, {t0 + 2000, t0 + 3000}, {t0 + 3000, t0 + 4000}, {t0 + 4000, t0 + 5000},
               {t0 + 5000, t0 + 6000}, {t0 + 6000, t0 + 7000}, {t0 + 7000, t0 + 8000}, {t0 + 8000, t0 + 9000},
               {t0 + 9000, t0 + 10000}}}},
         2, {{2, true}}},
        {"pushed: one of two samples, then silence: closes at tick 7 with loss of confidence", KIV_IP_PROTOCOL_UDP,
         KIV_FLOW_RTP_COOKED, 1, 2, regular(1, 1, 1, 1000), 7, {{7, true}}},
        {"a one-millisecond hole flags the report", 0, 0, 0, 1, {{1, {{t0, t0 + 500}}}, {2, {{t0 + 501, t0 + 1000}}}},
         2, {{2, true}}},
        {"a sample of 2500 ms on interval 1 flags the report", 0, 0, 0, 1, {{1, {{t0, t0 + 2500}}}}, 2,
         {{2, true}}},
        {"interval 5 allows 4000 ms", KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 5, 5, {{10, {{t0, t0 + 4000}}}}, 10,
         {{10, false}}},
        {"interval 5 refuses 6001 ms", KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 5, 5, {{10, {{t0, t0 + 6001}}}}, 10,
         {{10, true}}},
        {"an end before the start flags the report", 0, 0, 0, 1, {{1, {{t0 + 500, t0}}}}, 2, {{2, true}}},
        // 2P does not fit 32 bits: no report, and above all no division by zero.
        {"pushed, period 2^31", KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1, quint32(p31), regular(1, 50, 1, 1000), 60,
         {}},
        {"pushed, period 2^32 - 1", KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 1, 0xFFFFFFFFu,
         regular(1, 50, 1, 1000), 60, {}},
        {"host, period 2^31", 0, 0, 0, quint32(p31), regular(1, 50, 1, 500), 50, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c), c.reports) << c.name;
}

TEST_F(MonitorTiming, HistoryKeepsTheLastReports)
{
    uint64_t handle = 0;
    ASSERT_EQ(monitor(*_a, 0, Monitor::hostFlag, 1, handle), 0);
    Monitor* m = find(*_a, handle);
    for (int i = 0; i < 50; ++i)
        m->tick({hostSample(t0 + i * 500, t0 + (i + 1) * 500, quint64(i))});
    quint32 first = 0;
    quint32 end = 0;
    // Period 1 over 50 ticks closes reports 0 to 24. The ring keeps the last 10, so the range is
    // the half-open [15, 25), and both 14 and 25 are refused.
    m->getReportRange(first, end);
    EXPECT_EQ(first, 15u);
    EXPECT_EQ(end, 25u);
    XdrRecord<kiv_vm_statistics> stats;
    EXPECT_EQ(m->getStats(14, stats.value), KIV_ERR_INVALID_PARAMETER);
    EXPECT_EQ(m->getStats(25, stats.value), KIV_ERR_INVALID_PARAMETER);
    ASSERT_EQ(m->getStats(15, stats.value), 0);
    // Report 15 covers ticks with i equal to 30 and 31, so its sum is 61 and its interval runs
    // from t0+15000 to t0+16000.
    EXPECT_EQ(stats.value.u.host.octets_in, 30u + 31u) << "the 16th report sums samples 30 and 31";
    EXPECT_EQ(stats.value.interval_start, t0 + 30 * 500);
    EXPECT_EQ(stats.value.interval_end, t0 + 32 * 500);
}

TEST_F(MonitorTiming, PeriodZeroReadsTheRunningTotals)
{
    uint64_t handle = 0;
    ASSERT_EQ(monitor(*_a, 0, Monitor::hostFlag, 0, handle), 0);
    Monitor* m = find(*_a, handle);
    XdrRecord<kiv_vm_statistics> stats;
    // With period 0 no report exists before the first tick. Reading through the service with
    // sequence 7 is refused as an invalid parameter.
    EXPECT_EQ(m->getStats(0, stats.value), KIV_ERR_FAILED) << "before the first tick";
    kiv_vm_getstats_tuple_t tuple{handle, 7};
    XdrRecord<kiv_vm_statistics> viaService;
    EXPECT_EQ(_monitoring->getStats(*_a, tuple, viaService.value), KIV_ERR_INVALID_PARAMETER);
    for (int i = 0; i < 30; ++i)
        m->tick({hostSample(t0 + i * 500, t0 + (i + 1) * 500, 2)});
    XdrRecord<kiv_vm_statistics> running;
    // After ticks the running total is returned whatever sequence number is asked for: 30 samples
    // of 2 give 60. The range reads as [0, 1).
    ASSERT_EQ(m->getStats(12345, running.value), 0);
    EXPECT_EQ(running.value.u.host.octets_in, 60u);
    quint32 first = 9;
    quint32 end = 9;
    m->getReportRange(first, end);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(end, 1u);
}

TEST_F(MonitorTiming, SwitchedOffReportsAreNeitherKeptNorSignalled)
{
    uint64_t handle = 0;
    // noReportFlag stops reports from being both signalled and stored, so even sequence 0 is
    // refused.
    ASSERT_EQ(monitor(*_a, 0, Monitor::hostFlag | Monitor::noReportFlag, 1, handle), 0);
    Monitor* m = find(*_a, handle);
    int signalled = 0;
    QObject::connect(m, &Monitor::reportReady, [&] { ++signalled; });
    for (int i = 0; i < 10; ++i)
        m->tick({hostSample(t0 + i * 500, t0 + (i + 1) * 500, 1)});
    EXPECT_EQ(signalled, 0);
    XdrRecord<kiv_vm_statistics> stats;
    EXPECT_EQ(m->getStats(0, stats.value), KIV_ERR_INVALID_PARAMETER);
}

TEST_F(MonitorTiming, AMonitorKeepsWhatItWasMadeOnWhenTheFlowAttributesChange)
{
    const uint64_t f = flow(*_a, session(*_a), 5000, KIV_IP_PROTOCOL_UDP, KIV_FLOW_RTP_COOKED, 5);
    uint64_t handle = 0;
    ASSERT_EQ(monitor(*_a, f, 0, 10, handle), 0);
    // Reset to none, then to another interval: the monitor keeps interval 5 and its filter.
    kiv_flow_attr_t none{};
    ASSERT_EQ(_sessions->sessionFlowSetAttr(*_a, SessionInterface::FlowAttrParams(f, none)), 0);
    kiv_flow_attr_t other{};
    other.vm_type = KIV_FLOW_RTP_COOKED;
    other.rtp_cooked_interval = 0;
    ASSERT_EQ(_sessions->sessionFlowSetAttr(*_a, SessionInterface::FlowAttrParams(f, other)), 0);
    Monitor* m = find(*_a, handle);
    EXPECT_EQ(m->getAcquisitionType(), KIV_FLOW_RTP_COOKED);
    std::vector<quint32> reports;
    QObject::connect(m, &Monitor::reportReady,
                     [&](const Monitor&, const kiv_vm_report_info_t& info) { reports.push_back(info.seq_number); });
    // Every tenth tick pushes a 5000 ms sample. With period 10, each report needs two of them, so
    // 40 ticks close reports 0 and 1.
    for (int tick = 1; tick <= 40; ++tick)
        m->tick(tick % 10 == 0 ? StatsSamples{hostSample(t0 + tick * 500, t0 + tick * 500 + 5000, 1)} : StatsSamples{});
    EXPECT_EQ(reports, (std::vector<quint32>{0, 1})) << "pushed timing over the interval it was made with";
    ASSERT_EQ(_monitoring->destroyMonitor(*_a, handle), 0);
    // Destroying the monitor removes its source filter under the key it was added with, so no
    // filter is left behind.
    EXPECT_EQ(_monitoring->sources().filterCount(), 0u) << "its filter left under the key it was added with";
}

} // namespace
