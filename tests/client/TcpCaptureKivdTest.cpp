// TCP flow monitors end to end: a real kivd in one network namespace measures a TCP flow through
// its packet capture, made and read through kivclient4, while tcpdump writes the same packets to
// a file; the monitor's figures are then checked against tshark's analysis of that file. The
// flow is a bulk transfer to a second namespace over a veth pair, plain and with random loss
// (an nft drop rule), or the scripted captures replayed onto the veth with tcpreplay.
#include "NetnsEntry.h"
#include "StreamTransfer.h"
#include "KivdProcess.h"
#include "TcpFigures.h"
#include "TestAddresses.h"
#include "kiv.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const unsigned char* u(const char* text)
{
    return reinterpret_cast<const unsigned char*>(text);
}

bool ipCommand(const QStringList& args)
{
    return kivtest::runTool(QStringLiteral("ip"), args, nullptr) == 0;
}

// Namespace a (kivd, tcpdump, the flow's local end) and b joined by kva/kvb.
struct Veth {
    QString a = QStringLiteral("kivta%1").arg(::getpid());
    QString b = QStringLiteral("kivtb%1").arg(::getpid());
    bool ok = false;
    Veth(const char* local, const char* remote)
    {
        ok = ipCommand({"netns", "add", a}) && ipCommand({"netns", "add", b})
             && ipCommand({"-n", a, "link", "set", "lo", "up"})
             && ipCommand({"-n", a, "link", "add", "kva", "type", "veth", "peer", "name", "kvb", "netns", b})
             && ipCommand({"-n", a, "link", "set", "kva", "address", "02:00:00:00:00:01"})
             && ipCommand({"-n", a, "addr", "add", QString::fromLatin1(local) + "/24", "dev", "kva"})
             && ipCommand({"-n", b, "addr", "add", QString::fromLatin1(remote) + "/24", "dev", "kvb"})
             && ipCommand({"-n", a, "link", "set", "kva", "up"}) && ipCommand({"-n", b, "link", "set", "kvb", "up"});
    }
    ~Veth()
    {
        ipCommand({"netns", "del", a});
        ipCommand({"netns", "del", b});
    }
};

// One bulk scenario: `setup` (a command run in namespace b, or none) shapes the path first;
// "@loss" stands for a file of nft rules dropping 1% of the flow's packets at random.
struct BulkScenario {
    const char* name;
    QStringList setup;
    bool lossy;
    size_t bytes = 64u << 20;
    // Collections come on time. Unpaced at several Gbit/s a sanitizer build drains its ring for
    // seconds after the transfer: its collections come late, and its samples rightly say so.
    bool onTime = true;
};

QByteArray linesWith(const QByteArray& output, const QByteArray& text)
{
    QByteArray found;
    for (const QByteArray& line : output.split('\n'))
        if (line.contains(text))
            found += line + '\n';
    return found;
}

// The packets the kernel dropped that a tool or kivd reports in its output (-1: it says none).
long long droppedIn(const QString& output, const QRegularExpression& pattern)
{
    long long total = -1;
    for (auto m = pattern.globalMatch(output); m.hasNext();)
        total = std::max(total, 0LL) + m.next().captured(1).toLongLong();
    return total;
}

