// Statistics records: their construction and resizing, and the threshold
// variables that read them.
#include "XdrTestSupport.h"

#include "xdr/ThreshVariables.h"
#include "xdr/VmStatistics.h"

#include <gtest/gtest.h>

using namespace xdrtest;

namespace {

// A flow RTP record with entries of the given SSRCs, every block present, masks clear.
struct RtpRecord {
    // The wrapped record, owned by the wrapper from its constructor to its destructor; tests reach
    // the sources through r.u.flow_rtp and each RTP block through rtp().
    kiv_vm_statistics r;
    explicit RtpRecord(std::initializer_list<std::uint32_t> ssrcs)
    {
        // A freshly constructed flow RTP record has no sources and a null array, as
        // ConstructByType checks, so the resize is what allocates one entry per given SSRC.
        EXPECT_EQ(kiv::vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_RTP, &r), 0);
        EXPECT_EQ(kiv::vm_statistics_resize_rtp_ssrcs(&r.u.flow_rtp, ssrcs.size()), 0);
        // Entries take the SSRCs in list order: RtpRecord({1234, 99}) puts 1234 in entry 0 and 99
        // in entry 1, which is why getSsrcIndex finds 99 at index 1 in RtpSources.
        std::size_t i = 0;
        for (std::uint32_t s : ssrcs)
            r.u.flow_rtp.ssrcs[i++].ssrc = s;
    }
    // The destructor also runs when an ASSERT returns early from a test body, so the record is
    // released on that path too.
    ~RtpRecord() { kiv::vm_statistics_release(&r); }
    // Dereferences the RTP block of entry i with no check, so i must be below num_ssrcs; the
    // reference lets tests set values and mask bits in place.
    kiv_vm_stats_rtp& rtp(std::size_t i) { return *r.u.flow_rtp.ssrcs[i].rtp; }
};

// The tests below show code as 0 on success and -3 for an unknown name, a clear mask bit, a record
// of the wrong type or an absent source, with 0 returned in each of those cases.
std::uint64_t read(const char* name, const kiv_vm_statistics& r, int& code)
{
    return kiv::getThreshValue<std::uint64_t>(QString::fromUtf8(name), r, code);
}

} // namespace

TEST(VmStatistics, ConstructByType)
{
    kiv_vm_statistics s;
    ASSERT_EQ(kiv::vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_TCP, &s), 0);
    ASSERT_NE(s.u.flow_tcp.ip, nullptr);
    ASSERT_NE(s.u.flow_tcp.tcp, nullptr);
    EXPECT_EQ(s.u.flow_tcp.tcp->mask, 0u);
    kiv::vm_statistics_release(&s);
    // Release nulls the block pointers and resets the type tag to NONE, so the same variable is
    // constructed again as another type just below.
    EXPECT_EQ(s.u.flow_tcp.ip, nullptr);
    EXPECT_EQ(s.stats_type, KIV_VM_STATS_TYPE_NONE);

    ASSERT_EQ(kiv::vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_RTP, &s), 0);
    EXPECT_NE(s.u.flow_rtp.ip, nullptr);
    EXPECT_EQ(s.u.flow_rtp.num_ssrcs, 0u);
    EXPECT_EQ(s.u.flow_rtp.ssrcs, nullptr);
    kiv::vm_statistics_release(&s);

    ASSERT_EQ(kiv::vm_statistics_ctor(KIV_VM_STATS_TYPE_HOST, &s), 0);
    EXPECT_EQ(s.stats_type, KIV_VM_STATS_TYPE_HOST);

    // Filling with 0xAB first proves that the refused constructor clears the record itself; the
    // memcmp against a value-initialised record then checks every byte.
    std::memset(&s, 0xAB, sizeof s);
    LogCapture log;
    EXPECT_EQ(kiv::vm_statistics_ctor(static_cast<kiv_vm_stats_type>(4), &s), -3);
    EXPECT_NE(log.text().find("kiv_vm_statistics_create: invalid stats_type"), std::string::npos);
    const kiv_vm_statistics zero{};
    EXPECT_EQ(0, std::memcmp(&s, &zero, sizeof s));
}

