// The three kinds of threshold: their rules and ties as a table of reports and the transitions
// each must cause, their creation checks, duplicates and their YANG description.
#include "monitoring/Threshold.h"

#include "xdr/VmStatistics.h"
#include "xdr/XdrRecord.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kiv;

namespace {

struct Recorder : ThresholdListener {
    // Each event is stored as T or C followed by the reported value, so the tests can compare
    // whole sequences.
    void thresholdTriggered(Threshold&, std::uint64_t value) override { events.push_back("T" + std::to_string(value)); }
    void thresholdCleared(Threshold&, std::uint64_t value) override { events.push_back("C" + std::to_string(value)); }
    std::vector<std::string> events;
};

// A report whose variable reads as the samples: one host value, or one jitter per SSRC.
struct Report {
    // Host reports carry one value in octets_in (mask bit 0x1), or 0 when no samples are given;
    // RTP reports get one SSRC per sample, each with only the jitter bit 13 set.
    explicit Report(const std::vector<std::uint64_t>& samples, bool rtp)
    {
        if (!rtp) {
            vm_statistics_ctor(KIV_VM_STATS_TYPE_HOST, &record.value);
            record.value.u.host.mask = 0x1;
            record.value.u.host.octets_in = samples.empty() ? 0 : samples[0];
            return;
        }
        vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_RTP, &record.value);
        vm_statistics_resize_rtp_ssrcs(&record.value.u.flow_rtp, samples.size());
        for (size_t i = 0; i < samples.size(); ++i) {
            kiv_vm_stats_rtp_ssrc& entry = record.value.u.flow_rtp.ssrcs[i];
            entry.ssrc = std::uint32_t(1000 + i);
            entry.rtp->mask = 1ull << 13;
            entry.rtp->jitter_us = std::uint32_t(samples[i]);
        }
    }
    XdrRecord<kiv_vm_statistics> record;
};

kiv_threshold_attr attr(const char* variable, int type, std::uint64_t first, std::uint64_t second)
{
    // The struct holds a non-const char pointer, hence the cast; the fields are filled as
    // variable, first value, second value, type.
    return kiv_threshold_attr{const_cast<char*>(variable), first, second, kiv_threshold_type(type)};
}

constexpr int edge = KIV_THRESHOLD_TYPE_SINGLE_EDGE;
constexpr int range = KIV_THRESHOLD_TYPE_RANGE;
constexpr int hysteresis = KIV_THRESHOLD_TYPE_HYSTERESIS;
const char* const host = "host/octets_in";
// [*] selects every SSRC entry of the report.
const char* const everySsrc = "flow_rtp/ssrc[*]/rtp/jitter_us";

struct Step {
    std::vector<std::uint64_t> samples;
    std::vector<std::string> events; // the transitions this report causes
};

struct Case {
    const char* name;
    const char* variable;
    int type;
    std::uint64_t first;
    std::uint64_t second;
    std::vector<Step> steps;
};

TEST(ThresholdKinds, RulesAndTiesAsTransitions)
{
    // A single edge whose second value is below the first rises, and one whose second value is
    // above it falls. In the range cases 5 is 5 below and 30 is 10 above, so 30 is reported, while
    // 5 and 25 tie and the first wins. After a range triggers at 9, the 21 stays triggered, so no
    // event occurs.
    const std::vector<Case> cases = {
        {"rising edge: exactly the value triggers", host, edge, 100, 99, {{{99}, {}}, {{100}, {"T100"}}, {{99}, {"C99"}}}},
        {"falling edge: exactly the value triggers", host, edge, 100, 101, {{{101}, {}}, {{100}, {"T100"}}, {{101}, {"C101"}}}},
        {"range: the bounds lie inside", host, range, 10, 20, {{{10}, {}}, {{20}, {}}, {{9}, {"T9"}}, {{21}, {}}, {{15}, {"C15"}}}},
        {"range: the farthest sample is reported", everySsrc, range, 10, 20, {{{5, 25, 30}, {"T30"}}}},
        {"range: equal distances report the first", everySsrc, range, 10, 20, {{{5, 25}, {"T5"}}}},
        {"rising hysteresis", host, hysteresis, 100, 50,
         {{{100}, {"T100"}}, {{70}, {}}, {{50}, {"C50"}}, {{70}, {}}, {{101}, {"T101"}}}},
        {"falling hysteresis", host, hysteresis, 50, 100, {{{50}, {"T50"}}, {{99}, {}}, {{100}, {"C100"}}}},
        {"every SSRC: any crossing triggers with the first maximum", everySsrc, edge, 100, 99,
         {{{1, 150, 150}, {"T150"}}, {{}, {"C0"}}}},
        {"a first report that does not cross raises nothing", host, hysteresis, 100, 50, {{{99}, {}}}},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        const kiv_threshold_attr a = attr(c.variable, c.type, c.first, c.second);
        std::unique_ptr<Threshold> threshold = Threshold::create(a, recorder);
        ASSERT_NE(threshold, nullptr) << c.name;
        size_t seen = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            // The comparison is between pointers, so a case must use the everySsrc constant itself
            // to get an RTP report.
            Report report(c.steps[i].samples, c.variable == everySsrc);
            EXPECT_TRUE(threshold->checkReport(report.record.value)) << c.name << ", report " << i;
            // Only the events added by this report are compared with the step's list.
            const std::vector<std::string> now(recorder.events.begin() + seen, recorder.events.end());
            EXPECT_EQ(now, c.steps[i].events) << c.name << ", report " << i;
            seen = recorder.events.size();
        }
    }
}