class TcpMonitorAgainstKivd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces and packet capture";
        }
        for (const char* tool : {"/usr/bin/tshark", "/usr/bin/tcpdump"}) {
            if (!QFileInfo::exists(QString::fromLatin1(tool))) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
    }
    void TearDown() override
    {
        if (_clientUp) {
            EXPECT_EQ(kiv_exit(), 0);
        }
        qunsetenv("KIV_IPC_PORT");
        _kivd.reset();
        _in.reset();
        _veth.reset();
    }

    // kivd and this process's client in namespace a.
    bool start(const char* local, const char* remote, const QByteArray& config = QByteArray())
    {
        _veth = std::make_unique<Veth>(local, remote);
        if (!_veth->ok)
            return false;
        _in = std::make_unique<kivtest::NetnsEntry>(_veth->a);
        if (!_in->ok())
            return false;
        _kivd = std::make_unique<e2e::Daemon>();
        // Quiet loggers: nobody drains the daemon's output during a transfer.
        _kivd->start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"),
                      _kivd->writeConfig(config, "[Loggers]\ndefault=stdout;Info\n")});
        if (!_kivd->waitForOutput("Server listening on", 15000))
            return false;
        qputenv("KIV_IPC_PORT", QByteArray::number(_kivd->port()));
        kiv_client_attr_t attr{};
        _clientUp = kiv_init2(u("tcp-capture"), u("1.0"), &attr) == 0;
        return _clientUp && kiv_session_create(&_session) == 0;
    }

    kiv_handle_t flow(const char* local, uint16_t localPort, const char* remote, uint16_t remotePort)
    {
        kiv_flow_attr_t* attr = nullptr;
        EXPECT_EQ(kiv_flow_attr_create(&attr), 0);
        EXPECT_EQ(kiv_flow_set_attr_tcp_raw(attr), 0);
        const kiv_netaddr_t l = testaddr::v4(local, localPort), r = testaddr::v4(remote, remotePort);
        kiv_handle_t f = 0;
        EXPECT_EQ(kiv_flow_create_with_attr(_session, &l, &r, KIV_IP_PROTOCOL_TCP, attr, &f), 0);
        kiv_flow_attr_free(attr);
        return f;
    }

    // tcpdump on kva, writing headers only; a long transfer gets a buffer of 512 MiB and no
    // write per packet.
    bool startTcpdump(const QString& file, bool bulk = false)
    {
        _tcpdump = std::make_unique<QProcess>();
        _tcpdump->setProcessChannelMode(QProcess::MergedChannels);
        const QStringList mode = bulk ? QStringList{"-B", "524288"} : QStringList{"-U", "--immediate-mode"};
        _tcpdump->start(QStringLiteral("/usr/bin/tcpdump"),
                        QStringList{"-n"} + mode + QStringList{"-i", "kva", "-s", "128", "-w", file, "tcp"});
        QByteArray said;
        QElapsedTimer clock;
        clock.start();
        while (!said.contains("listening on") && clock.elapsed() < 5000) {
            _tcpdump->waitForReadyRead(50);
            said += _tcpdump->readAll();
        }
        return said.contains("listening on");
    }
    // Stops tcpdump once its file has stopped growing (it writes each packet as it reads it);
    // what it says of its packets and the kernel's drops.
    QString stopTcpdump(const QString& file)
    {
        QElapsedTimer clock, still;
        clock.start();
        still.start();
        qint64 size = -1;
        while (still.elapsed() < 1200 && clock.elapsed() < 15000) {
            QThread::msleep(100);
            const qint64 now = QFileInfo(file).size();
            if (now != size) {
                size = now;
                still.restart();
            }
        }
        _tcpdump->terminate();
        _tcpdump->waitForFinished(5000);
        const QString said = QString::fromLocal8Bit(_tcpdump->readAll());
        _tcpdump.reset();
        return said;
    }

    // The monitor's report since its creation, once the collection cycles have taken in as many
    // packets as tcpdump saw (or 10 s have passed).
    bool report(kiv_vm_handle_t monitor, uint64_t expectedPackets, tcpfig::Figures& f, bool& lossOfConfidence)
    {
        QElapsedTimer clock;
        clock.start();
        bool ok = false;
        do {
            QThread::msleep(500);
            _kivd->waitForOutput("never printed", 10);
            ok = readReport(monitor, f, lossOfConfidence);
        } while ((!ok || f.out.packets + f.in.packets < expectedPackets) && clock.elapsed() < 10000);
        return ok;
    }
    bool readReport(kiv_vm_handle_t monitor, tcpfig::Figures& f, bool& lossOfConfidence)
    {
        kiv_vm_statistics_t* stats = nullptr;
        const int rc = kiv_vm_get_stats(monitor, 0, &stats);
        const bool ok = rc == 0 && stats && stats->stats_type == KIV_VM_STATS_TYPE_FLOW_TCP && stats->u.flow_tcp.ip
                        && stats->u.flow_tcp.tcp;
        if (ok) {
            const kiv_vm_stats_ip& ip = *stats->u.flow_tcp.ip;
            const kiv_vm_stats_tcp& tcp = *stats->u.flow_tcp.tcp;
            f.out = {ip.pkt_count_out, ip.octets_out, tcp.data_segs_out, tcp.data_octets_out, tcp.segs_retrans};
            f.in = {ip.pkt_count_in, ip.octets_in, tcp.data_segs_in, tcp.data_octets_in, tcp.rcvr_lost_event_count};
            f.rttCount = tcp.rtt_count;
            f.meanRtt = tcp.rtt_count ? double(tcp.rtt_sum) / double(tcp.rtt_count) : 0;
            lossOfConfidence = stats->loss_of_confidence;
        }
        kiv_vm_statistics_free(stats);
        return ok;
    }

    void compare(const char* name, const tcpfig::Figures& ours, const tcpfig::Figures& theirs)
    {
        std::printf("[%s] kivd:   %s\n[%s] tshark: %s (all acks %.3f ms)\n", name, tcpfig::describe(ours).c_str(),
                    name, tcpfig::describe(theirs).c_str(), theirs.meanRttAll);
        for (auto side : {&tcpfig::Figures::out, &tcpfig::Figures::in}) {
            EXPECT_EQ((ours.*side).packets, (theirs.*side).packets);
            EXPECT_EQ((ours.*side).octets, (theirs.*side).octets);
            EXPECT_EQ((ours.*side).dataSegments, (theirs.*side).dataSegments);
            EXPECT_EQ((ours.*side).dataOctets, (theirs.*side).dataOctets);
            EXPECT_TRUE(tcpfig::closeCount((ours.*side).repeated, (theirs.*side).repeated))
                << (ours.*side).repeated << " vs " << (theirs.*side).repeated;
        }
        EXPECT_GT(ours.rttCount, 0u);
        EXPECT_NEAR(ours.meanRtt, theirs.meanRtt, std::max(0.1 * theirs.meanRtt, 0.5)) << "ms";
    }

    void runBulk(const std::vector<BulkScenario>& scenarios)
    {
        QTemporaryDir dir;
        uint16_t port = 41000;
        for (const BulkScenario& s : scenarios) {
            SCOPED_TRACE(s.name);
            const uint16_t localPort = port++, remotePort = port++;
            if (!s.setup.isEmpty()) {
                QStringList command = s.setup;
                QTemporaryFile script;
                if (command.last() == QLatin1String("@loss")) {
                    ASSERT_TRUE(script.open());
                    script.write(QStringLiteral("add table inet kivloss\n"
                                                "add chain inet kivloss in { type filter hook input priority 0 ; }\n"
                                                "add rule inet kivloss in tcp dport %1 numgen random mod 100 < 1 drop\n")
                                     .arg(remotePort)
                                     .toLatin1());
                    script.flush();
                    command.last() = script.fileName();
                }
                QString err;
                ASSERT_EQ(kivtest::runTool(QStringLiteral("ip"), QStringList{"netns", "exec", _veth->b} + command,
                                           nullptr, &err),
                          0)
                    << err.toStdString();
            }
            const kiv_handle_t f = flow("10.82.0.1", localPort, "10.82.0.2", remotePort);
            kiv_vm_handle_t monitor = 0;
            ASSERT_EQ(kiv_vm_create_monitor(f, 0, 0, &monitor), 0) << _kivd->output().toStdString();
            const QString pcap = dir.filePath(QStringLiteral("bulk%1.pcap").arg(localPort));
            const bool large = s.bytes > (64u << 20);
            ASSERT_TRUE(startTcpdump(pcap, large));
            QElapsedTimer clock;
            clock.start();
            bulkTransfer(localPort, remotePort, s.bytes);
            const qint64 transferMs = clock.elapsed();
            const QString said = stopTcpdump(pcap);
            std::printf("[%s] transfer: %lld ms; tcpdump: %s\n", s.name, static_cast<long long>(transferMs),
                        qPrintable(said.simplified()));
            tcpfig::Figures theirs;
            ASSERT_EQ(tcpfig::fromTshark(pcap, QStringLiteral("10.82.0.1"), localPort, theirs), "");
            tcpfig::Figures ours;
            bool lossOfConfidence = true;
            ASSERT_TRUE(report(monitor, theirs.out.packets + theirs.in.packets, ours, lossOfConfidence))
                << _kivd->output().toStdString();
            // The collection after the last packets says whether the capture dropped any.
            _kivd->waitForOutput("never printed", 1500);
            const long long tcpdumpDrops =
                droppedIn(said, QRegularExpression(QStringLiteral("(\\d+) packets? dropped by kernel")));
            const long long kivdDrops = droppedIn(QString::fromLocal8Bit(_kivd->output()),
                                                  QRegularExpression(QStringLiteral("kva dropped (\\d+) packets")));
            std::printf("[%s] kernel drops: tcpdump %lld, kivd %lld\n", s.name, tcpdumpDrops,
                        std::max(kivdDrops, 0LL));
            // Where tcpdump lost packets its file is no measure: only kivd's own loss is judged.
            if (tcpdumpDrops != 0) {
                std::printf("[%s] tcpdump dropped packets: the figures are not compared\n", s.name);
                EXPECT_EQ(kivdDrops, -1) << "kivd's capture dropped packets";
                EXPECT_EQ(kiv_vm_destroy_monitor(monitor), 0);
                EXPECT_EQ(kiv_flow_destroy(f), 0);
                continue;
            }
            const QByteArray why = linesWith(_kivd->output(), "onfidence") + linesWith(_kivd->output(), "Error detected");
            if (s.onTime)
                EXPECT_FALSE(lossOfConfidence) << "kivd says:\n" << why.toStdString();
            else if (lossOfConfidence)
                std::printf("[%s] samples flagged, collections late:\n%s", s.name, why.constData());
            EXPECT_EQ(kivdDrops, -1) << "kivd logged capture drops";
            compare(s.name, ours, theirs);
            if (s.lossy) {
                EXPECT_GT(theirs.out.repeated, 0u) << "the loss rule dropped nothing";
            }
            EXPECT_EQ(kiv_vm_destroy_monitor(monitor), 0);
            EXPECT_EQ(kiv_flow_destroy(f), 0);
        }
    }

    // A transfer from a (local) to b, sent as fast as the path takes it.
    void bulkTransfer(uint16_t localPort, uint16_t remotePort, size_t bytes)
    {
        int listener;
        {
            kivtest::NetnsEntry in(_veth->b);
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_storage addr = tcpfig::socketAddress("10.82.0.2", remotePort);
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in)), 0);
            ::listen(listener, 1);
        }
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage local = tcpfig::socketAddress("10.82.0.1", localPort);
        sockaddr_storage remote = tcpfig::socketAddress("10.82.0.2", remotePort);
        ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&local), sizeof(sockaddr_in)), 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&remote), sizeof(sockaddr_in)), 0);
        const int accepted = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(accepted, 0);
        std::thread receiver([&] { kivtest::receiveBytes(accepted, bytes); });
        const size_t out = kivtest::sendBytes(client, bytes);
        receiver.join();
        ::close(client);
        ::close(accepted);
        ::close(listener);
        EXPECT_EQ(out, bytes);
    }

    std::unique_ptr<Veth> _veth;
    std::unique_ptr<kivtest::NetnsEntry> _in;
    std::unique_ptr<e2e::Daemon> _kivd;
    std::unique_ptr<QProcess> _tcpdump;
    bool _clientUp = false;
    kiv_handle_t _session = 0;
};

