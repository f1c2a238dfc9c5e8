// The TCP flow engine: malformed captures are dropped with their line, the send queue's
// samples, merges and bound, the interval reset, and scripted captures replayed beside tshark.
#include "TcpFigures.h"

#include "LogCapture.h"
#include "PcapReader.h"

#include "monitoring/TcpEngine.h"

#include "log/InputLog.h"
#include "xdr/VmStatistics.h"
#include "xdr/XdrRecord.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace kiv;

namespace {

// Replays the whole capture through one engine; false when the file cannot be read.
bool replay(const QString& path, TcpEngine& engine)
{
    // The reader opens the capture in its constructor; ok() is false when the file cannot be
    // opened or parsed.
    kivtest::PcapReader reader(path);
    if (!reader.ok())
        return false;
    packet_t header;
    const uint8_t* bytes = nullptr;
    // next fills the header and points bytes at the packet data, and the loop ends at the end of
    // the file; an empty capture still returns true.
    while (reader.next(header, bytes))
        engine.processPacket(header, bytes);
    return true;
}

// Bit values of the TCP flags byte.
constexpr uint8_t SYN = 0x02, ACK = 0x10;
const char* const localIp = "10.0.0.1";
const char* const remoteIp = "10.0.0.2";
constexpr uint16_t localPort = 40000, remotePort = 80;

// An IPv4 TCP packet of the flow, captured without its payload (the headers carry its length).
QByteArray packet(bool outgoing, uint8_t flags, uint32_t seq, uint32_t ack, uint16_t payload, uint8_t ttl = 60,
                  uint8_t tos = 0)
{
    // Only the 40 header bytes are built; the payload is represented only by the IP total length,
    // which the engine reads to get segment sizes.
    uint8_t p[40] = {};
    p[0] = 0x45;
    // The DSCP sits in the upper six bits of this byte, which is why callers pass a value shifted
    // left by 2.
    p[1] = tos;
    const uint16_t total = uint16_t(40 + payload);
    // Big-endian total length: a payload of 100 gives 140, so byte 2 is 0 and byte 3 is 140.
    p[2] = uint8_t(total >> 8), p[3] = uint8_t(total);
    p[8] = ttl;
    p[9] = 6;
    in_addr l{}, r{};
    inet_pton(AF_INET, localIp, &l);
    inet_pton(AF_INET, remoteIp, &r);
    std::memcpy(p + 12, outgoing ? &l : &r, 4);
    std::memcpy(p + 16, outgoing ? &r : &l, 4);
    const uint16_t sp = htons(outgoing ? localPort : remotePort), dp = htons(outgoing ? remotePort : localPort);
    std::memcpy(p + 20, &sp, 2);
    std::memcpy(p + 22, &dp, 2);
    const uint32_t s = htonl(seq), a = htonl(ack);
    std::memcpy(p + 24, &s, 4);
    std::memcpy(p + 28, &a, 4);
    // Data offset 5, a 20-byte TCP header with no options.
    p[32] = 0x50;
    p[33] = flags;
    return QByteArray(reinterpret_cast<const char*>(p), sizeof p);
}

class Engine : public ::testing::Test {
protected:
    // The local address given here decides which of the crafted packets are outgoing.
    Engine()
        : engine(tcpfig::socketAddress(localIp, localPort))
    {
    }
    // At a time in microseconds.
    void feed(uint64_t us, const QByteArray& bytes)
    {
        packet_t h;
        // Splits microseconds into whole seconds on top of a fixed base and the remainder: 2'500
        // gives words[0] = 1'700'000'000 and words[1] = 2'500.
        h.words[0] = uint32_t(1'700'000'000 + us / 1'000'000);
        h.words[1] = uint32_t(us % 1'000'000);
        engine.processPacket(h, bytes);
    }
    // An outgoing segment whose acknowledgement field is always 1; by default it carries only ACK.
    void out(uint64_t us, uint32_t seq, uint16_t len, uint8_t flags = ACK) { feed(us, packet(true, flags, seq, 1, len)); }
    // An incoming pure acknowledgement (sequence 1, no payload) that acknowledges up to a.
    void ack(uint64_t us, uint32_t a) { feed(us, packet(false, ACK, 1, a, 0)); }
    // state() is read through a const reference; the cast lets the non-const tcp() and ip()
    // accessors be called on it.
    const kiv_vm_stats_tcp& tcp() { return const_cast<TcpState&>(engine.state()).tcp(); }
    const kiv_vm_stats_ip& ip() { return const_cast<TcpState&>(engine.state()).ip(); }

    TcpEngine engine;
};

TEST_F(Engine, MalformedPacketsAreDroppedWithTheirLine)
{
    struct Case {
        const char* name;
        std::function<void(QByteArray&)> spoil;
        const char* line;
    };
    // Each case spoils a valid 140-byte-total packet in one way and names the log line its drop
    // must produce.
    const std::vector<Case> cases = {
        {"empty", [](QByteArray& b) { b.clear(); }, "TcpEngine::checkPkt() Packet content is NULL"},
        {"under 20 bytes", [](QByteArray& b) { b.truncate(19); }, "IP header size bigger than packet size"},
        {"IPv6", [](QByteArray& b) { b[0] = char(0x65); }, "TcpEngine::checkPkt() Not an IPv4 header"},
        {"IHL below 5", [](QByteArray& b) { b[0] = char(0x44); }, "TcpEngine::checkPkt() Not an IPv4 header"},
        {"IHL past the end", [](QByteArray& b) { b[0] = char(0x4F); },
         "TcpEngine::checkPkt() TCP header is bigger than packet size"},
        {"not TCP", [](QByteArray& b) { b[9] = 17; }, "TcpEngine::checkPkt() Next header is not TCP. CHECK"},
        {"later fragment", [](QByteArray& b) { b[7] = 1; }, "TcpEngine::checkPkt() Fragment without TCP header"},
        {"TCP header cut", [](QByteArray& b) { b.truncate(30); },
         "TcpEngine::checkPkt() TCP header is bigger than packet size"},
        {"data offset past the end", [](QByteArray& b) { b[32] = char(0xF0); },
         "TcpEngine::checkPkt() TCP header is bigger than packet size"},
        {"data offset below 5", [](QByteArray& b) { b[32] = char(0x40); },
         "TcpEngine::processPacket: Received incorrect tcp segment. Ignoring it"},
        {"total length below the headers", [](QByteArray& b) { b[2] = 0, b[3] = 30; },
         "TcpEngine::processPacket: Received incorrect tcp segment. Ignoring it"},
        {"other flow", [](QByteArray& b) { b[19] = 9; }, "TcpEngine::getDirectionality() No direction found. CHECK"},
    };
    uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A sender's repeated line is limited: each case starts with a clean slate.
        kiv::InputLog::reset();
        QByteArray b = packet(false, ACK, 1, 1, 100);
        c.spoil(b);
        LogCapture log;
        feed(0, b);
        // packetCount grows for each packet fed, dropped or not, so it rises by one per case.
        EXPECT_EQ(engine.packetCount(), ++id);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        // No dropped packet may touch the IP or TCP counters.
        EXPECT_EQ(ip().pkt_count_in + ip().pkt_count_out + tcp().segs_in, 0u);
    }
    // A first fragment still holds the TCP header and counts.
    QByteArray first = packet(false, ACK, 1, 1, 100);
    // 0x20 sets the more-fragments flag with offset 0, which keeps the TCP header, unlike byte 7 =
    // 1 above, which makes a later fragment.
    first[6] = 0x20;
    feed(0, first);
    EXPECT_EQ(ip().pkt_count_in, 1u);
}

TEST_F(Engine, HandshakeGivesTheFirstSampleAndPureAcksAreNotQueued)
{
    // A SYN consumes a sequence number, so it is queued even though it carries no payload.
    out(0, 1000, 0, SYN);
    EXPECT_EQ(engine.state().sendQueue().size(), 1u);
    // TTL 61 and DSCP 0x28, placed in the upper six bits of the TOS byte.
    feed(20'000, packet(false, SYN | ACK, 5000, 1001, 0, 61, 0x28 << 2));
    out(20'100, 1001, 0);
    EXPECT_TRUE(engine.state().sendQueue().empty());
    // The SYN-ACK at 20 ms acknowledges 1001, giving a 20 ms sample; a first sample sets the
    // variance to half of it, 10.
    EXPECT_EQ(tcp().rtt_smoothed_ms, 20u);
    EXPECT_EQ(tcp().rtt_var, 10u);
    EXPECT_EQ(tcp().rtt_count, 1u);
    EXPECT_EQ(tcp().segs_out, 2u);
    EXPECT_EQ(tcp().data_segs_out, 0u);
    EXPECT_EQ(tcp().segs_in, 1u);
    // Two outgoing 40-byte packets, the SYN and the pure ACK.
    EXPECT_EQ(ip().octets_out, 80u);
    EXPECT_EQ(ip().dscp_in, 0x28);
    // The DSCP mask is a bitmap with one bit per DSCP value seen, here bit 40.
    EXPECT_EQ(ip().dscp_mask_in, uint64_t(1) << 0x28);
    EXPECT_EQ(ip().ttl_min_in, 61);
    // 0x3D is bits 0, 2, 3, 4 and 5 of the IP mask.
    EXPECT_EQ(ip().mask & 0x3Du, 0x3Du);
}

TEST_F(Engine, RetransmittedDataGivesNoSampleAndCumulativeAcksSampleTheLastSegment)
{
    out(0, 1, 100);
    out(1000, 1, 100); // same start and end: marked
    EXPECT_EQ(tcp().segs_retrans, 1u);
    EXPECT_EQ(tcp().octets_retrans, 100u);
    ack(20'000, 101);
    // By Karn's rule, an acknowledgement of data that was sent twice gives no sample.
    EXPECT_EQ(tcp().rtt_count, 0u);

    // Three queued, one acknowledgement of all: the third alone is sampled.
    out(30'000, 101, 100);
    out(31'000, 201, 100);
    out(32'000, 301, 100);
    ack(52'000, 401);
    EXPECT_EQ(tcp().rtt_count, 1u);
    // The acknowledgement at 52 ms is timed against the third segment, sent at 32 ms, so the
    // sample is 20 ms.
    EXPECT_EQ(tcp().rtt_sample_ms, 20u);
    EXPECT_TRUE(engine.state().sendQueue().empty());

    // A segment that overlaps and extends the highest sent counts the overlap and moves on.
    out(60'000, 401, 100);
    out(61'000, 451, 100);
    EXPECT_EQ(tcp().segs_retrans, 2u);
    // [451..550] overlaps [401..500] by 50 octets, so 100 + 50 = 150.
    EXPECT_EQ(tcp().octets_retrans, 150u);
    // The queue splits instead of holding overlaps: [401..450] [451..500] R, [501..550].
    ASSERT_EQ(engine.state().sendQueue().size(), 3u);
    EXPECT_FALSE(engine.state().sendQueue()[0].retransmitted);
    EXPECT_TRUE(engine.state().sendQueue()[1].retransmitted);
    EXPECT_EQ(engine.state().sendQueue()[2].start, 501u);
}

TEST_F(Engine, AcknowledgementInsideASegment)
{
    out(0, 1, 100);
    // The existing comment's "highest" is the highest acknowledgement seen.
    ack(10'000, 51); // inside [1..100]: the highest becomes 101, the segment stays
    EXPECT_EQ(engine.state().sendQueue().size(), 1u);
    ack(11'000, 101); // not new
    EXPECT_EQ(engine.state().sendQueue().size(), 1u);
    out(12'000, 101, 100);
    ack(30'000, 201); // deletes the first without a sample, samples the second (18 ms)
    EXPECT_TRUE(engine.state().sendQueue().empty());
    EXPECT_EQ(tcp().rtt_count, 1u);
    // The second segment was sent at 12 ms and acknowledged at 30 ms: 18 ms.
    EXPECT_EQ(tcp().rtt_sample_ms, 18u);
}

TEST_F(Engine, SequenceWrapAndImplausibleNumbers)
{
    const uint32_t start = 0xFFFFFF00u;
    // 0xFFFFFF00 + 200 passes 2^32, so the segment's end wraps past zero.
    out(0, start, 200); // wraps
    out(1000, start + 200, 200);
    ack(20'000, start + 400);
    EXPECT_EQ(tcp().rtt_count, 1u);
    EXPECT_EQ(tcp().segs_retrans, 0u);
    LogCapture log;
    // A jump of exactly half the sequence space from the highest seen is treated as implausible,
    // so the segment is neither queued nor counted.
    out(30'000, start + 0x80000000u, 100);
    EXPECT_EQ(tcp().segs_retrans, 0u);
    EXPECT_TRUE(engine.state().sendQueue().empty());
    EXPECT_TRUE(log.contains("computeRetrans: Segment with suspicious seqNum (wrt highest seen). Segment ignored"));
    ack(31'000, start + 0x80000000u);
    EXPECT_TRUE(log.contains("computeRawRtt: Suspicious ack number (wrt highest seen). Segment ignored"));
    // Comparisons use the signed 32-bit difference: 5 - 0xFFFFFFF0 is 21, which is positive, so 5
    // counts as after.
    EXPECT_TRUE(tcpseq::atOrAfter(5, 0xFFFFFFF0u));
    EXPECT_FALSE(tcpseq::after(0xFFFFFFF0u, 5));
}

TEST_F(Engine, ResetKeepsSmoothingAndRoundsHalvesDown)
{
    out(0, 1, 100);
    ack(2500, 101); // 2.5 ms
    // 2.5 ms rounds down to 2, while 2.51 ms below rounds up to 3; rtt_sum adds the rounded
    // samples, 2 + 3 = 5.
    EXPECT_EQ(tcp().rtt_sample_ms, 2u);
    out(10'000, 101, 100);
    ack(12'510, 201); // 2.51 ms
    EXPECT_EQ(tcp().rtt_sample_ms, 3u);
    EXPECT_EQ(tcp().rtt_sum, 5u);
    engine.reset();
    // Minimums go back to their largest values so that the next interval's first sample replaces
    // them.
    EXPECT_EQ(ip().ttl_min_in, 255);
    EXPECT_EQ(tcp().rtt_min_ms, 0xFFFFFFFFu);
    EXPECT_EQ(ip().mask, (1u << 6) | (1u << 7) | (1u << 10) | (1u << 11));
    // The eight counters, rtt_count, the two receiver counters, and the kept smoothing.
    EXPECT_EQ(tcp().mask, 0xFFu | (1u << 11) | (1u << 20) | (1u << 21) | (1u << 8) | (1u << 15));
    EXPECT_EQ(tcp().rtt_smoothed_ms, 3u);

    XdrRecord<kiv_vm_statistics> record;
    ASSERT_EQ(engine.getStats(record.value), 0);
    EXPECT_EQ(record.value.stats_type, KIV_VM_STATS_TYPE_FLOW_TCP);
    EXPECT_EQ(record.value.u.flow_tcp.tcp->rtt_smoothed_ms, 3u);
}

TEST_F(Engine, UnacknowledgedDataIsBounded)
{
    // Acknowledgements never captured: the queue keeps the newest segments only.
    const size_t sent = TcpState::maxQueuedSegments + 500;
    for (size_t i = 0; i < sent; ++i)
        out(i, uint32_t(1 + i * 100), 100);
    EXPECT_EQ(engine.state().sendQueue().size(), TcpState::maxQueuedSegments);
    // The oldest segments are dropped first, and each drop is counted.
    EXPECT_EQ(engine.state().droppedFromQueue(), 500u);
    // A long overlapping retransmission over the whole queue merges without recursion.
    out(sent, 1 + 500 * 100, 60000);
    EXPECT_EQ(engine.state().sendQueue().size(), TcpState::maxQueuedSegments);
    // Acknowledges everything ever sent, which empties the queue; the test expects no sample from
    // it.
    ack(sent + 10'000, uint32_t(1 + sent * 100));
    EXPECT_TRUE(engine.state().sendQueue().empty());
    EXPECT_EQ(tcp().rtt_count, 0u);
}

// Scripted captures (written by scapy) replayed through the engine beside tshark's analysis.
TEST(TcpEngineReplay, ScriptedCapturesAgreeWithTshark)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/tshark")))
        GTEST_SKIP() << "tshark is not installed";
    QTemporaryDir dir;
    QString err;
    // The scenario script writes the capture files into the temporary directory; a failure caused
    // by missing scapy skips the test, while any other failure stops it.
    const int rc = kivtest::runTool(QStringLiteral("/usr/bin/python3"),
                                    {QStringLiteral(KIV_TCP_SCENARIOS), dir.path()}, nullptr, &err);
    if (rc != 0 && err.contains(QStringLiteral("No module named 'scapy'")))
        GTEST_SKIP() << "python3-scapy is not installed";
    ASSERT_EQ(rc, 0) << err.toStdString();

    for (const char* name :
         {"handshake", "delayed_acks", "cumulative_acks", "retransmission", "reorder", "loss", "seqwrap"}) {
        SCOPED_TRACE(name);
        const QString path = dir.filePath(QString::fromLatin1(name) + ".pcap");
        TcpEngine engine(tcpfig::socketAddress(localIp, localPort));
        ASSERT_TRUE(replay(path, engine));
        XdrRecord<kiv_vm_statistics> record;
        ASSERT_EQ(engine.getStats(record.value), 0);
        // The engine's report for the whole replay, reduced to the same figures tshark gives.
        const tcpfig::Figures ours = tcpfig::fromEngine(*record.value.u.flow_tcp.ip, *record.value.u.flow_tcp.tcp);
        tcpfig::Figures theirs;
        ASSERT_EQ(tcpfig::fromTshark(path, QString::fromLatin1(localIp), localPort, theirs), "");
        std::printf("[%s] engine: %s\n[%s] tshark: %s (all acks %.3f ms)\n", name, tcpfig::describe(ours).c_str(),
                    name, tcpfig::describe(theirs).c_str(), theirs.meanRttAll);
        for (auto side : {&tcpfig::Figures::out, &tcpfig::Figures::in}) {
            // Packets, octets and data must match exactly; repeated segments only need to be
            // close, because the engine and tshark classify them differently.
            EXPECT_EQ((ours.*side).packets, (theirs.*side).packets);
            EXPECT_EQ((ours.*side).octets, (theirs.*side).octets);
            EXPECT_EQ((ours.*side).dataSegments, (theirs.*side).dataSegments);
            EXPECT_EQ((ours.*side).dataOctets, (theirs.*side).dataOctets);
            EXPECT_TRUE(tcpfig::closeCount((ours.*side).repeated, (theirs.*side).repeated))
                << (ours.*side).repeated << " vs " << (theirs.*side).repeated;
        }
        EXPECT_GT(ours.rttCount, 0u);
        // The mean RTT must lie within 10% of tshark's Karn-filtered mean.
        EXPECT_NEAR(ours.meanRtt, theirs.meanRtt, 0.1 * theirs.meanRtt);
    }
}

} // namespace
