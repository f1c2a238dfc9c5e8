// ODP end to end, root only: kivd processes in network namespaces joined by veth pairs, a C
// client on kivclient4 beside each, and the test's own packet sockets reading and sending
// frames with our codec.
#include "DriverTestSupport.h"
#include "KivdProcess.h"
#include "OdpTestFrames.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <vector>

using namespace l2test;
using kivtest::Netns;

namespace {

// nghbr_client in a namespace: commands in, lines out.
class Client {
public:
    Client(const Netns& ns, quint16 port)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(port));
        env.insert(QStringLiteral("KIV_IPC_CONN_TRIES"), QStringLiteral("3"));
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QStringLiteral("ip"), {"netns", "exec", ns.name(), QStringLiteral(NGHBR_CLIENT_PROGRAM)});
    }
    ~Client()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.write("quit\n");
            if (!_process.waitForFinished(3000)) {
                _process.kill();
                _process.waitForFinished(3000);
            }
        }
    }
    // The first line not taken yet that contains all the pieces; empty after the time-out.
    QString waitLine(const QStringList& pieces, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        do {
            for (int i = 0; i < _lines.size(); ++i) {
                bool all = true;
                for (const QString& p : pieces)
                    all = all && _lines[i].contains(p);
                if (all)
                    return _lines.takeAt(i);
            }
            _process.waitForReadyRead(20);
            // The daemons' output pipes are drained by the loop: kivd must never block on them.
            QCoreApplication::processEvents();
            while (_process.canReadLine())
                _lines.append(QString::fromUtf8(_process.readLine()).trimmed());
        } while (clock.elapsed() < ms && _process.state() != QProcess::NotRunning);
        return QString();
    }
    QString ask(const QByteArray& command, const QString& answer)
    {
        _process.write(command + "\n");
        return waitLine({answer}, 5000);
    }
    const QStringList& pending() const { return _lines; }

private:
    QProcess _process;
    QStringList _lines;
};

// Two namespaces joined by veth pairs (one per name given), lo and the pairs up, addresses set.
struct Link {
    Netns a, b;
    QString aName, bName;
    bool make(int n, QString& reason)
    {
        if (!a.ok() || !b.ok()) {
            reason = QStringLiteral("cannot create network namespaces");
            return false;
        }
        const QString tag = QString::number(::getpid() % 100000);
        aName = QStringLiteral("oa%1n%2").arg(tag).arg(n);
        bName = QStringLiteral("ob%1n%2").arg(tag).arg(n);
        if (kivtest::run("ip", {"link", "add", aName, "netns", a.name(), "type", "veth", "peer", "name", bName, "netns", b.name()}) != 0) {
            reason = QStringLiteral("cannot create a veth pair");
            return false;
        }
        const QString net = QStringLiteral("10.232.%1.").arg(n);
        const QString net6 = QStringLiteral("2001:db8:23:%1::").arg(n);
        return a.ip({"addr", "add", net + "1/24", "dev", aName}) && b.ip({"addr", "add", net + "2/24", "dev", bName})
            && a.ip({"-6", "addr", "add", net6 + "1/64", "dev", aName, "nodad"})
            && b.ip({"-6", "addr", "add", net6 + "2/64", "dev", bName, "nodad"}) && a.ip({"link", "set", "lo", "up"})
            && b.ip({"link", "set", "lo", "up"}) && a.ip({"link", "set", aName, "up"}) && b.ip({"link", "set", bName, "up"});
    }
};

std::unique_ptr<e2e::Daemon> startKivd(const Netns& ns, const QByteArray& config)
{
    auto kivd = std::make_unique<e2e::Daemon>();
    kivd->setWrapper({"ip", "netns", "exec", ns.name()});
    kivd->start({"-e", "-n", "-f", kivd->writeConfig(config, "[Loggers]\ndefault=stdout;info\n")});
    EXPECT_TRUE(kivd->waitForOutput("Server listening on", 15000)) << kivd->output().toStdString();
    return kivd;
}