TEST_F(TcpMonitorAgainstKivd, BulkTransferPlainAndWithRandomLoss)
{
    ASSERT_TRUE(start("10.82.0.1", "10.82.0.2")) << (_kivd ? _kivd->output().toStdString() : "no veth");
    // 1% of the data dropped at b's input, after the capture at a has seen it.
    runBulk({{"bulk 64 MiB", {}, false},
             {"bulk 64 MiB, nft numgen random 1% loss", {"nft", "-f", "@loss"}, true}});
}

// A gigabyte as fast as the veth takes it, every packet one segment (no offloads on either end):
// over a million packets at several hundred thousand a second, each of them counted.
TEST_F(TcpMonitorAgainstKivd, UnpacedGigabyteWithOffloadsOff)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/sbin/ethtool"))) {
        GTEST_SKIP() << "ethtool is not installed (scripts/install-deps.sh installs it)";
    }
    // kivd's capture ring as large as tcpdump's buffer, room for the whole transfer: it runs at
    // several times the 1 Gbit/s the default ring is made for, and this sanitizer build on a host
    // shared with other work may fall behind for a while (the release build's pace is measured
    // by bench/driver).
    ASSERT_TRUE(start("10.82.0.1", "10.82.0.2", "[VM]\nwindriver.ring_size_kb = 524288\n"))
        << (_kivd ? _kivd->output().toStdString() : "no veth");
    for (const QString& end : {_veth->a + "/kva", _veth->b + "/kvb"}) {
        QString err;
        ASSERT_EQ(kivtest::runTool(QStringLiteral("ip"),
                                   {"netns", "exec", end.section('/', 0, 0), "/usr/sbin/ethtool", "-K",
                                    end.section('/', 1), "tso", "off", "gso", "off", "gro", "off"},
                                   nullptr, &err),
                  0)
            << err.toStdString();
    }
    BulkScenario gigabyte{"bulk 1 GiB, offloads off, unpaced", {}, false};
    gigabyte.bytes = size_t(1) << 30;
