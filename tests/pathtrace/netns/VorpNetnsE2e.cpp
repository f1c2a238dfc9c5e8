// Two namespaces joined by a veth pair, as root: a peer program in each runs the RSVP instance
// with a VORP transport. B admits responder sessions; A traces a UDP flow towards B with system,
// application-health, administration and proxy requests. B's capture shows the request Paths and the
// TransportNotify answers; A's decoded answers hold B's address, interface and counters; B's
// responders end by PathTear and by inactivity.
#include "DriverTestSupport.h"
#include "NetnsCapture.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using kivtest::Netns;

namespace {

QString peerProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/vorp_netns_peer");
}

QStringList inside(const Netns& ns, const QStringList& command)
{
    return QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns.name()} + command;
}

QByteArray runInside(const Netns& ns, const QStringList& command)
{
    QProcess p;
    p.start(QStringLiteral("ip"), inside(ns, command));
    p.waitForFinished(20000);
    return p.readAllStandardOutput();
}

// The answers of one kind, in order.
QStringList answers(const QString& output, const QString& kind)
{
    QStringList out;
    for (const QString& line : output.split(QLatin1Char('\n')))
        if (line.startsWith(QStringLiteral("answer ") + kind + QLatin1Char(' ')))
            out << line;
    return out;
}

uint64_t element(const QString& line, const QString& name)
{
    const QRegularExpression re(QStringLiteral("<") + name + QStringLiteral(">([0-9]+)<"));
    const auto m = re.match(line);
    return m.hasMatch() ? m.captured(1).toULongLong() : ~0ull;
}