QByteArray odpConfig(const char* chassis, const QByteArray& extra = QByteArray())
{
    return QByteArray("[ODP]\nenabled=true\nhold_time=10\nconfig_time=5\n") + extra + "[Neighbor]\nchassis_name=" + chassis
        + "\n";
}

constexpr qint64 noStamp = std::numeric_limits<qint64>::min();

// The time stamp of a log line ("[yy/MM/dd hh:mm:ss.zzz ..."), in ms since the epoch.
qint64 stampOf(const QByteArray& line)
{
    const QByteArray s = line.mid(line.indexOf('[') + 1, 21);
    const QDateTime t = QDateTime::fromString(QString::fromLatin1(s), QStringLiteral("yy/MM/dd hh:mm:ss.zzz"));
    return t.isValid() ? t.toMSecsSinceEpoch() : noStamp;
}

// The lines of a daemon's output that contain the text.
QList<QByteArray> linesWith(const QByteArray& output, const QByteArray& text)
{
    QList<QByteArray> out;
    for (const QByteArray& line : output.split('\n'))
        if (line.contains(text))
            out.append(line);
    return out;
}

bool skipUnlessRoot(QString& reason)
{
    if (::geteuid() != 0) {
        reason = QStringLiteral("needs root for network namespaces, veth pairs and packet sockets");
        return true;
    }
    return false;
}

TEST(OdpKivd, TwoDaemonsSeeEachOtherAndTheirChanges)
{
    QString reason;
    if (skipUnlessRoot(reason))
        GTEST_SKIP() << reason.toStdString();
    Link link;
    if (!link.make(1, reason))
        GTEST_SKIP() << reason.toStdString();
    // alpha's client subscribes before beta is there to arrive.
    auto alpha = startKivd(link.a, odpConfig("alpha"));
    Client a(link.a, alpha->port());
    ASSERT_FALSE(a.waitLine({"ready"}, 10000).isEmpty());
    auto beta = startKivd(link.b, odpConfig("beta"));
    Client b(link.b, beta->port());
    ASSERT_FALSE(b.waitLine({"ready"}, 10000).isEmpty());

    const QString arrived = a.waitLine({"event nghbr ARRIVED", "chassis=beta"}, 5000);
    if (arrived.isEmpty()) {
        alpha->waitForOutput("never printed", 300);
        beta->waitForOutput("never printed", 300);
    }
    ASSERT_FALSE(arrived.isEmpty()) << alpha->output().toStdString() << "\n---- beta\n" << beta->output().toStdString()
                                    << a.pending().join('\n').toStdString();
    EXPECT_TRUE(arrived.contains("caps=0x10"));
    const QString netif = QRegularExpression(QStringLiteral("netif=(\\d+)")).match(arrived).captured(1);
    a.ask("all", "all 0 1");
    const QString listed = a.waitLine({"nghbr " + netif + " beta " + link.bName}, 100);
    ASSERT_FALSE(listed.isEmpty()) << a.pending().join('\n').toStdString();
    EXPECT_TRUE(listed.contains("caps=0x10 model=KIV on Linux sw=set v4=10.232.1.2")) << listed.toStdString();
    EXPECT_FALSE(listed.contains("v6=0")) << listed.toStdString();
    EXPECT_FALSE(a.ask("byif " + netif.toLatin1(), "byif 0 1").isEmpty());

    // The other side's announcements arrive as changes with their masks.
    struct Change {
        QByteArray command;
        const char* expected;
    };
    for (const Change& c : {Change{"voice", "mask=0x10 chassis=beta caps=0x18"}, Change{"model Desk Phone", "mask=0x80"},
                            Change{"tlv", "mask=0x200"}}) {
        SCOPED_TRACE(c.command.toStdString());
        EXPECT_FALSE(b.ask(c.command, "rc 0").isEmpty());
        const QString changed = a.waitLine({"event nghbr CHANGED", c.expected}, 4000);
        if (changed.isEmpty()) {
            beta->waitForOutput("never printed", 300);
        }
        EXPECT_FALSE(changed.isEmpty()) << a.pending().join('\n').toStdString() << "\n---- beta\n" << beta->output().toStdString();
    }

    // SIGTERM: the goodbye makes it depart at once.
    QElapsedTimer clock;
    clock.start();
    beta->stop();
    EXPECT_FALSE(a.waitLine({"event nghbr DEPARTED", "chassis=beta"}, 2000).isEmpty());
    EXPECT_LE(clock.elapsed(), 2200);

    // SIGKILL: it departs when its last frame's time to live has run out.
    auto again = startKivd(link.b, odpConfig("beta"));
    ASSERT_FALSE(a.waitLine({"event nghbr ARRIVED", "chassis=beta"}, 5000).isEmpty());
    QThread::msleep(1500);
    again->killHard();
    ASSERT_FALSE(a.waitLine({"event nghbr DEPARTED", "chassis=beta"}, 13000).isEmpty());
    alpha->waitForOutput("never printed", 500);
    const QList<QByteArray> timeouts = linesWith(alpha->output(), "Timeout on ODP packets from");
    ASSERT_FALSE(timeouts.isEmpty());
    const qint64 timedOut = stampOf(timeouts.last());
    ASSERT_NE(timedOut, noStamp);
    qint64 lastFrame = noStamp;
    // The arrival's and changes' info lines may be left out by the input log limiter (the same
    // sender departed, arrived and changed within the minute); the neighbour service's debug lines
    // for them never are.
    QList<QByteArray> frames = linesWith(alpha->output(), "detected in <" + link.aName.toLatin1() + ">/beta");
    for (const QByteArray& line : linesWith(alpha->output(), ", beta/"))
        if (line.contains("protoNghbrArrived(") || line.contains("protoNghbrChanged("))
            frames.append(line);
    for (const QByteArray& line : frames) {
        const qint64 t = stampOf(line);
        if (t != noStamp && t <= timedOut)
            lastFrame = std::max(lastFrame, t);
    }
    ASSERT_NE(lastFrame, noStamp);
    EXPECT_NEAR(double(timedOut - lastFrame), 10000.0, 1000.0);
}

