// Video-monitoring traces through the A - R - B namespaces: a TCP transfer A -> B measured by the
// responders' own monitors, hop 1's byte count set against tshark's view of B's capture over the
// report's interval; and RTP statistics pushed by the application at A summed per direction.
#include "StreamTransfer.h"
#include "HopscanNetnsSupport.h"

#include <QDateTime>
#include <QLocale>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <thread>

using namespace hopscan_e2e;

namespace {

// The report elements of each hop: hop number -> element -> text.
using HopElements = std::map<int, std::map<QString, QString>>;

HopElements hopElements(const QString& report)
{
    HopElements out;
    static const QRegularExpression hop(QStringLiteral("<HopscanHop>(.*?)</HopscanHop>"));
    static const QRegularExpression element(QStringLiteral("<([A-Za-z]+)>([^<]*)</\\1>"));
    for (auto h = hop.globalMatch(report); h.hasNext();) {
        const QString body = h.next().captured(1);
        std::map<QString, QString> elements;
        for (auto e = element.globalMatch(body); e.hasNext();) {
            const auto m = e.next();
            elements[m.captured(1)] = m.captured(2);
        }
        out[elements[QStringLiteral("HopNum")].toInt()] = elements;
    }
    return out;
}

// The report's time format, "*hh:mm:ss.zzz UTC ddd MMM dd yyyy", as Unix seconds (-1: unreadable).
qint64 reportSeconds(const QString& text)
{
    QDateTime t = QLocale::c().toDateTime(text.mid(1), QStringLiteral("hh:mm:ss.zzz 'UTC' ddd MMM dd yyyy"));
    if (!t.isValid())
        return -1;
    t.setTimeSpec(Qt::UTC);
    return t.toSecsSinceEpoch();
}

sockaddr_in socketAddress(const char* address, quint16 port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A TCP connection addressA:7000 -> addressB:7002 between the namespaces.
struct Connection {
    int listener = -1, client = -1, accepted = -1;
    bool open(const Netns& a, const Netns& b)
    {
        const int one = 1;
        {
            Netns::Enter in(b);
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            const sockaddr_in at = socketAddress(addressB, 7002);
            if (!in.ok() || ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0
                || ::listen(listener, 1) != 0)
                return false;
        }
        Netns::Enter in(a);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const sockaddr_in from = socketAddress(addressA, 7000), to = socketAddress(addressB, 7002);
        if (!in.ok() || ::bind(client, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0
            || ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
            return false;
        accepted = ::accept(listener, nullptr, nullptr);
        return accepted >= 0;
    }
    // Sends `bytes` from A and reads them at B; what B read.
    size_t transfer(size_t bytes)
    {
        size_t got = 0;
        std::thread receiver([&] { got = kivtest::receiveBytes(accepted, bytes); });
        kivtest::sendBytes(client, bytes);
        receiver.join();
        return got;
    }
    ~Connection()
    {
        for (int fd : {client, accepted, listener})
            if (fd >= 0)
                ::close(fd);
    }
};

// tshark's view of the A -> B packets of B's capture in [from, from + 10 s).
struct Seen {
    quint64 convFrames = 0;
    double convBytes = 0;   // frame bytes as the conversation table shows them
    double convUnit = 1;    // the unit of that figure
    quint64 ipBytes = 0;    // the IP lengths, summed
    quint64 dataBytes = 0;  // the TCP payloads, summed
    quint64 largest = 0;    // the largest IP packet
};

QString seenIn(const QString& pcap, qint64 from, Seen& seen)
{
    const QString filter = QStringLiteral("ip.src==%1 && tcp.srcport==7000 && frame.time_epoch >= %2 && "
                                          "frame.time_epoch < %3")
                               .arg(QLatin1String(addressA))
                               .arg(from)
                               .arg(from + 10);
    QString conv;
    if (kivtest::run(QStringLiteral("tshark"), {"-n", "-r", pcap, "-q", "-z", "conv,tcp," + filter}, &conv, 30000) != 0)
        return QStringLiteral("tshark -z conv,tcp failed: ") + conv;
    // "<A>:7000 <-> <B>:7002  <- frames, bytes, unit>  <-> frames, bytes, unit> ..." or the
    // other way round; the filter leaves only A's packets, so the total columns are theirs.
    static const QRegularExpression row(QStringLiteral(
        "\\S+\\s+<->\\s+\\S+\\s+\\d+\\s+[\\d,.]+\\s+\\S+\\s+\\d+\\s+[\\d,.]+\\s+\\S+\\s+(\\d+)\\s+([\\d,.]+)\\s+(bytes|kB|MB)"));
    const auto m = row.match(conv);
    if (!m.hasMatch())
        return QStringLiteral("no conversation in: ") + conv;
    seen.convFrames = m.captured(1).toULongLong();
    seen.convUnit = m.captured(3) == QLatin1String("MB") ? 1e6 : m.captured(3) == QLatin1String("kB") ? 1e3 : 1;
    seen.convBytes = QString(m.captured(2)).remove(QLatin1Char(',')).toDouble() * seen.convUnit;

    QString fields;
    if (kivtest::run(QStringLiteral("tshark"), {"-n", "-r", pcap, "-Y", filter, "-T", "fields", "-e", "ip.len", "-e", "tcp.len"},
                     &fields, 30000)
        != 0)
        return QStringLiteral("tshark -T fields failed: ") + fields;
    for (const QString& line : fields.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList c = line.split(QLatin1Char('\t'));
        const quint64 length = c.value(0).toULongLong();
        seen.ipBytes += length;
        seen.dataBytes += c.value(1).toULongLong();
        seen.largest = std::max(seen.largest, length);
    }
    return QString();
}

class HopscanVmNetns : public HopscanNetns {
protected:
    // Reports until `done` holds for the first statistics of each hop seen so far, or the time is
    // up.
    QString waitForHops(TraceClient& client, const std::function<bool(const HopElements&)>& done, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        HopElements merged;
        QString last;
        while (clock.elapsed() < ms) {
            for (const QByteArray& line : client.reports(1, 3000)) {
                const QByteArray xml = line.mid(line.indexOf('<'));
                QString complaint;
                EXPECT_TRUE(kivtest::wellFormed(xml, &complaint)) << complaint.toStdString() << xml.toStdString();
                last = QString::fromUtf8(xml);
                // A hop's statistics stand in the report of the round after its monitor's report.
                for (const auto& hop : hopElements(last)) {
                    if (!hop.second.count(QStringLiteral("IPByteCount")))
                        continue;
                    std::printf("hop %d: IPByteCount %s from %s\n", hop.first,
                                qPrintable(hop.second.at(QStringLiteral("IPByteCount"))),
                                qPrintable(hop.second.at(QStringLiteral("FlowSamplingStartTimestamp"))));
                    merged.emplace(hop.first, hop.second);
                }
            }
            if (done(merged))
                break;
        }
        measured = merged;
        return last;
    }
    // The daemons' output in the files named by KIV_HS_KEEP_LOG with ".a" and ".b" appended.
    static void keepLogs(e2e::Daemon& kivdA, e2e::Daemon& kivdB)
    {
        if (!qEnvironmentVariableIsSet("KIV_HS_KEEP_LOG"))
            return;
        for (auto [daemon, suffix] : {std::make_pair(&kivdA, ".a"), std::make_pair(&kivdB, ".b")}) {
            daemon->waitForOutput("\x01never", 200);
            QFile log(qEnvironmentVariable("KIV_HS_KEEP_LOG") + QLatin1String(suffix));
            if (log.open(QIODevice::WriteOnly))
                log.write(daemon->output());
        }
    }
    void TearDown() override
    {
        if (HasFailure() && daemons.size() == 2)
            keepLogs(*daemons[0], *daemons[1]);
    }
    std::vector<e2e::Daemon*> daemons;
    HopElements measured; // the first statistics of each hop
};

// Both traces run side by side, collecting every 15 s: the responders' monitors report 10 s
// after the first round, the second round takes that report, and the third stores it.
TEST_F(HopscanVmNetns, TcpTransferAndPushedRtpStatisticsThroughTheResponders)
{
    if (QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty())
        GTEST_SKIP() << "tshark is not installed";
    e2e::Daemon kivdA, kivdB;
    daemons = {&kivdA, &kivdB};
    startKivd(kivdA, a);
    startKivd(kivdB, b);
    // The receiving application registers its end of the TCP flow at B; the senders trace from A.
    TraceClient receiver, tcpClient, rtpClient;
    receiver.daemons = tcpClient.daemons = rtpClient.daemons = {&kivdA, &kivdB};
    ASSERT_TRUE(receiver.start(b, kivdB.port(), QStringLiteral("tcp"), 7002, 7000, addressB, addressA))
        << receiver.all().toStdString() << kivdB.output().toStdString();
    ASSERT_TRUE(tcpClient.start(a, kivdA.port(), QStringLiteral("tcp"))) << tcpClient.all().toStdString();
    ASSERT_TRUE(rtpClient.start(a, kivdA.port(), QStringLiteral("udp"), 7010, 7012)) << rtpClient.all().toStdString();
    Connection tcp;
    ASSERT_TRUE(tcp.open(a, b)) << "cannot connect " << addressA << ":7000 to " << addressB << ":7002";

    QTemporaryDir dir;
    const QString pcap = dir.filePath(QStringLiteral("b.pcap"));
    Capture capture;
    ASSERT_TRUE(capture.start(b, QStringLiteral("hsb"), pcap, QStringLiteral("tcp port 7002")));

    // VM-RTP on statistics the application at A pushes once a second, from now on.
    ASSERT_EQ(rtpClient.command("rtpcooked 1", "rtpcooked "), "rtpcooked 0");
    QByteArray created = rtpClient.command("vm 1", "vm ");
    ASSERT_TRUE(created.startsWith("vm 0 ")) << created.toStdString() << kivdA.output().toStdString();
    rtpClient.send("pushrtp 14");

    // VM-TCP: the first round makes the monitors, whose first interval holds all of one burst.
    created = tcpClient.command("vm 0", "vm ");
    ASSERT_TRUE(created.startsWith("vm 0 ")) << created.toStdString() << kivdA.output().toStdString();
    // Both ends' monitors of the TCP trace (and A's of the RTP one) exist before the burst: made,
    // not only asked for, since opening the capture takes a while (its ring is large).
    const auto monitors = [](e2e::Daemon& d) {
        d.waitForOutput("\x01never", 20);
        return d.output().count("MonitoringService::createMonitor: returning monitor handle");
    };
    ASSERT_TRUE(kivtest::waitUntil([&] { return monitors(kivdA) >= 2 && monitors(kivdB) >= 1; }, 8000))
        << kivdB.output().right(4000).toStdString();
    constexpr size_t burst = 1u << 20;
    ASSERT_EQ(tcp.transfer(burst), burst);
    QString report = waitForHops(
        tcpClient, [](const HopElements& h) { return h.count(0) && h.count(1); }, 40000);
    capture.stop();
    ASSERT_TRUE(measured.count(1)) << "no statistics from B: " << report.toStdString()
                                   << kivdB.output().right(6000).toStdString();
    ASSERT_TRUE(measured.count(0)) << "no statistics from A: " << report.toStdString();
    auto& far = measured[1];
    auto& near = measured[0];

    const qint64 start = reportSeconds(far[QStringLiteral("FlowSamplingStartTimestamp")]);
    ASSERT_GT(start, 0) << far[QStringLiteral("FlowSamplingStartTimestamp")].toStdString();
    Seen seen;
    const QString trouble = seenIn(pcap, start, seen);
    ASSERT_TRUE(trouble.isEmpty()) << trouble.toStdString();
    const quint64 ipByteCount = far[QStringLiteral("IPByteCount")].toULongLong();
    std::printf("hop 1 IPByteCount %llu; tshark over [%lld, %lld): conv,tcp %llu frames, %.0f bytes; IP bytes %llu, "
                "largest packet %llu, data %llu\n",
                (unsigned long long)ipByteCount, (long long)start, (long long)start + 10,
                (unsigned long long)seen.convFrames, seen.convBytes, (unsigned long long)seen.ipBytes,
                (unsigned long long)seen.largest, (unsigned long long)seen.dataBytes);
    EXPECT_GE(seen.dataBytes, burst) << "the burst lies within the report's interval";
    const double onePacket = double(std::max<quint64>(seen.largest, 1500));
    EXPECT_LE(std::abs(double(ipByteCount) - double(seen.ipBytes)), onePacket);
    // The conversation table counts frames (14 bytes of Ethernet header each), shown rounded.
    EXPECT_LE(std::abs(double(ipByteCount) - (seen.convBytes - 14.0 * double(seen.convFrames))),
              onePacket + seen.convUnit / 2);
    EXPECT_LE(std::abs(double(far[QStringLiteral("MediaByteCount")].toULongLong()) - double(seen.dataBytes)), onePacket);
    // B sees the flow come in, A sees it leave.
    EXPECT_EQ(far[QStringLiteral("FlowDirection")], QStringLiteral("1"));
    EXPECT_EQ(far[QStringLiteral("MediaStopEventOccurred")], QStringLiteral("0"));
    EXPECT_EQ(far[QStringLiteral("IPTTL")], QStringLiteral("63")) << "one router on the way";
    EXPECT_EQ(far[QStringLiteral("IPProtocol")], QStringLiteral("6"));
    EXPECT_EQ(near[QStringLiteral("FlowDirection")], QStringLiteral("2"));
    EXPECT_GE(near[QStringLiteral("MediaByteCount")].toULongLong(), burst);
    EXPECT_GE(near[QStringLiteral("IPByteCount")].toULongLong(), burst);

    // Per record SSRC 1 and 2 go out with 80 packets, 80000 octets, 81 expected and 1 lost;
    // the inbound SSRC 3 stays out of the sums.
    EXPECT_EQ(rtpClient.line("pushrtp ", 20000), "pushrtp 14 0");
    report = waitForHops(rtpClient, [](const HopElements& h) { return h.count(0) != 0; }, 25000);
    ASSERT_TRUE(measured.count(0)) << report.toStdString() << kivdA.output().right(6000).toStdString();
    auto& sender = measured[0];
    const quint64 packets = sender[QStringLiteral("MediaPacketCount")].toULongLong();
    ASSERT_GT(packets, 0u) << report.toStdString();
    ASSERT_EQ(packets % 80, 0u) << report.toStdString();
    const quint64 records = packets / 80;
    std::printf("hop 0 RTP over %llu records: jitter %s us, loss %s%%, media byte rate %s\n", (unsigned long long)records,
                qPrintable(sender[QStringLiteral("RTPInterarrivalJitterAverage")]),
                qPrintable(sender[QStringLiteral("RTPLossPercent")]),
                qPrintable(sender[QStringLiteral("MediaByteRateAverage")]));
    EXPECT_EQ(sender[QStringLiteral("MediaByteCount")].toULongLong(), records * 80000);
    EXPECT_EQ(sender[QStringLiteral("RTPPacketsExpected")].toULongLong(), records * 81);
    EXPECT_EQ(sender[QStringLiteral("RTPPacketsLost")].toULongLong(), records);
    EXPECT_EQ(sender[QStringLiteral("RTPPacketLostEventCount")].toULongLong(), records);
    EXPECT_EQ(sender[QStringLiteral("IPPacketCount")].toULongLong(), records * 80);
    EXPECT_EQ(sender[QStringLiteral("FlowDirection")], QStringLiteral("2"));
    EXPECT_EQ(sender[QStringLiteral("IPProtocol")], QStringLiteral("17"));
    for (const char* element : {"RTPInterarrivalJitterAverage", "MediaByteRateAverage", "RTPLossPercent"})
        EXPECT_TRUE(sender.count(QLatin1String(element))) << element << " in " << report.toStdString();

    EXPECT_EQ(tcpClient.command("destroy", "destroy "), "destroy 0");
    EXPECT_EQ(rtpClient.command("destroy", "destroy "), "destroy 0");
    keepLogs(kivdA, kivdB);
    EXPECT_EQ(kivdA.stop(), 0);
    EXPECT_EQ(kivdB.stop(), 0);
    EXPECT_FALSE(kivdA.output().contains("AddressSanitizer")) << kivdA.output().toStdString();
    EXPECT_FALSE(kivdB.output().contains("AddressSanitizer")) << kivdB.output().toStdString();
}

} // namespace
