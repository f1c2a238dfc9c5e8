// Reports as YANG report elements: every leaf holds its value or "NOT COLLECTED", the documents
// are well-formed XML (xmllint), and absent parts or unknown types produce an element anyway.
#include "XmlLint.h"
#include "monitoring/MonitorYang.h"
#include "monitoring/TcpEngine.h"

#include "xdr/VmStatistics.h"
#include "xdr/XdrRecord.h"
#include "yang/YangXml.h"

#include "LogCapture.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

using namespace kiv;

namespace {

using Element = pm::ReportsGrouping::Reports::ReportElement;

// Fills a fresh element with the conversion under test, then writes it as a "report-element"
// document in the pm namespace, so every check below reads real XML.
QByteArray toXml(const kiv_vm_statistics& statistics, quint32 sequence)
{
    Element element;
    statisticsToYang(statistics, element, sequence);
    return yang2xml(pm::namespaceUri, "report-element", element);
}

void expectWellFormed(const QByteArray& document)
{
    // GTEST_SKIP returns only from this helper; the calling test is marked skipped but goes on
    // running its own checks.
    if (!kivtest::xmllintInstalled())
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed: the documents cannot be checked";
    QString complaint;
    // On failure both xmllint's complaint and the whole document are printed.
    EXPECT_TRUE(kivtest::wellFormed(document, &complaint)) << complaint.toStdString() << document.toStdString();
}

// The text between <leaf> and </leaf>, or "-" when the leaf is not in the document.
std::string leaf(const QByteArray& document, const char* name)
{
    // The closing '>' is part of the search key, so a name such as "octets-in" cannot match a
    // longer leaf like "octets-in-x".
    const QByteArray open = QByteArray("<") + name + ">";
    // Only the first occurrence is found: in a report with repeated elements, such as several SSRC
    // entries, a check reads the first one only.
    const int at = document.indexOf(open);
    if (at < 0)
        return "-";
    const int from = at + open.size();
    // Takes the text up to the next '<': for "<seq-number>42</seq-number>" the key is 12 bytes
    // long, so reading starts right after it and stops at the closing tag, giving "42".
    return document.mid(from, document.indexOf('<', from) - from).toStdString();
}

TEST(StatisticsYang, HostLeavesHoldValuesOrNotCollected)
{
    XdrRecord<kiv_vm_statistics> host;
    // The constructor fills the host defaults and returns 0 on success; XdrRecord holds the value
    // for the length of the test.
    ASSERT_EQ(vm_statistics_ctor(KIV_VM_STATS_TYPE_HOST, &host.value), 0);
    host.value.interval_start = 1700000000000ull;
    host.value.interval_end = 1700000001000ull;
    host.value.loss_of_confidence = true;
    // Three bits are set; the expectations below show which of the leaves they open, and that
    // every other leaf reads NOT COLLECTED.
    host.value.u.host.mask = 0x1 | 0x4 | 0x40;
    // The largest 64-bit value checks that the leaf prints every digit unsigned.
    host.value.u.host.octets_in = 18446744073709551615ull;
    host.value.u.host.octets_out = 5; // its bit is clear
    host.value.u.host.tcp_curr_estab = 3;
    host.value.u.host.tcp_segs_retrans = 9;
    const QByteArray xml = toXml(host.value, 42);
    expectWellFormed(xml);
    EXPECT_EQ(leaf(xml, "seq-number"), "42");
    EXPECT_EQ(leaf(xml, "loss-of-confidence"), "true");
    EXPECT_EQ(leaf(xml, "octets-in"), "18446744073709551615");
    EXPECT_EQ(leaf(xml, "octets-out"), "NOT COLLECTED");
    EXPECT_EQ(leaf(xml, "tcp-curr-estab"), "3");
    EXPECT_EQ(leaf(xml, "tcp-attempts-fail"), "NOT COLLECTED");
    EXPECT_EQ(leaf(xml, "tcp-segs-retrans"), "9");
    // The start time is only checked for presence, so its exact format is left open.
    EXPECT_NE(leaf(xml, "interval-start-time"), "-");

    host.value.u.host.mask = 0;
    const QByteArray empty = toXml(host.value, 0);
    // With every bit clear, each of the seven maskable host leaves becomes NOT COLLECTED, while
    // the unmasked ones still hold values.
    EXPECT_EQ(empty.count("NOT COLLECTED"), 7) << "a host report whose mask is 0";
}

TEST(StatisticsYang, FlowReportsWithAbsentPartsAndUnknownTypes)
{
    XdrRecord<kiv_vm_statistics> tcp;
    ASSERT_EQ(vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_TCP, &tcp.value), 0);
    // Only bit 20 is set, so rcvr_octets_outoforder is the one TCP leaf expected to carry a value.
    tcp.value.u.flow_tcp.tcp->mask = 1ull << 20;
    tcp.value.u.flow_tcp.tcp->rcvr_octets_outoforder = 77;
    QByteArray xml = toXml(tcp.value, 1);
    expectWellFormed(xml);
    EXPECT_EQ(leaf(xml, "rcvr-octets-outoforder"), "77");
    EXPECT_EQ(leaf(xml, "rcvr-lost-event-count"), "NOT COLLECTED");
    vm_statistics_release(&tcp.value);
    // Setting the type again after release makes the converter walk a flow TCP report with no IP
    // or TCP block; the leaves must still appear, as NOT COLLECTED.
    tcp.value.stats_type = KIV_VM_STATS_TYPE_FLOW_TCP; // both parts absent
    xml = toXml(tcp.value, 1);
    expectWellFormed(xml);
    EXPECT_EQ(leaf(xml, "segs-in"), "NOT COLLECTED");