TEST(VmStatistics, ResizeSources)
{
    RtpRecord rec({1, 2, 3});
    // A value in entry 0 that must survive the shrink below.
    rec.rtp(0).pkt_count = 11;
    // Shrinking releases the blocks of the dropped entries (ASan sees no leak).
    ASSERT_EQ(kiv::vm_statistics_resize_rtp_ssrcs(&rec.r.u.flow_rtp, 1), 0);
    EXPECT_EQ(rec.r.u.flow_rtp.num_ssrcs, 1u);
    // Entry 0 is kept as it was: shrinking drops entries only from the end.
    EXPECT_EQ(rec.rtp(0).pkt_count, 11u);
    // Growing again gives fresh zeroed entries with zeroed blocks.
    ASSERT_EQ(kiv::vm_statistics_resize_rtp_ssrcs(&rec.r.u.flow_rtp, 3), 0);
    // Entries 1 and 2 are the regrown ones; both blocks must be present, since readers such as
    // rtp() dereference them unchecked.
    for (std::size_t i = 1; i < 3; ++i) {
        const kiv_vm_stats_rtp_ssrc& e = rec.r.u.flow_rtp.ssrcs[i];
        EXPECT_EQ(e.ssrc, 0u);
        ASSERT_NE(e.rtp, nullptr);
        ASSERT_NE(e.es, nullptr);
        EXPECT_EQ(e.rtp->pkt_count, 0u);
        EXPECT_EQ(e.es->frame_count, 0u);
    }
    // The record still encodes and decodes whole.
    kiv_vm_statistics back;
    // back was filled by the XDR reader, and it is freed with freeXdrRecord after the check.
    ASSERT_TRUE(decode(encode(rec.r), back));
    EXPECT_EQ(back.u.flow_rtp.num_ssrcs, 3u);
    kiv::freeXdrRecord(back);
    // Resizing to zero leaves ssrcs null, the state of a freshly constructed flow RTP record.
    ASSERT_EQ(kiv::vm_statistics_resize_rtp_ssrcs(&rec.r.u.flow_rtp, 0), 0);
    EXPECT_EQ(rec.r.u.flow_rtp.ssrcs, nullptr);
}

TEST(ThreshVariables, HostMaskBits)
{
    kiv_vm_statistics host;
    kiv::vm_statistics_ctor(KIV_VM_STATS_TYPE_HOST, &host);
    host.u.host.octets_in = 1234;
    host.u.host.tcp_segs_retrans = 77;
    // Starting code at 1 shows that read overwrites it on failure as well as on success.
    int code = 1;
    {
        LogCapture log;
        // The value 1234 is stored but its mask bit is clear, so the read gives 0 and -3 instead
        // of the stored value.
        EXPECT_EQ(read("host/octets_in", host, code), 0u);
        EXPECT_EQ(code, -3);
        EXPECT_NE(log.text().find("Unknown threshold variable host/octets_in or mask not set"), std::string::npos);
    }
    host.u.host.mask = 1;
    EXPECT_EQ(read("host/octets_in", host, code), 1234u);
    EXPECT_EQ(code, 0);
    host.u.host.mask = 1u << 6; // the seventh field
    EXPECT_EQ(read("host/tcp_segs_retrans", host, code), 77u);
    LogCapture log;
    // Names are matched case-sensitively: Octets_in is unknown to read and to isThreshVariableOk
    // alike.
    EXPECT_EQ(read("host/Octets_in", host, code), 0u);
    EXPECT_EQ(code, -3);
    EXPECT_FALSE(kiv::isThreshVariableOk("host/Octets_in"));
}

