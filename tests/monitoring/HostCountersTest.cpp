// The host counters: the two counter files' readers on good and bad text, and the host source's
// differences with their per-interface baselines, over an IP helper of the test's own.
#include "monitoring/TCPHostMonitoringSource.h"

#include "platform/IFConfData.h"
#include "platform/WinIpHelper.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

using namespace kiv;

namespace {

// Counter text in a two-line-per-protocol layout: a line of field names, then a line of values
// under the same prefix. The Tcp InSegs value is 2^64 − 1, the largest value a 64-bit counter can
// hold.
const QByteArray snmp = "Ip: Forwarding DefaultTTL\n"
                        "Ip: 1 64\n"
                        "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens PassiveOpens AttemptFails EstabResets "
                        "CurrEstab InSegs OutSegs RetransSegs InErrs OutRsts InCsumErrors\n"
                        "Tcp: 1 200 120000 -1 10 20 3 4 5 18446744073709551615 7 8 0 0 0\n"
                        "Udp: InDatagrams\n"
                        "Udp: 1\n";

// Interface table: two heading lines, then one row per interface with its name before a colon and
// 16 counters. Receive bytes are the first counter and transmit bytes the ninth. eth0's receive
// bytes sit just below 2^64.
const QByteArray netDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n"
    "    lo: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"
    "  eth0: 18446744073709551000 10 0 0 0 0 0 0 4000 40 0 0 0 0 0 0\n";

TEST(HostCounterFiles, ReadTheFieldsTheyCarry)
{
    TcpStatistics tcp;
    QString error;
    ASSERT_TRUE(parseTcpStatistics(snmp, tcp, error)) << error.toStdString();
    EXPECT_EQ(tcp.attemptFails, 3u);
    EXPECT_EQ(tcp.currEstab, 5u);
    // 2^64 − 1 is read exactly, while 2^64 is refused in the next test.
    EXPECT_EQ(tcp.inSegs, 18446744073709551615ull);
    EXPECT_EQ(tcp.outSegs, 7u);
    EXPECT_EQ(tcp.retransSegs, 8u);

    QList<InterfaceCounters> rows;
    ASSERT_TRUE(parseInterfaceCounters(netDev, rows, error)) << error.toStdString();
    // Rows come in file order, so lo is first and eth0 second.
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1].name, QStringLiteral("eth0"));
    EXPECT_EQ(rows[1].inOctets, 18446744073709551000ull);
    EXPECT_EQ(rows[1].outOctets, 4000u);
}