#if defined(__SANITIZE_ADDRESS__)
    gigabyte.onTime = false;
#endif
    runBulk({gigabyte});
}

TEST_F(TcpMonitorAgainstKivd, BulkTransferUnderNetemDelayLossAndReorder)
{
    {
        Veth probe("10.83.0.1", "10.83.0.2");
        if (!probe.ok) {
            GTEST_SKIP() << "cannot create namespaces and a veth pair";
        }
        QString err;
        if (kivtest::runTool(QStringLiteral("tc"), {"-n", probe.b, "qdisc", "add", "dev", "kvb", "root", "netem"},
                             nullptr, &err)
            != 0) {
            GTEST_SKIP() << "the kernel has no sch_netem, so no netem delay, loss or reordering (tc: "
                         << err.simplified().toStdString() << ")";
        }
    }
    ASSERT_TRUE(start("10.82.0.1", "10.82.0.2")) << (_kivd ? _kivd->output().toStdString() : "no veth");
    // On b's way back: the acknowledgements are delayed, lost or reordered.
    runBulk({{"bulk 64 MiB, netem delay 10ms", {"tc", "qdisc", "replace", "dev", "kvb", "root", "netem", "delay", "10ms"},
              false},
             {"bulk 64 MiB, netem loss 1%", {"tc", "qdisc", "replace", "dev", "kvb", "root", "netem", "loss", "1%"}, false},
             {"bulk 64 MiB, netem delay 10ms reorder 25%",
              {"tc", "qdisc", "replace", "dev", "kvb", "root", "netem", "delay", "10ms", "reorder", "25%", "50%"},
              false}});
}