TEST(ThreshVariables, TcpBlockAndWrongType)
{
    kiv_vm_statistics tcp;
    kiv::vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_TCP, &tcp);
    // Each block has its own mask: bit 12 of the tcp block's mask guards rtt_average_ms, and bit 5
    // of the ip block's mask guards ttl_max_in.
    tcp.u.flow_tcp.tcp->rtt_average_ms = 42;
    tcp.u.flow_tcp.tcp->mask = 1u << 12;
    tcp.u.flow_tcp.ip->ttl_max_in = 64;
    tcp.u.flow_tcp.ip->mask = 1u << 5;
    int code;
    EXPECT_EQ(read("flow_tcp/tcp/rtt_average_ms", tcp, code), 42u);
    EXPECT_EQ(read("flow_tcp/ip/ttl_max_in", tcp, code), 64u);
    EXPECT_EQ(code, 0);
    {
        LogCapture log;
        RtpRecord rtp({8});
        // A flow_tcp name read from a flow RTP record is refused on the record's type; the log
        // line carries that type's number.
        EXPECT_EQ(read("flow_tcp/ip/ttl_in", rtp.r, code), 0u);
        EXPECT_EQ(code, -3);
        EXPECT_NE(log.text().find("kiv_vm_stats_t of the wrong type (3) for threshold variable flow_tcp/ip/ttl_in"),
                  std::string::npos);
    }
    {
        LogCapture log;
        // With the tcp block removed the lookup meets a null pointer, which it logs and answers
        // with 0; release at the end is reached with that block already null.
        kiv::freeXdrRecord(*tcp.u.flow_tcp.tcp);
        free(tcp.u.flow_tcp.tcp);
        tcp.u.flow_tcp.tcp = nullptr;
        EXPECT_EQ(read("flow_tcp/tcp/rtt_average_ms", tcp, code), 0u);
        EXPECT_NE(log.text().find("NULL pointers in stats for variable flow_tcp/tcp/rtt_average_ms"), std::string::npos);
    }
    kiv::vm_statistics_release(&tcp);
}

TEST(ThreshVariables, RtpSources)
{
    RtpRecord rec({1234, 99});
    rec.rtp(0).jitter_us = 300;
    rec.rtp(0).mask = 1u << 13;
    int code;
    // ssrc[1234] selects the entry whose SSRC is 1234, not the entry at position 1234.
    EXPECT_EQ(read("flow_rtp/ssrc[1234]/rtp/jitter_us", rec.r, code), 300u);
    // Every mask in this record is clear, yet ssrc and num_ssrcs are read, so these names are not
    // guarded by a mask bit.
    EXPECT_EQ(read("flow_rtp/ssrc[99]/ssrc", rec.r, code), 99u);
    EXPECT_EQ(read("flow_rtp/num_ssrcs", rec.r, code), 2u);
    EXPECT_EQ(code, 0);

    LogCapture log;
    RtpRecord other({8});
    EXPECT_EQ(read("flow_rtp/ssrc[7]/rtp/jitter_us", other.r, code), 0u);
    EXPECT_EQ(code, -3);
    EXPECT_NE(log.text().find("Invalid ssrc index for variable flow_rtp/ssrc[7]/rtp/jitter_us"), std::string::npos);
    // Identifiers are 32 bits: a larger number names no source rather than a truncated one.
    EXPECT_EQ(kiv::getSsrcId(QStringLiteral("flow_rtp/ssrc[99999999999999999999]/ssrc")), -1);
    EXPECT_EQ(kiv::getSsrcId(QStringLiteral("flow_rtp/ssrc[4294967296]/ssrc")), -1);
    // 4294967295, that is 2^32 - 1, is the largest id returned as itself; one more is the first
    // refused.
    EXPECT_EQ(kiv::getSsrcId(QStringLiteral("flow_rtp/ssrc[4294967295]/ssrc")), 4294967295);
    EXPECT_FALSE(kiv::isThreshVariableOk("flow_rtp/ssrc[4294967296]/rtp/jitter_us"));
    EXPECT_EQ(kiv::getSsrcId(QStringLiteral("flow_rtp/ssrc[*]/ssrc")), -1);
    // cleanSsrc empties the brackets, giving one name form for a variable whatever source it
    // names.
    EXPECT_EQ(kiv::cleanSsrc(QStringLiteral("flow_rtp/ssrc[1234]/rtp/x")), QStringLiteral("flow_rtp/ssrc[]/rtp/x"));
    // getSsrcIndex turns the id in the name into an entry position: 99 is entry 1 of {1234, 99}.
    EXPECT_EQ(kiv::getSsrcIndex(QStringLiteral("flow_rtp/ssrc[99]/ssrc"), rec.r), 1);
    EXPECT_EQ(kiv::findSsrcIndex(rec.r, 5), -1);
}