TEST(HostCounterFiles, MalformedTextIsRefusedWithAReason)
{
    // Keeps only the two heading lines, cut before the lo row, so each case can append its own bad
    // row.
    const QByteArray heading = netDev.left(netDev.indexOf("    lo:"));
    const struct {
        const char* name;
        QByteArray snmp;
        QByteArray dev;
    } cases[] = {
        {"empty files", "", ""},
        {"values line missing", "Tcp: AttemptFails CurrEstab InSegs OutSegs RetransSegs\n", heading + "x\n"},
        {"a field missing", "Tcp: AttemptFails CurrEstab InSegs OutSegs\nTcp: 1 2 3 4\n", heading + "eth0: 1 2\n"},
        {"a negative counter", "Tcp: AttemptFails CurrEstab InSegs OutSegs RetransSegs\nTcp: 1 -2 3 4 5\n",
         heading + "eth0: -1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n"},
        {"a counter beyond 64 bits", "Tcp: AttemptFails CurrEstab InSegs OutSegs RetransSegs\nTcp: 1 2 3 4 "
                                     "18446744073709551616\n",
         heading + "eth0: 18446744073709551616 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n"},
        {"text in place of numbers", "Tcp: AttemptFails CurrEstab InSegs OutSegs RetransSegs\nTcp: a b c d e\n",
         heading + "eth0: a 0 0 0 0 0 0 0 b 0 0 0 0 0 0 0\n"},
        {"no name", "Tcp: AttemptFails\nTcp: 1 2\n", heading + ": 1 0 0 0 0 0 0 0 1 0 0 0 0 0 0 0\n"},
    };
    // Each case has to fail in both parsers, and each parser has to give a reason.
    for (const auto& c : cases) {
        TcpStatistics tcp;
        QList<InterfaceCounters> rows;
        QString error;
        EXPECT_FALSE(parseTcpStatistics(c.snmp, tcp, error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
        // Cleared so the interface parser must write its own reason and cannot pass on the TCP
        // parser's.
        error.clear();
        EXPECT_FALSE(parseInterfaceCounters(c.dev, rows, error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
}

// Counters the test sets between readings; a reading fails while its flag is up.
class FakeIpHelper : public WinIpHelper {
public:
    QList<IFConfData> getAdapters() override { return {}; }
    int getPollInterval() override { return 1000; }
    // error is written even on success, so callers must go by the return value. The counters are
    // copied out whether or not the reading fails.
    bool getTcpStatistics(TcpStatistics& statistics, QString& error) override
    {
        error = QStringLiteral("tcp unreadable");
        statistics = tcp;
        return !failTcp;
    }
    bool getInterfaceCounters(QList<InterfaceCounters>& table, QString& error) override
    {
        error = QStringLiteral("table unreadable");
        table = rows;
        return !failTable;
    }
    // Returns the named row so it can be edited between readings. An unknown name returns a shared
    // static row, so writes to it change no reading.
    InterfaceCounters& row(const char* name)
    {
        for (InterfaceCounters& r : rows)
            if (r.name == QLatin1String(name))
                return r;
        static InterfaceCounters none;
        return none;
    }

    TcpStatistics tcp;
    QList<InterfaceCounters> rows;
    bool failTcp = false;
    bool failTable = false;
};

InterfaceCounters interface(int index, const char* name, int type, quint64 in, quint64 out)
{
    InterfaceCounters row;
    row.index = index;
    row.name = QString::fromLatin1(name);
    row.type = type;
    row.inOctets = in;
    row.outOctets = out;
    return row;
}

class HostSource : public ::testing::Test {
protected:
    // Runs one collection and expects a single host sample under the empty five-tuple, with a
    // start no later than its end. If the list is empty a zeroed struct is returned, so the checks
    // fail instead of reading past the end.
    kiv_vm_stats_host collect()
    {
        SampleMap samples;
        _source.collect(samples);
        EXPECT_EQ(samples.size(), 1u);
        const StatsSamples& list = samples[FiveTuple()];
        EXPECT_EQ(list.size(), 1u);
        EXPECT_LE(list[0]->interval_start, list[0]->interval_end);
        return list.empty() ? kiv_vm_stats_host{} : list[0]->u.host;
    }

    FakeIpHelper _helper;
    // Declared after _helper, which it takes by reference, so the helper is constructed first.
    TCPHostMonitoringSource _source{_helper};
};

TEST_F(HostSource, DifferencesKeepOneBaselinePerInterfaceAndCounter)
{
    _helper.rows = {interface(1, "lo", IFConfData::SoftwareLoopback, 1000, 1000),
                    interface(2, "eth0", IFConfData::EthernetCsmacd, 4294967000ull, 10),
                    interface(3, "gre0", IFConfData::Tunnel, 50, 50),
                    interface(4, "veth0", IFConfData::EthernetCsmacd, 0, 0)};
    // In the order the later checks read them: attemptFails, currEstab, inSegs, outSegs,
    // retransSegs.
    _helper.tcp = {1, 2, 100, 200, 5};
    // Adding the host filter takes the first reading, which is the baseline the next collect
    // subtracts from.
    ASSERT_EQ(_source.addFilter(nullptr), 0);

    // Past 2^32 is no wrap: the counters are 64 bits wide.
    _helper.row("lo").inOctets += 999;
    _helper.row("gre0").inOctets += 999;
    // eth0 goes from 4294967000 to 4294967395, past 2^32 = 4294967296. The difference is read as
    // 395.
    _helper.row("eth0").inOctets = 4294967000ull + 395;
    _helper.row("eth0").outOctets += 20;
    _helper.row("veth0").inOctets += 5;
    _helper.tcp = {2, 9, 110, 230, 6};
    // In comes to 400, eth0's 395 plus veth0's 5. lo and gre0 each gain 999 but are skipped by
    // their type.
    kiv_vm_stats_host h = collect();
    EXPECT_EQ(h.mask, 0x7Fu);
    EXPECT_EQ(h.octets_in, 400u) << "loopback and tunnels never count";
    EXPECT_EQ(h.octets_out, 20u);
    EXPECT_EQ(h.tcp_curr_estab, 9u) << "a level, not a difference";
    // The other TCP fields are differences: 2 − 1, 110 − 100, 230 − 200 and 6 − 5.
    EXPECT_EQ(h.tcp_attempts_fail, 1u);
    EXPECT_EQ(h.tcp_segs_in, 10u);
    EXPECT_EQ(h.tcp_segs_out, 30u);
    EXPECT_EQ(h.tcp_segs_retrans, 1u);

    // A new interface starts its baseline; a removed one keeps what it added; a reset counter
    // starts again from its new value.
    _helper.rows.removeAt(3);
    // eth1 first appears with 123456 already counted. That becomes its baseline, and it adds 0
    // this time.
    _helper.rows.append(interface(7, "eth1", IFConfData::EthernetCsmacd, 123456, 0));
    // eth0's in counter drops from 4294967395 to 10, so it adds nothing now and 10 becomes its new
    // baseline.
    _helper.row("eth0").inOctets = 10;
    _helper.row("eth0").outOctets += 7;
    h = collect();
    EXPECT_EQ(h.octets_in, 0u);
    EXPECT_EQ(h.octets_out, 7u);
    _helper.row("eth0").inOctets += 3;
    _helper.row("eth1").inOctets += 4;
    // 3 from eth0's new baseline plus 4 from eth1's gives 7.
    h = collect();
    EXPECT_EQ(h.octets_in, 7u);
}

TEST_F(HostSource, AFailedReadingAddsNothingAndLeavesItsBitsClear)
{
    _helper.rows = {interface(2, "eth0", IFConfData::EthernetCsmacd, 100, 100)};
    _helper.tcp = {0, 1, 10, 10, 0};
    ASSERT_EQ(_source.addFilter(nullptr), 0);
    // Both readings fail while the counters move on, eth0 in to 150 and inSegs to 15.
    _helper.failTable = true;
    _helper.failTcp = true;
    _helper.row("eth0").inOctets = 150;
    _helper.tcp.inSegs = 15;
    LogCapture log;
    kiv_vm_stats_host h = collect();
    // Nothing is added and every bit stays clear. Both failures are logged with the helper's
    // reasons.
    EXPECT_EQ(h.mask, 0u);
    EXPECT_EQ(h.octets_in, 0u);
    EXPECT_TRUE(log.contains("Error while calling GetIfTable: table unreadable"));
    EXPECT_TRUE(log.contains("Error while calling GetTcpStatisticsEx on protocol IPv4: tcp unreadable"));
    // The next good reading counts from the last good one.
    _helper.failTable = false;
    _helper.failTcp = false;
    // The baselines stayed at the last good reading, 100 and 10, so this reading gives 150 − 100 =
    // 50 and 15 − 10 = 5.
    h = collect();
    EXPECT_EQ(h.mask, 0x7Fu);
    EXPECT_EQ(h.octets_in, 50u);
    EXPECT_EQ(h.tcp_segs_in, 5u);
}

TEST(HostCounters, ThisHostsFilesRead)
{
    TcpStatistics tcp;
    QList<InterfaceCounters> rows;
    QString error;
    // Reads this machine's own counters. The TCP reading is only an EXPECT, so the interface check
    // still runs if it fails.
    EXPECT_TRUE(getWinIpHelper().getTcpStatistics(tcp, error)) << error.toStdString();
    ASSERT_TRUE(getWinIpHelper().getInterfaceCounters(rows, error)) << error.toStdString();
    bool loopback = false;
    for (const InterfaceCounters& row : rows)
        loopback = loopback || (row.name == QLatin1String("lo") && row.type == IFConfData::SoftwareLoopback && row.index > 0);
    EXPECT_TRUE(loopback) << "lo is listed with its index and type";
}

} // namespace