// A packet socket on one interface of a namespace: what it reads, with arrival times.
class Capture {
public:
    Capture(const Netns& ns, const QString& interface)
    {
        Netns::Enter inside(ns);
        if (!inside.ok())
            return;
        _fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(ETH_P_ALL);
        addr.sll_ifindex = int(if_nametoindex(interface.toLatin1().constData()));
        _ifindex = addr.sll_ifindex;
        if (_fd >= 0 && ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(_fd);
            _fd = -1;
        }
        _clock.start();
    }
    ~Capture()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    bool ok() const { return _fd >= 0; }
    struct Frame {
        qint64 at;
        DecodedFrame decoded;
    };
    // Reads for the time given; keeps the ODP frames that came in.
    void read(int ms)
    {
        QElapsedTimer until;
        until.start();
        while (until.elapsed() < ms) {
            QCoreApplication::processEvents();
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            char buffer[2048];
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING)
                continue;
            DecodedFrame d = decodeFrame(QByteArray(buffer, int(n)));
            if (d.packet && d.header.snapOui == 0x0a4b49)
                frames.push_back({_clock.elapsed(), std::move(d)});
        }
    }
    bool send(const QByteArray& frame)
    {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = _ifindex;
        to.sll_halen = 6;
        std::memcpy(to.sll_addr, frame.constData(), 6);
        return ::sendto(_fd, frame.constData(), size_t(frame.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == frame.size();
    }
    std::vector<Frame> frames;

private:
    int _fd = -1;
    int _ifindex = 0;
    QElapsedTimer _clock;
};

TEST(OdpKivd, FastStartTimingListenOnlyLocationsAndGoodbye)
{
    QString reason;
    if (skipUnlessRoot(reason))
        GTEST_SKIP() << reason.toStdString();
    Link link;
    if (!link.make(2, reason))
        GTEST_SKIP() << reason.toStdString();
    // A second pair between the same namespaces, listen-only on kivd's side.
    const QString quietA = link.aName + "q";
    const QString quietB = link.bName + "q";
    ASSERT_EQ(kivtest::run("ip", {"link", "add", quietA, "netns", link.a.name(), "type", "veth", "peer", "name", quietB,
                                  "netns", link.b.name()}),
              0);
    ASSERT_TRUE(link.a.ip({"addr", "add", "10.232.3.1/24", "dev", quietA}) && link.a.ip({"link", "set", quietA, "up"})
                && link.b.ip({"link", "set", quietB, "up"}));
    Capture loud(link.b, link.bName);
    Capture quiet(link.b, quietB);
    ASSERT_TRUE(loud.ok() && quiet.ok());

    auto kivd = startKivd(link.a, odpConfig("alone", "interface[" + quietA.toLatin1() + "].listen_only=true\n"));
    loud.read(15500);
    quiet.read(10);
    ASSERT_GE(loud.frames.size(), 10u) << kivd->output().toStdString();
    // The first within a second of the agent's start, as its own log says: the random wait is
    // under a second, and a busy host adds its timer lateness, held to the gaps' margin below.
    kivd->waitForOutput("never printed", 200);
    const QList<QByteArray> added = linesWith(kivd->output(), "Adding ODP to interface <" + link.aName.toLatin1() + ">");
    const QList<QByteArray> sent = linesWith(kivd->output(), "Sending a ODP packet v2 from <" + link.aName.toLatin1() + ">");
    ASSERT_FALSE(added.isEmpty());
    ASSERT_FALSE(sent.isEmpty());
    EXPECT_LT(stampOf(sent.first()) - stampOf(added.first()), 1000 + 150);
    for (size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(loud.frames[i].decoded.hasTrigger(), i < 9);
        EXPECT_EQ(loud.frames[i].decoded.device(), QStringLiteral("alone"));
        EXPECT_EQ(loud.frames[i].decoded.packet->timeToLive, 10);
        if (i > 0) {
            EXPECT_NEAR(double(loud.frames[i].at - loud.frames[i - 1].at), i < 9 ? 1000.0 : 5000.0, 150.0);
        }
    }

    // A location from the network, then its goodbye.
    Client client(link.a, kivd->port());
    ASSERT_FALSE(client.waitLine({"ready"}, 10000).isEmpty());
    auto sw = peerPacket(QStringLiteral("switch"), QStringLiteral("Gi1"), 30);
    auto* location = new kiv::LocationTlv;
    location->elin = QStringLiteral("5551234");
    location->civic = std::make_unique<kiv::Civic>();
    location->civic->countryCode = QStringLiteral("US");
    location->civic->elements.push_back({3, QStringLiteral("Oakland")});
    sw->addTlv(location);
    ASSERT_TRUE(loud.send(odpFrame(*sw, QByteArray::fromHex("0a0000000099"))));
    EXPECT_FALSE(client.waitLine({"event loc", "elin=5551234", "civic=1"}, 3000).isEmpty()) << kivd->output().toStdString();
    EXPECT_FALSE(client.ask("best", "best 0 elin=5551234 civic=1").isEmpty()) << client.pending().join('\n').toStdString();
    EXPECT_FALSE(client.ask("locs", "locs 0 1").isEmpty());
    sw->timeToLive = 0;
    ASSERT_TRUE(loud.send(odpFrame(*sw, QByteArray::fromHex("0a0000000099"))));
    EXPECT_FALSE(client.waitLine({"event loc", "elin=-"}, 3000).isEmpty());
    EXPECT_FALSE(client.ask("best", "best -16").isEmpty());

    // SIGTERM: a goodbye with time to live 0; nothing ever from the listen-only interface.
    loud.frames.clear();
    ::kill(pid_t(kivd->pid()), SIGTERM);
    loud.read(2000);
    quiet.read(10);
    ASSERT_FALSE(loud.frames.empty());
    EXPECT_EQ(loud.frames.back().decoded.packet->timeToLive, 0);
    EXPECT_TRUE(quiet.frames.empty());
}

} // namespace