TEST(ThresholdKinds, AnUnreadableValueChangesNothing)
{
    Recorder recorder;
    std::unique_ptr<Threshold> threshold = Threshold::create(attr(host, edge, 100, 99), recorder);
    Report crossing({500}, false);
    ASSERT_TRUE(threshold->checkReport(crossing.record.value));
    Report unmasked({0}, false);
    // Clearing bit 0x1 makes octets_in unreadable: checkReport returns false and the triggered
    // state is left as it was.
    unmasked.record.value.u.host.mask = 0x2;
    LogCapture log;
    EXPECT_FALSE(threshold->checkReport(unmasked.record.value));
    EXPECT_TRUE(threshold->isTriggered());
    EXPECT_TRUE(log.contains("Could not get value for stat 'host/octets_in' due to error 'Invalid parameter'"));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"T500"}));
}

TEST(ThresholdKinds, CreationRefusesBadVariablesKindsAndValues)
{
    Recorder recorder;
    // A 5000-character variable name must be refused.
    const std::string longName(5000, 'x');
    const struct {
        kiv_threshold_attr attr;
        const char* line;
    } refused[] = {
        {attr(host, edge, 5, 5), "direction must be either RISING_THRES or FALLING_THRES"},
        {attr(host, hysteresis, 5, 5), "threshold and clearing value must be different"},
        {attr(host, range, 5, 5), "low value must be < high value"},
        {attr(host, range, 6, 5), "low value must be < high value"},
        {attr(host, 0, 1, 2), "Unknown threshold type 0"},
        {attr(host, 4, 1, 2), "Unknown threshold type 4"},
        {attr(host, -1, 1, 2), "Unknown threshold type -1"},
        {attr("host/no_such_field", edge, 1, 2), "Could not create threshold for invalid variable host/no_such_field"},
        {attr("octets_in", edge, 1, 2), "Could not create threshold for invalid variable octets_in"},
        {attr("flow_rtp/ssrc[123456789012345678901]/rtp/jitter_us", edge, 1, 2), "invalid variable"},
        {attr(longName.c_str(), edge, 1, 2), "invalid variable"},
        {attr(nullptr, edge, 1, 2), "invalid variable"},
    };
    for (const auto& r : refused) {
        LogCapture log;
        EXPECT_EQ(Threshold::create(r.attr, recorder), nullptr) << r.line;
        EXPECT_TRUE(log.contains(r.line)) << r.line;
    }
    EXPECT_NE(Threshold::create(attr("flow_rtp/ssrc[4294967295]/rtp/jitter_us", edge, 1, 2), recorder), nullptr);
}

TEST(ThresholdKinds, DuplicatesCompareKindVariableAndValues)
{
    Recorder recorder;
    std::unique_ptr<Threshold> falling = Threshold::create(attr(host, edge, 100, 101), recorder);
    // Two single edges match when their variable and first value match and their second value
    // points the same way; the exact second value is not compared.
    EXPECT_TRUE(falling->isSameAs(attr(host, edge, 100, 200)));
    EXPECT_TRUE(falling->isSameAs(attr(host, edge, 100, 100))) << "equal values compare as falling";
    EXPECT_FALSE(falling->isSameAs(attr(host, edge, 100, 99)));
    EXPECT_FALSE(falling->isSameAs(attr("host/octets_out", edge, 100, 101)));
    EXPECT_FALSE(falling->isSameAs(attr(host, hysteresis, 100, 101)));
    std::unique_ptr<Threshold> band = Threshold::create(attr(host, range, 1, 9), recorder);
    // Range thresholds compare both bounds.
    EXPECT_TRUE(band->isSameAs(attr(host, range, 1, 9)));
    EXPECT_FALSE(band->isSameAs(attr(host, range, 1, 8)));
}

TEST(ThresholdKinds, YangConfigNamesTheKindAndItsValues)
{
    using Type = zth::ThresholdConfigGrouping::ThresholdType;
    Recorder recorder;
    zth::ThresholdConfigGrouping config;
    // The same config object is reused, and each call replaces the choice; 100 with 101 reads back
    // as a falling edge.
    ASSERT_TRUE(Threshold::create(attr(host, edge, 100, 101), recorder)->fillYangConfig(config));
    EXPECT_EQ(config.getVariable(), QString::fromLatin1(host));
    Type::ThresholdTypeEnum selector;
    Type::ThresholdTypeUnion cases;
    config.getThresholdType().getThresholdType(selector, cases);
    ASSERT_EQ(selector, Type::ThresholdTypeEnum::SingleEdge);
    EXPECT_EQ(cases.getPtr<Type::SingleEdge>()->getThresholdVal(), 100u);
    EXPECT_EQ(cases.getPtr<Type::SingleEdge>()->getDirection(), Type::SingleEdge::SingleEdge1Enum::Falling);

    ASSERT_TRUE(Threshold::create(attr(host, hysteresis, 7, 3), recorder)->fillYangConfig(config));
    config.getThresholdType().getThresholdType(selector, cases);
    ASSERT_EQ(selector, Type::ThresholdTypeEnum::Hysteresis);
    EXPECT_EQ(cases.getPtr<Type::Hysteresis>()->getThresholdVal(), 7u);
    EXPECT_EQ(cases.getPtr<Type::Hysteresis>()->getClearingVal(), 3u);

    ASSERT_TRUE(Threshold::create(attr(host, range, 1, 2), recorder)->fillYangConfig(config));
    config.getThresholdType().getThresholdType(selector, cases);
    ASSERT_EQ(selector, Type::ThresholdTypeEnum::Range);
    EXPECT_EQ(cases.getPtr<Type::Range>()->getHighVal(), 2u);
}

} // namespace