    XdrRecord<kiv_vm_statistics> rtp;
    ASSERT_EQ(vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_RTP, &rtp.value), 0);
    // Grows the SSRC list to three entries, each of which must become its own rtp-stat-element.
    ASSERT_EQ(vm_statistics_resize_rtp_ssrcs(&rtp.value.u.flow_rtp, 3), 0);
    // Only entry 1 is given direction 2, so exactly one OUTBOUND is expected in the document.
    rtp.value.u.flow_rtp.ssrcs[1].direction = kiv_flow_direction(2);
    rtp.value.u.flow_rtp.ssrcs[1].es->mask = 1ull << 9; // intra_requests_rcvd only
    // The rtp block of the third entry is freed and nulled, so the converter meets an entry with a
    // missing part, yet it must still write the element.
    std::free(rtp.value.u.flow_rtp.ssrcs[2].rtp);
    rtp.value.u.flow_rtp.ssrcs[2].rtp = nullptr;
    xml = toXml(rtp.value, 2);
    expectWellFormed(xml);
    EXPECT_EQ(xml.count("<rtp-stat-element>"), 3);
    EXPECT_EQ(xml.count("OUTBOUND"), 1) << "direction 2 is outbound";
    // leaf reads only the first intra-request in the document, so this checks the first one
    // written.
    EXPECT_EQ(leaf(xml, "intra-request"), "NOT COLLECTED");

    // Type 0: the element is made with an empty choice (which the XML writer then refuses).
    XdrRecord<kiv_vm_statistics> none;
    // An interval set on a report whose type is 0 shows that the common fields are filled even
    // when the type is unknown.
    none.value.interval_start = 1700000000000ull;
    // The capture must exist before the call so that it catches the "Unknown stats type" line.
    LogCapture log;
    Element element;
    statisticsToYang(none.value, element, 3);
    EXPECT_TRUE(log.contains("Unknown stats type 0"));
    EXPECT_EQ(element.getSeqNumber(), 3u);
    EXPECT_FALSE(element.getIntervalStartTime().isEmpty());
    pm::StatisticsGrouping::StatType::StatTypeEnum selector;
    pm::StatisticsGrouping::StatType::StatTypeUnion cases;
    // The choice is read back as a selector and a union, and the union being empty means no case
    // was written.
    element.getStatisticsGrouping().getStatType().getStatType(selector, cases);
    EXPECT_TRUE(cases.empty());
}

