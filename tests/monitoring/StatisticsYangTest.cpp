// Reports as YANG report elements: every leaf holds its value or "NOT COLLECTED", the documents
// are well-formed XML (xmllint), and absent parts or unknown types produce an element anyway.
#include "management/MonitorYang.h"

#include "xdr/VmStatistics.h"
#include "xdr/XdrRecord.h"
#include "yang/YangXml.h"

#include "LogCapture.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace kiv;

namespace {

using Element = pm::ReportsGrouping::Reports::ReportElement;

QByteArray toXml(const kiv_vm_statistics& statistics, quint32 sequence)
{
    Element element;
    statisticsToYang(statistics, element, sequence);
    return yang2xml(pm::namespaceUri, "report-element", element);
}

void expectWellFormed(const QByteArray& document)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xmllint")).isEmpty())
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed: the documents cannot be checked";
    QProcess lint;
    lint.start(QStringLiteral("xmllint"), {QStringLiteral("--noout"), QStringLiteral("-")});
    ASSERT_TRUE(lint.waitForStarted(5000));
    lint.write(document);
    lint.closeWriteChannel();
    ASSERT_TRUE(lint.waitForFinished(10000));
    EXPECT_EQ(lint.exitCode(), 0) << lint.readAllStandardError().toStdString() << document.toStdString();
}

// The text between <leaf> and </leaf>, or "-" when the leaf is not in the document.
std::string leaf(const QByteArray& document, const char* name)
{
    const QByteArray open = QByteArray("<") + name + ">";
    const int at = document.indexOf(open);
    if (at < 0)
        return "-";
    const int from = at + open.size();
    return document.mid(from, document.indexOf('<', from) - from).toStdString();
}

TEST(StatisticsYang, HostLeavesHoldValuesOrNotCollected)
{
    XdrRecord<kiv_vm_statistics> host;
    ASSERT_EQ(vm_statistics_ctor(KIV_VM_STATS_TYPE_HOST, &host.value), 0);
    host.value.interval_start = 1700000000000ull;
    host.value.interval_end = 1700000001000ull;
    host.value.loss_of_confidence = true;
    host.value.u.host.mask = 0x1 | 0x4 | 0x40;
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
    EXPECT_NE(leaf(xml, "interval-start-time"), "-");

    host.value.u.host.mask = 0;
    const QByteArray empty = toXml(host.value, 0);
    EXPECT_EQ(empty.count("NOT COLLECTED"), 7) << "a host report whose mask is 0";
}

TEST(StatisticsYang, FlowReportsWithAbsentPartsAndUnknownTypes)
{
    XdrRecord<kiv_vm_statistics> tcp;
    ASSERT_EQ(vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_TCP, &tcp.value), 0);
    tcp.value.u.flow_tcp.tcp->mask = 1ull << 20;
    tcp.value.u.flow_tcp.tcp->rcvr_octets_outoforder = 77;
    QByteArray xml = toXml(tcp.value, 1);
    expectWellFormed(xml);
    EXPECT_EQ(leaf(xml, "rcvr-octets-outoforder"), "77");
    EXPECT_EQ(leaf(xml, "rcvr-lost-event-count"), "NOT COLLECTED");
    vm_statistics_release(&tcp.value);
    tcp.value.stats_type = KIV_VM_STATS_TYPE_FLOW_TCP; // both parts absent
    xml = toXml(tcp.value, 1);
    expectWellFormed(xml);
    EXPECT_EQ(leaf(xml, "segs-in"), "NOT COLLECTED");

    XdrRecord<kiv_vm_statistics> rtp;
    ASSERT_EQ(vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_RTP, &rtp.value), 0);
    ASSERT_EQ(vm_statistics_resize_rtp_ssrcs(&rtp.value.u.flow_rtp, 3), 0);
    rtp.value.u.flow_rtp.ssrcs[1].direction = kiv_flow_direction(2);
    rtp.value.u.flow_rtp.ssrcs[1].es->mask = 1ull << 9; // intra_requests_rcvd only
    std::free(rtp.value.u.flow_rtp.ssrcs[2].rtp);
    rtp.value.u.flow_rtp.ssrcs[2].rtp = nullptr;
    xml = toXml(rtp.value, 2);
    expectWellFormed(xml);
    EXPECT_EQ(xml.count("<rtp-stat-element>"), 3);
    EXPECT_EQ(xml.count("OUTBOUND"), 1) << "direction 2 is outbound";
    EXPECT_EQ(leaf(xml, "intra-request"), "NOT COLLECTED");

    // Type 0: the element is made with an empty choice (which the XML writer then refuses).
    XdrRecord<kiv_vm_statistics> none;
    none.value.interval_start = 1700000000000ull;
    LogCapture log;
    Element element;
    statisticsToYang(none.value, element, 3);
    EXPECT_TRUE(log.contains("Unknown stats type 0"));
    EXPECT_EQ(element.getSeqNumber(), 3u);
    EXPECT_FALSE(element.getIntervalStartTime().isEmpty());
    pm::StatisticsGrouping::StatType::StatTypeEnum selector;
    pm::StatisticsGrouping::StatType::StatTypeUnion cases;
    element.getStatisticsGrouping().getStatType().getStatType(selector, cases);
    EXPECT_TRUE(cases.empty());
}

} // namespace