TEST_F(TcpMonitorAgainstKivd, ScriptedCapturesReplayedOntoTheVeth)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/tcpreplay"))) {
        GTEST_SKIP() << "tcpreplay is not installed";
    }
    QTemporaryDir dir;
    QString err;
    const int rc = kivtest::runTool(QStringLiteral("/usr/bin/python3"),
                                    {QStringLiteral(KIV_TCP_SCENARIOS), dir.filePath(QStringLiteral("scripted"))},
                                    nullptr, &err);
    if (rc != 0 && err.contains(QStringLiteral("No module named 'scapy'")))
        GTEST_SKIP() << "python3-scapy is not installed";
    ASSERT_EQ(rc, 0) << err.toStdString();
    ASSERT_TRUE(start("10.0.0.1", "10.0.0.2")) << (_kivd ? _kivd->output().toStdString() : "no veth");
    const kiv_handle_t f = flow("10.0.0.1", 40000, "10.0.0.2", 80);
    for (const char* name :
         {"handshake", "delayed_acks", "cumulative_acks", "retransmission", "reorder", "loss", "seqwrap"}) {
        SCOPED_TRACE(name);
        kiv_vm_handle_t monitor = 0;
        ASSERT_EQ(kiv_vm_create_monitor(f, 0, 0, &monitor), 0) << _kivd->output().toStdString();
        const QString pcap = dir.filePath(QString::fromLatin1(name) + "-live.pcap");
        ASSERT_TRUE(startTcpdump(pcap));
        ASSERT_EQ(kivtest::runTool(QStringLiteral("ip"),
                                   {"netns", "exec", _veth->b, "tcpreplay", "-q", "-i", "kvb",
                                    dir.filePath(QStringLiteral("scripted/%1.pcap").arg(QString::fromLatin1(name)))},
                                   nullptr, &err),
                  0)
            << err.toStdString();
        stopTcpdump(pcap);
        tcpfig::Figures theirs;
        ASSERT_EQ(tcpfig::fromTshark(pcap, QStringLiteral("10.0.0.1"), 40000, theirs), "");
        tcpfig::Figures ours;
        bool lossOfConfidence = true;
        ASSERT_TRUE(report(monitor, theirs.out.packets + theirs.in.packets, ours, lossOfConfidence))
            << _kivd->output().toStdString();
        EXPECT_FALSE(lossOfConfidence);
        compare(name, ours, theirs);
        // The next scenario starts with a new filter and engine.
        EXPECT_EQ(kiv_vm_destroy_monitor(monitor), 0);
    }
    EXPECT_EQ(kiv_flow_destroy(f), 0);
}

} // namespace
