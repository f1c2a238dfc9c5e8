// A hostile link, root only: kivd with LLDP and ODP in one network namespace, the test in the
// other end of a veth pair. Flooded with malformed LLDP and ODP frames from thousands of source
// addresses, the log kivd writes meanwhile must stay small; names in a peer's frame cannot forge
// an entry of that log.
#include "KivdInNamespace.h"
#include "LogIntegrity.h"
#include "LldpTestPackets.h"
#include "OdpTestFrames.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

using kivtest::Netns;
using l2test::InNamespace;
using l2test::KivdIn;

namespace {

// Sends raw frames on one interface of a namespace.
class FrameSender {
public:
    FrameSender(const Netns& ns, const QString& interface)
    {
        Netns::Enter inside(ns);
        if (!inside.ok())
            return;
        _fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
        _ifindex = int(if_nametoindex(interface.toLatin1().constData()));
    }
    ~FrameSender()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    bool ok() const { return _fd >= 0 && _ifindex > 0; }
    void send(const QByteArray& frame)
    {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = _ifindex;
        to.sll_halen = 6;
        std::memcpy(to.sll_addr, frame.constData(), 6);
        ::sendto(_fd, frame.constData(), size_t(frame.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

private:
    int _fd = -1;
    int _ifindex = 0;
};

QByteArray odpTemplate()
{
    auto p = l2test::peerPacket(QStringLiteral("flood-switch"), QStringLiteral("Gi0/1"));
    p->addTlv(new kiv::CapabilitiesTlv(0x10));
    p->addTlv(new kiv::VersionTlv(QStringLiteral("1.2.3")));
    p->addTlv(new kiv::PlatformTlv(QStringLiteral("flood platform")));
    p->addTlv(new kiv::NativeVlanTlv(42));
    p->addTlv(new kiv::DuplexTlv(1));
    p->addTlv(new kiv::MtuTlv(1500));
    p->addTlv(new kiv::SysNameTlv(QStringLiteral("flood")));
    p->addTlv(new kiv::SysObjectIdTlv(QByteArray::fromHex("060a2b0601040109010203")));
    auto* addresses = new kiv::AddressTlv;
    addresses->addAddress(new kiv::OdpAddressEntry(QHostAddress(QStringLiteral("192.0.2.7"))));
    p->addTlv(addresses);
    return l2test::odpFrame(*p, QByteArray::fromHex("020000000001"));
}

QByteArray lldpTemplate()
{
    auto p = l2test::everyClass();
    // A time to live that keeps what arrives.
    for (auto& tlv : p->mandatoryTlvs)
        if (tlv->type == kiv::TimeToLiveLldpTlv::lookupKey)
            tlv.reset(new kiv::TimeToLiveLldpTlv(120));
    return l2test::lldpFrame(*p);
}

// A valid frame made hostile: another source address, then a few bytes after the header flipped,
// a length made huge, the frame cut short or garbage added.
QByteArray mutate(QByteArray frame, int headerSize, std::mt19937& rng, const QByteArray& source)
{
    frame.replace(6, 6, source);
    const int kinds = 1 + int(rng() % 3);
    for (int k = 0; k < kinds; ++k) {
        const int body = frame.size() - headerSize;
        if (body <= 0)
            break;
        const int at = headerSize + int(rng() % unsigned(body));
        switch (rng() % 4) {
        case 0:
            frame[at] = char(frame[at] ^ char(1 + rng() % 255));
            break;
        case 1:
            frame[at] = char(0xff);
            break;
        case 2:
            frame.truncate(at);
            break;
        default:
            for (int i = 0; i < 8; ++i)
                frame.append(char(rng()));
            break;
        }
    }
    return frame;
}

// Seconds of flood. The lines are limited per minute and a minute's first lines come at its start,
// so a quarter of a minute is held to a quarter of the 1 MB a minute may have; KIV_FLOOD_SECONDS=60
// runs the whole minute.
int floodSeconds()
{
    const int asked = qEnvironmentVariableIntValue("KIV_FLOOD_SECONDS");
    return asked > 0 ? asked : 15;
}

// kivd in one namespace with LLDP and ODP on its end of a veth pair, the test's frames sent from
// the other end. The sample configuration's loggers: everything from info up on standard output.
class HostileLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces, veth pairs and packet sockets";
        if (!_ours.ok() || !_theirs.ok())
            GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
        const QString tag = QString::number(::getpid() % 100000);
        _kivSide = QStringLiteral("fla") + tag;
        const QString floodSide = QStringLiteral("flb") + tag;
        ASSERT_TRUE(_ours.ip({"link", "set", "lo", "up"}));
        ASSERT_TRUE(_ours.ip({"link", "add", _kivSide, "type", "veth", "peer", "name", floodSide, "netns", _theirs.name()}));
        ASSERT_TRUE(_ours.ip({"addr", "add", "192.0.2.10/24", "dev", _kivSide}));
        ASSERT_TRUE(_ours.ip({"link", "set", _kivSide, "up"}));
        ASSERT_TRUE(_theirs.ip({"link", "set", floodSide, "up"}));

        _kivdIn = std::make_unique<KivdIn>(
            _ours, "[Loggers]\ndefault = \"stdout;info\"\n[ODP]\nenabled = true\n[LLDP]\nenabled = true\n"
                   "suppress_if_odp = false\n[Neighbor]\nchassis_name = flooded\n");
        InNamespace& kivd = *_kivdIn->process;
        ASSERT_TRUE(kivd.waitFor("Server listening on", 15000)) << kivd.output().toStdString();
        _sender = std::make_unique<FrameSender>(_theirs, floodSide);
        ASSERT_TRUE(_sender->ok());
        // The interfaces are taken up by both agents before the first frame.
        ASSERT_TRUE(kivd.waitFor("Adding ODP to interface <" + _kivSide.toLatin1(), 10000))
            << kivd.output().toStdString();
        QThread::msleep(2000);
    }

    Netns _ours;
    Netns _theirs;
    QString _kivSide;
    std::unique_ptr<KivdIn> _kivdIn;
    std::unique_ptr<FrameSender> _sender;
};

TEST_F(HostileLink, MalformedLldpAndOdpFramesWriteLittleLog)
{
    InNamespace& kivd = *_kivdIn->process;
    FrameSender& sender = *_sender;

    const QByteArray odp = odpTemplate();
    const QByteArray lldp = lldpTemplate();
    // ODP frames carry LLC/SNAP after the addresses and length; LLDP only the ethertype.
    const int odpHeader = 22;
    const int lldpHeader = 14;
    std::mt19937 rng(4811);
    QList<QByteArray> sources;
    for (int i = 0; i < 4096; ++i) {
        const char mac[6] = {0x02, 0x5e, 0x00, 0x00, char(i >> 8), char(i)};
        sources.append(QByteArray(mac, 6));
    }

    const int seconds = floodSeconds();
    const qint64 before = kivd.size();
    QElapsedTimer clock;
    clock.start();
    long frames = 0;
    // About 2000 frames a second, half of each protocol.
    while (clock.elapsed() < seconds * 1000LL) {
        for (int i = 0; i < 2; ++i) {
            const QByteArray& source = sources[int(rng() % unsigned(sources.size()))];
            sender.send(mutate(lldp, lldpHeader, rng, source));
            sender.send(mutate(odp, odpHeader, rng, source));
            frames += 2;
        }
        const timespec pause{0, 2000000};
        ::nanosleep(&pause, nullptr);
    }
    // What was received is handled before the log is measured.
    QThread::msleep(1000);
    const QByteArray output = kivd.output();
    const qint64 written = output.size() - before;
    const qint64 allowed = 1000000LL * seconds / 60;
    RecordProperty("frames", int(frames));
    RecordProperty("log_bytes", int(written));
    std::printf("%ld frames in %d s, %lld bytes of log\n", frames, seconds, static_cast<long long>(written));

    EXPECT_TRUE(output.contains("Invalid ODP packet content") || output.contains("missing the"))
        << "no malformed ODP frame reached kivd";
    EXPECT_TRUE(output.contains("Could not construct LLDP"))
        << "no malformed LLDP frame reached kivd";
    EXPECT_LT(written, allowed) << output.mid(int(before), 20000).toStdString();
    EXPECT_TRUE(kivd.alive());
}

} // namespace

// A locally assigned chassis ID may hold any bytes, and anyone on the link may send one: a line
// feed and a forged entry in it stay on the arrival's own line, escaped.
TEST_F(HostileLink, ChassisIdCannotForgeALogEntry)
{
    InNamespace& kivd = *_kivdIn->process;
    const QByteArray forged = "[26/12/15 00:00:00.000 I52 server.eastbound]";
    auto p = l2test::everyClass();
    for (auto& tlv : p->mandatoryTlvs) {
        if (tlv->type == kiv::ChassisIdLldpTlv::lookupKey)
            tlv.reset(new kiv::ChassisIdLldpTlv(7, "sw\n" + forged + " FORGED\r\x1b[2J\x7f"));
        else if (tlv->type == kiv::TimeToLiveLldpTlv::lookupKey)
            tlv.reset(new kiv::TimeToLiveLldpTlv(120));
    }
    const QByteArray frame = l2test::lldpFrame(*p);
    _sender->send(frame);
    const QByteArray arrival = "server.protocols.lldp] Arrival detected in <" + _kivSide.toLatin1() + ">/sw\\n" + forged
                               + " FORGED\\r\\x1b[2J\\x7f/";
    EXPECT_TRUE(kivd.waitFor(arrival, 10000)) << kivd.output().toStdString();
    kivd.kill(SIGTERM);
    EXPECT_TRUE(kivtest::noForgedEntry(kivd.output(), forged)) << kivd.output().toStdString();
}