TEST(VorpNetns, tracesCrossAVethPair)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "raw sockets and network namespaces need root";
    if (QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty())
        GTEST_SKIP() << "tshark is not installed";
    Netns a;
    Netns b;
    if (!a.ok() || !b.ok())
        GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
    ASSERT_TRUE(a.ip({"link", "add", "vpa", "type", "veth", "peer", "name", "vpb", "netns", b.name()}));
    ASSERT_TRUE(a.ip({"addr", "add", "10.47.0.1/24", "dev", "vpa"}));
    ASSERT_TRUE(b.ip({"addr", "add", "10.47.0.2/24", "dev", "vpb"}));
    ASSERT_TRUE(a.ip({"link", "set", "vpa", "up"}));
    ASSERT_TRUE(b.ip({"link", "set", "vpb", "up"}));
    ASSERT_TRUE(a.ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(b.ip({"link", "set", "lo", "up"}));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pcap = dir.filePath(QStringLiteral("b.pcapng"));
    kivtest::NetnsCapture capture;
    ASSERT_TRUE(capture.start(b, QStringLiteral("vpb"), pcap)) << capture.banner().constData();

    QProcess responder;
    responder.start(QStringLiteral("ip"), inside(b, {peerProgram(), QStringLiteral("responder"), QStringLiteral("30"), QStringLiteral("10")}));
    ASSERT_TRUE(responder.waitForStarted(10000));
    ASSERT_TRUE(kivtest::waitUntil(
        [&] {
            responder.waitForReadyRead(50);
            return responder.peek(4096).contains("ready") || responder.state() == QProcess::NotRunning;
        },
        10000));
    ASSERT_TRUE(responder.peek(4096).contains("ready")) << responder.readAllStandardError().constData();

    QProcess initiator;
    initiator.start(QStringLiteral("ip"), inside(a, {peerProgram(), QStringLiteral("initiator"),
                                                     QStringLiteral("10.47.0.1"), QStringLiteral("10.47.0.2")}));
    ASSERT_TRUE(initiator.waitForFinished(30000));
    const QString out = QString::fromLocal8Bit(initiator.readAllStandardOutput());
    const QByteArray rxBytes = runInside(b, {QStringLiteral("cat"), QStringLiteral("/sys/class/net/vpb/statistics/rx_bytes")});
    ASSERT_TRUE(responder.waitForFinished(40000));
    const QString bOut = QString::fromLocal8Bit(responder.readAllStandardOutput());
    capture.stop();
    SCOPED_TRACE(("A:\n" + out + "\nB:\n" + bOut).toStdString());
    EXPECT_EQ(initiator.exitCode(), 0);

    // System interface: B's address and interface, its ingress counters as sysfs shows them
    // (within the packets that crossed since).
    const QStringList interface = answers(out, QStringLiteral("interface"));
    ASSERT_EQ(interface.size(), 1);
    EXPECT_TRUE(interface[0].contains(QStringLiteral(" hop=1 ttl=255 ")));
    EXPECT_TRUE(interface[0].contains(QStringLiteral("10.47.0.2")));
    EXPECT_TRUE(interface[0].contains(QStringLiteral("vpb")));
    const uint64_t octets = element(interface[0], QStringLiteral("OctetInputatIngress"));
    const uint64_t sysfs = rxBytes.trimmed().toULongLong();
    EXPECT_LE(octets, sysfs);
    EXPECT_LT(sysfs - octets, 20000u) << "rx_bytes " << sysfs << " octets " << octets;
    // The link speed in Mbit/s as B's sysfs tells it; veth tells none on older kernels.
    bool known = false;
    const qlonglong mbits = runInside(b, {QStringLiteral("cat"), QStringLiteral("/sys/class/net/vpb/speed")}).trimmed().toLongLong(&known);
    EXPECT_EQ(element(interface[0], QStringLiteral("IngressIfSpeed")), known && mbits > 0 ? uint64_t(mbits) * 1000000 : 0u);

    const QStringList cpu = answers(out, QStringLiteral("cpu"));
    ASSERT_EQ(cpu.size(), 1);
    EXPECT_LE(element(cpu[0], QStringLiteral("OneMinCPUUtilization")), 100u);
    const QStringList memory = answers(out, QStringLiteral("memory"));
    ASSERT_EQ(memory.size(), 1);
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    ASSERT_TRUE(meminfo.open(QIODevice::ReadOnly));
    const QString mem = QString::fromLatin1(meminfo.readAll());
    const auto kb = [&](const char* key) {
        return QRegularExpression(QLatin1String(key) + QStringLiteral(":\\s+([0-9]+)")).match(mem).captured(1).toULongLong();
    };
    const int64_t load = int64_t(100 - kb("MemAvailable") * 100 / kb("MemTotal"));
    EXPECT_NEAR(double(element(memory[0], QStringLiteral("ProcessorMemoryUtilization"))), double(load), 5.0);

    const QStringList health = answers(out, QStringLiteral("health"));
    ASSERT_EQ(health.size(), 2);
    EXPECT_EQ(element(health[0], QStringLiteral("ApplicationHealthRequestsReceived")), 0u);
    EXPECT_EQ(element(health[1], QStringLiteral("ApplicationHealthRequestsReceived")), 1u);

    ASSERT_EQ(answers(out, QStringLiteral("a3")).size(), 1);
    EXPECT_TRUE(answers(out, QStringLiteral("a3"))[0].contains(QStringLiteral("blocks=9,")));
    ASSERT_EQ(answers(out, QStringLiteral("a4")).size(), 1);
    EXPECT_TRUE(answers(out, QStringLiteral("a4"))[0].contains(QStringLiteral("blocks=14,")));
    EXPECT_TRUE(answers(out, QStringLiteral("a2")).isEmpty());

    // A proxy request: B acknowledges it, traces the reverse flow B -> A (hop 0 at B itself) and
    // reflects that answer in a tunneled block.
    const QStringList proxy = answers(out, QStringLiteral("proxy"));
    ASSERT_GE(proxy.size(), 2);
    EXPECT_TRUE(proxy[0].contains(QStringLiteral("blocks=9,12,")));
    EXPECT_TRUE(proxy[1].contains(QStringLiteral("blocks=9,4,13,")));
    EXPECT_TRUE(proxy[1].contains(QStringLiteral("ProcessorMemoryUtilization")));

    // Eight traces closed by PathTear (and with the proxy's, its hop-0 responder at B), the idle
    // one timed out.
    EXPECT_TRUE(bOut.contains(QStringLiteral("torndown=9 timedout=1 active=0"))) << bOut.toStdString();

    // The capture: request Paths with router alert from A, answers without it from B.
    QProcess read;
    read.start(QStringLiteral("tshark"),
               {QStringLiteral("-r"), pcap, QStringLiteral("-Y"), QStringLiteral("rsvp"), QStringLiteral("-T"),
                QStringLiteral("fields"), QStringLiteral("-e"), QStringLiteral("ip.src"), QStringLiteral("-e"),
                QStringLiteral("rsvp.msg"), QStringLiteral("-e"), QStringLiteral("ip.opt.ra"), QStringLiteral("-e"),
                QStringLiteral("rsvp.object")});
    ASSERT_TRUE(read.waitForFinished(30000));
    int paths = 0;
    int notifies = 0;
    for (const QString& line : QString::fromLocal8Bit(read.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QStringList f = line.split(QLatin1Char('\t'));
        if (f.size() < 4)
            continue;
        if (f[0] == QLatin1String("10.47.0.1") && f[1] == QLatin1String("1")) {
            ++paths;
            EXPECT_FALSE(f[2].isEmpty()) << "a Path carries the router alert: " << line.toStdString();
            EXPECT_TRUE(f[3].split(QLatin1Char(',')).contains(QStringLiteral("233"))) << line.toStdString();
        } else if (f[0] == QLatin1String("10.47.0.2") && f[1] == QLatin1String("22")) {
            ++notifies;
            EXPECT_TRUE(f[2].isEmpty()) << "an answer carries no router alert: " << line.toStdString();
        }
    }
    EXPECT_GE(paths, 10);
    EXPECT_GE(notifies, 9);
}

} // namespace
