// The session configuration check: one table of configurations and the first rule each breaks,
// and the statistics table it reads the cache limit from.
#include "pathtrace/HopscanStatistics.h"
#include "pathtrace/SessionConfiguration.h"

#include "core/FiveTuple.h"
#include "TestAddresses.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace kiv;

namespace {

// Holds every input of one configuration check; the constructor fills a configuration the check
// accepts, so a case that changes one field expects the text of the rule that change breaks, or an
// empty string when nothing is broken.
struct Config {
    kiv_hs_session_conf_t session{};
    kiv_hs_profile_conf_t profile{};
    ReverseConf reverse;
    kiv_ip_protocol protocol = KIV_IP_PROTOCOL_UDP;
    // Owned by the Config so the pointer check() takes into its buffer stays valid while the check
    // runs; empty leaves clock_freq null.
    std::string clock;

    // A valid VM-RTP configuration on a UDP flow.
    Config()
    {
        session.response_timeout_s = 5;
        session.inactivity_timeout_s = 30;
        session.session_duration_s = 600;
        session.collect_period_s = 10;
        session.hs_report_cache_size = 4;
        profile.profile_type = KIV_HS_PROFILE_VM_RTP;
        profile.u.vm_rtp.monitoring_interval_s = 10;
        profile.u.vm_rtp.max_dropout = 3;
        profile.u.vm_rtp.max_reorder = 3;
        profile.u.vm_rtp.min_sequence = 2;
    }
    std::string check()
    {
        // Set here rather than in the constructor because a case assigns clock after construction;
        // the cast only changes the pointer type to point at clock's own bytes.
        profile.u.vm_rtp.clock_freq = clock.empty() ? nullptr : reinterpret_cast<unsigned char*>(clock.data());
        HopscanStatistics statistics;
        // The limit 10 is what hs_report_cache_size is compared against: 11 is rejected with that
        // 10 in its text, while 4 and 0 pass.
        statistics.write(HopscanStatistics::MaxReportCachedPerSession, 10);
        // The default UDP flow suits the VM-RTP profile; the cases that change protocol or profile
        // get the non-UDP and non-TCP texts.
        const FiveTuple flow(testaddr::v4("10.0.0.1", 5000), testaddr::v4("10.0.0.2", 6000), protocol);
        return checkSessionConfiguration(session, profile, reverse, flow, statistics).toStdString();
    }
};

} // namespace