TEST(ThreshVariables, EverySource)
{
    RtpRecord rec({10, 20});
    rec.rtp(0).pkt_count = 5;
    rec.rtp(1).pkt_count = 6;
    // Bit 3 of each rtp block's mask guards pkt_count; both entries get it so the wildcard read
    // succeeds for each.
    rec.rtp(0).mask = rec.rtp(1).mask = 1u << 3;
    int code;
    const QString name = QStringLiteral("flow_rtp/ssrc[*]/rtp/pkt_count");
    // With ssrc[*] the values come one per entry in entry order: 5 from SSRC 10, then 6 from SSRC
    // 20.
    EXPECT_EQ(kiv::getThreshValues<std::uint64_t>(name, rec.r, code), (QList<std::uint64_t>{5, 6}));
    EXPECT_EQ(code, 0);

    rec.rtp(1).mask = 0;
    {
        LogCapture log;
        // The failing source still takes its place with 0, so list positions keep matching
        // entries; the log names it by its SSRC, 20, in place of the wildcard.
        EXPECT_EQ(kiv::getThreshValues<std::uint64_t>(name, rec.r, code), (QList<std::uint64_t>{5, 0}));
        EXPECT_EQ(code, -3);
        EXPECT_NE(log.text().find("Error getting variable flow_rtp/ssrc[20]/rtp/pkt_count in getThreshValues"),
                  std::string::npos);
    }
    RtpRecord none({});
    // A record with no sources gives an empty list and code 0: having no sources is not an error.
    EXPECT_TRUE(kiv::getThreshValues<std::uint64_t>(name, none.r, code).isEmpty());
    EXPECT_EQ(code, 0);
    LogCapture log;
    // getThreshValues takes only the wildcard form; a concrete SSRC gives -1 and an empty list.
    EXPECT_TRUE(kiv::getThreshValues<std::uint64_t>(QStringLiteral("flow_rtp/ssrc[10]/ssrc"), rec.r, code).isEmpty());
    EXPECT_EQ(code, -1);
    EXPECT_NE(log.text().find("getThreshValues only valid for flow_rtp/ssrc[*], not flow_rtp/ssrc[10]/ssrc"),
              std::string::npos);
}

TEST(ThreshVariables, NamesAlone)
{
    LogCapture log;
    struct Case {
        const char* name;
        bool ok;
    };
    // Names pass only along a known path to a readable field: mask and reserved are not variables,
    // the rtp block is not under flow_tcp, and an unknown top level or an empty name fails.
    const Case cases[] = {
        {"flow_rtp/ssrc[*]/es/frame_rate", true},
        {"flow_rtp/ssrc[42]/ssrc", true},
        {"flow_rtp/ssrc[42]/direction", true},
        {"flow_rtp/num_ssrcs", true},
        {"flow_rtp/ip/pkt_rate_out", true},
        {"flow_tcp/tcp/rcvr_lost_event_count", true},
        {"flow_tcp/ip/dscp_mask_in", true},
        {"host/tcp_curr_estab", true},
        {"host/bogus", false},
        {"host/mask", false},
        {"host/reserved", false},
        {"flow_tcp/rtp/jitter_us", false},
        {"flow_rtp/ssrc[*]/rtp/nope", false},
        {"nothing/octets_in", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kiv::isThreshVariableOk(c.name), c.ok) << c.name;
    // A null name is refused like the empty one.
    EXPECT_FALSE(kiv::isThreshVariableOk(nullptr));
}