// A TCP report as the capture's engine fills it (a handshake and its RTT sample) and an RTP
// report of two SSRCs with values in both blocks.
TEST(StatisticsYang, CapturedTcpAndTwoSsrcRtpReports)
{
    sockaddr_storage local{};
    auto& in = reinterpret_cast<sockaddr_in&>(local);
    in.sin_family = AF_INET;
    in.sin_port = htons(40000);
    in.sin_addr.s_addr = htonl(0x0A000001);
    TcpEngine engine(local);
    // Builds a 40-byte IPv4 and TCP header with no payload; out puts the local address and port in
    // the source fields, otherwise they are swapped.
    const auto packet = [](bool out, uint8_t flags, uint32_t seq, uint32_t ack) {
        // 0x45 is version 4 with a 20-byte header, and the total length is 40.
        uint8_t p[40] = {0x45, 0, 0, 40};
        // TTL 64, protocol 6 (TCP), and a data offset of 5 words in the high nibble of byte 32,
        // followed by the flags byte.
        p[8] = 64, p[9] = 6, p[32] = 0x50, p[33] = flags;
        const uint32_t l = htonl(0x0A000001), r = htonl(0x0A000002), s = htonl(seq), a = htonl(ack);
        const uint16_t lp = htons(40000), rp = htons(80);
        std::memcpy(p + (out ? 12 : 16), &l, 4);
        std::memcpy(p + (out ? 16 : 12), &r, 4);
        std::memcpy(p + (out ? 20 : 22), &lp, 2);
        std::memcpy(p + (out ? 22 : 20), &rp, 2);
        std::memcpy(p + 24, &s, 4);
        std::memcpy(p + 28, &a, 4);
        return QByteArray(reinterpret_cast<const char*>(p), sizeof p);
    };
    packet_t h;
    // words[0] holds the seconds of the capture time and words[1] the microseconds, as the Engine
    // fixture's feed also sets them.
    h.words[0] = 1700000000;
    engine.processPacket(h, packet(true, 0x02, 100, 0));
    h.words[1] = 30000;
    // The SYN-ACK arrives 30 ms after the SYN and acknowledges 101, one past the SYN's sequence
    // 100, which gives one 30 ms RTT sample.
    engine.processPacket(h, packet(false, 0x12, 900, 101));
    XdrRecord<kiv_vm_statistics> tcp;
    ASSERT_EQ(engine.getStats(tcp.value), 0);
    tcp.value.interval_start = 1700000000000ull;
    tcp.value.interval_end = 1700000000500ull;
    QByteArray xml = toXml(tcp.value, 5);
    expectWellFormed(xml);
    EXPECT_EQ(leaf(xml, "segs-in"), "1");
    EXPECT_EQ(leaf(xml, "rtt-smoothed-ms"), "30");
    // A first sample of 30 ms sets the smoothed RTT to 30 and the variance to half of it, 15.
    EXPECT_EQ(leaf(xml, "rtt-var"), "15");
    EXPECT_EQ(leaf(xml, "bit-rate-kbps-in"), "NOT COLLECTED");

    XdrRecord<kiv_vm_statistics> rtp;
    ASSERT_EQ(vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_RTP, &rtp.value), 0);
    ASSERT_EQ(vm_statistics_resize_rtp_ssrcs(&rtp.value.u.flow_rtp, 2), 0);
    for (uint32_t i = 0; i < 2; ++i) {
        kiv_vm_stats_rtp_ssrc& entry = rtp.value.u.flow_rtp.ssrcs[i];
        // 0x1000 and 0x1001 appear in the XML in decimal, as 4096 and 4097.
        entry.ssrc = 0x1000 + i;
        entry.direction = kiv_flow_direction(i + 1);
        entry.rtp->mask = (1ull << 3) | (1ull << 8); // pkt_count, fraction_lost
        entry.rtp->pkt_count = 500 + i;
        // 255 is the largest value the 8-bit loss fraction can hold.
        entry.rtp->fraction_lost = 255;
    }
    // Sets only bit 6 of the shared IP block (octets_in), so the report carries flow-level values
    // alongside the per-SSRC ones.
    rtp.value.u.flow_rtp.ip->mask = 1ull << 6;
    rtp.value.u.flow_rtp.ip->octets_in = 123456;
    xml = toXml(rtp.value, 6);
    expectWellFormed(xml);
    EXPECT_EQ(xml.count("<rtp-stat-element>"), 2);
    EXPECT_TRUE(xml.contains("4096") && xml.contains("4097")) << "both SSRCs";
}

} // namespace