TEST(SessionConfiguration, FirstBrokenRuleNamesFieldAndValue)
{
    // One case: a label printed on failure, a function that changes the valid Config, and the
    // expected text. In collect period 0, 5 is not less than 0, so the response-timeout text is
    // expected.
    struct Case {
        const char* name;
        void (*change)(Config&);
        const char* text; // empty: accepted
    } cases[] = {
        {"valid VM-RTP", [](Config&) {}, ""},
        {"clock rates", [](Config& c) { c.clock = "3:8000,14:90000"; }, ""},
        {"list with an empty part", [](Config& c) { c.clock = "3:8000,"; },
         "clock_freq (3:8000,) must be a comma-separated list of pairs like 'payload_type:clock_frequency' (e.g. "
         "'3:8000,14:90000'); index 1 of this list is wrong ()"},
        {"clock rate 800", [](Config& c) { c.clock = "3:800"; },
         "in index 0 of clock_freq (3:800), the second value (clock_frequency) should be in range [1000,192000]"},
        {"payload type 128", [](Config& c) { c.clock = "128:8000"; },
         "in index 0 of clock_freq (128:8000), the first value (payload_type) should be in range [0,127]"},
        {"no number", [](Config& c) { c.clock = "x:8000"; },
         "index 0 of clock_freq (x:8000) should be a pair of unsigned integers separated by a colon (:)"},
        {"rate past 32 bits", [](Config& c) { c.clock = "3:4294967296"; },
         "index 0 of clock_freq (3:4294967296) should be a pair of unsigned integers separated by a colon (:)"},
        {"collect period 0", [](Config& c) { c.session.collect_period_s = 0; },
         "response_timeout (5) should be less than the collection_period (0)"},
        {"cache 0 uses the service's", [](Config& c) { c.session.hs_report_cache_size = 0; }, ""},
        {"cache 11", [](Config& c) { c.session.hs_report_cache_size = 11; },
         "hs_report_cache_size (11) should not be greater than max_report_cached_per_session 10"},
        {"inactivity below 3 periods", [](Config& c) { c.session.inactivity_timeout_s = 29; },
         "inactivity_timeout (29) should be at least 3 times the collection_period (10)"},
        {"interval 15 over period 10", [](Config& c) { c.profile.u.vm_rtp.monitoring_interval_s = 15; },
         "monitoring_interval (15) should be at least 10s, at most 120s, a multiple of 5s and less than or equal to "
         "the collection_period (10)"},
        {"max_dropout 21", [](Config& c) { c.profile.u.vm_rtp.max_dropout = 21; },
         "max_dropout (21) should be in range [1,20]"},
        {"max_reorder 0", [](Config& c) { c.profile.u.vm_rtp.max_reorder = 0; },
         "max_reorder (0) should be in range [1,20]"},
        {"min_sequence 11", [](Config& c) { c.profile.u.vm_rtp.min_sequence = 11; },
         "min_sequence (11) should be in range [2,10]"},
        {"VM-RTP on TCP", [](Config& c) { c.protocol = KIV_IP_PROTOCOL_TCP; },
         "Cannot create a VM-RTP hopscan on a non-UDP flow"},
        {"VM-TCP on UDP",
         [](Config& c) {
             // The VM-TCP interval is set to a valid 10 so only the protocol rule is left to fail
             // on the default UDP flow.
             c.profile.profile_type = KIV_HS_PROFILE_VM_TCP;
             c.profile.u.vm_tcp.monitoring_interval_s = 10;
         },
         "Cannot create a VM-TCP hopscan on a non-TCP flow"},
        {"system profile, no profile rules",
         [](Config& c) {
             // A system CPU profile on a TCP flow is accepted, so neither the VM-RTP field rules
             // nor the protocol rules apply to it.
             c.profile.profile_type = KIV_HS_PROFILE_SYSTEM_CPU;
             c.protocol = KIV_IP_PROTOCOL_TCP;
         },
         ""},
        {"reverse hop discovery",
         [](Config& c) {
             // A reverse Discovery request may not use the hop-discovery profile; every other
             // field stays valid.
             c.profile.profile_type = KIV_HS_PROFILE_HOP_DISCOVERY;
             c.reverse.type = ReverseConf::Discovery;
         },
         "in the case of a reverse Hopscan, profile_type cannot be KIV_HS_PROFILE_APPLICATION_HEALTH or "
         "KIV_HS_PROFILE_HOP_DISCOVERY"},
        {"reverse through an IPv6 proxy",
         [](Config& c) {
             // A Target reverse whose proxy family is AF_INET6 is refused for the VM-RTP profile
             // with the IPv4-only text.
             c.reverse.type = ReverseConf::Target;
             c.reverse.proxy.ss_family = AF_INET6;
         },
         "Only IPv4 is supported for hopscan VM profiles"},
        // Added rules: what the wire or the timers cannot carry, and the internal requests.
        {"profile type 7", [](Config& c) { c.profile.profile_type = kiv_hs_profile(7); },
         "profile_type (7) should be in range [0,6]"},
        {"inactivity past 16 bits",
         [](Config& c) {
             // 65536 is one above the largest value the message allows, 65535.
             c.session.inactivity_timeout_s = 65536;
         },
         "inactivity_timeout_s (65536) should be at most 65535"},
        {"duration past the timers", [](Config& c) { c.session.session_duration_s = 2147484; },
         "session_duration_s (2147484) should be at most 2147483 seconds"},
        {"discovery past the timers",
         [](Config& c) {
             // The discovery timeout is checked on a Discovery reverse; 4000000000 is above the
             // same 2147483-second bound the duration has.
             c.reverse.type = ReverseConf::Discovery;
             c.reverse.discoveryTimeoutS = 4000000000u;
         },
         "discovery_timeout_s (4000000000) should be at most 2147483 seconds"},
        {"3 periods past 32 bits",
         [](Config& c) {
             // Trace: 5 is below 2000000, so the response-timeout rule passes, but 3 × 2000000 =
             // 6000000 is above 60000, so the three-period rule is the one broken.
             c.session.collect_period_s = 2000000;
             c.session.response_timeout_s = 5;
             c.session.inactivity_timeout_s = 60000;
         },
         "inactivity_timeout (60000) should be at least 3 times the collection_period (2000000)"},
    };
    // Each case starts from a fresh Config, so no change leaks into the next case.
    for (const Case& c : cases) {
        Config config;
        c.change(config);
        EXPECT_EQ(config.check(), c.text) << c.name;
    }
}

// Two shared_ptr holders of one table: writes through either are read through the other, indices
// outside the table are ignored, and dropping one holder leaves the table to the other.
TEST(HopscanStatistics, TwentyThreeEntriesSharedByItsHolders)
{
    auto table = std::make_shared<HopscanStatistics>();
    const std::shared_ptr<HopscanStatistics> session = table;
    for (int i = 0; i < HopscanStatistics::EntryCount; ++i)
        EXPECT_EQ(table->read(i), 0u) << i;
    session->increment(HopscanStatistics::InitiatorSessions);
    session->increment(HopscanStatistics::InitiatorSessions);
    session->decrement(HopscanStatistics::InitiatorSessions);
    // A 40-bit value reads back whole, so entries are wider than 32 bits.
    table->write(HopscanStatistics::LastRequestTime, 0xFFFFFFFFFFull);
    EXPECT_EQ(table->read(HopscanStatistics::InitiatorSessions), 1u);
    EXPECT_EQ(session->read(HopscanStatistics::LastRequestTime), 0xFFFFFFFFFFull);
    // 23 and -1 lie outside this table: the write and increment leave no trace and the read gives
    // 0.
    table->write(23, 5);
    table->increment(-1);
    EXPECT_EQ(table->read(23), 0u) << "outside the table nothing is kept";
    table.reset();
    EXPECT_EQ(session->read(HopscanStatistics::InitiatorSessions), 1u) << "the last holder keeps it";
}
