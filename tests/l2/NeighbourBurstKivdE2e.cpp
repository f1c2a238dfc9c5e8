// A thousand neighbours at once, root only: kivd with LLDP or ODP in one network namespace, the
// test at the other end of a veth pair sending one frame from each of 1000 peers back to back,
// and a C client on kivclient4 beside kivd that lists the neighbours until all are there.
#include "KivdInNamespace.h"
#include "LldpTestPackets.h"
#include "OdpTestFrames.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

using kivtest::Netns;
using l2test::InNamespace;
using l2test::KivdIn;

namespace {

// The frame count and the neighbour count the client must report are both this value.
constexpr int peers = 1000;

// One frame per peer, each from its own source address: an LLDPDU with its own chassis, or an
// ODP packet with its own device.
QList<QByteArray> burst(bool lldp)
{
    QList<QByteArray> frames;
    for (int i = 0; i < peers; ++i) {
        // The first byte 0x02 marks a locally administered address. The last two bytes hold i, so
        // i = 300 gives 0x01 0x2c, and each peer has its own source address.
        const char mac[6] = {0x02, 0x4b, 0x00, 0x00, char(i >> 8), char(i)};
        const QString name = QStringLiteral("switch-%1").arg(i);
        QByteArray frame;
        if (lldp) {
            kiv::LldpPacket p;
            p.mandatoryTlvs.emplace_back(new kiv::ChassisIdLldpTlv(7, name.toLatin1()));
            p.mandatoryTlvs.emplace_back(new kiv::PortIdLldpTlv(7, "Gi0/1"));
            p.mandatoryTlvs.emplace_back(new kiv::TimeToLiveLldpTlv(120));
            p.mandatoryTlvs.emplace_back(new kiv::EndOfLldpTlv);
            p.optionalTlvs.emplace_back(new kiv::SysNameLldpTlv(name));
            frame = l2test::lldpFrame(p);
        } else {
            auto p = l2test::peerPacket(name, QStringLiteral("Gi0/1"));
            p->addTlv(new kiv::CapabilitiesTlv(0x10));
            frame = l2test::odpFrame(*p, QByteArray(mac, 6));
        }
        // Bytes 6 to 11 of an Ethernet frame are the source address. Both protocols' frames get
        // the peer's address there.
        frame.replace(6, 6, QByteArray(mac, 6));
        frames.append(frame);
    }
    return frames;
}

class NeighbourBurstKivd : public ::testing::TestWithParam<bool> {};

TEST_P(NeighbourBurstKivd, ThousandPeersInOneBurstAreAllListedWithinFiveSeconds)
{
    const bool lldp = GetParam();
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces, veth pairs and packet sockets";
    Netns ours;
    Netns theirs;
    if (!ours.ok() || !theirs.ok())
        GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
    // The pid suffix keeps names short enough for interface names ("nba" plus up to 5 digits) and
    // apart between runs.
    const QString tag = QString::number(::getpid() % 100000);
    const QString kivSide = QStringLiteral("nba") + tag;
    const QString peerSide = QStringLiteral("nbb") + tag;
    ASSERT_TRUE(ours.ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ours.ip({"link", "add", kivSide, "type", "veth", "peer", "name", peerSide, "netns", theirs.name()}));
    ASSERT_TRUE(ours.ip({"addr", "add", "192.0.2.10/24", "dev", kivSide}));
    ASSERT_TRUE(ours.ip({"link", "set", kivSide, "up"}));
    ASSERT_TRUE(theirs.ip({"link", "set", peerSide, "up"}));

    // Only one of ODP and LLDP is enabled, and the endpoint's chassis name is fixed to burst.
    KivdIn kivdIn(ours, QByteArray("[Loggers]\ndefault = \"stdout;info\"\n[ODP]\nenabled = ") + (lldp ? "false" : "true")
                      + "\n[LLDP]\nenabled = " + (lldp ? "true" : "false") + "\n[Neighbor]\nchassis_name = burst\n");
    InNamespace& kivd = *kivdIn.process;
    const QProcessEnvironment& env = kivdIn.env;
    ASSERT_TRUE(kivd.waitFor("Server listening on", 15000)) << kivd.output().toStdString();
    ASSERT_TRUE(kivd.waitFor((lldp ? "Adding LLDP to interface <" : "Adding ODP to interface <") + kivSide.toLatin1(), 10000))
        << kivd.output().toStdString();
    InNamespace client(ours, QStringLiteral(NGHBR_CLIENT_PROGRAM), {}, env);
    ASSERT_TRUE(client.waitFor("ready", 10000)) << client.output().toStdString();

    // Built before the clock starts, sent back to back from a raw socket of the peer namespace.
    const QList<QByteArray> frames = burst(lldp);
    int fd;
    sockaddr_ll to{};
    {
        Netns::Enter inside(theirs);
        ASSERT_TRUE(inside.ok());
        fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        to.sll_ifindex = int(if_nametoindex(peerSide.toLatin1().constData()));
    }
    ASSERT_GE(fd, 0);
    to.sll_family = AF_PACKET;
    to.sll_halen = 6;
    int sent = 0;
    QElapsedTimer clock;
    clock.start();
    for (const QByteArray& f : frames) {
        // The first six bytes of each frame are its destination address, and they are copied into
        // sll_addr.
        std::memcpy(to.sll_addr, f.constData(), 6);
        // Only a send of the full frame length counts toward sent.
        if (::sendto(fd, f.constData(), size_t(f.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == f.size())
            ++sent;
    }
    const qint64 sendMs = clock.elapsed();
    ::close(fd);
    ASSERT_EQ(sent, peers);

    // The client answers "all <result> <count>". Only a result of 0 updates listed.
    const QRegularExpression answer(QStringLiteral("^all (-?\\d+) (\\d+)$"), QRegularExpression::MultilineOption);
    int listed = 0;
    qint64 listedAfter = -1;
    // Polling runs until 5 s after sending began. Each poll reads only output past from, so an
    // older answer is never matched again.
    while (clock.elapsed() < 5000) {
        const int from = client.size();
        client.send("all");
        if (!client.waitFor("\nall ", 2000, from))
            continue;
        const auto m = answer.match(QString::fromLatin1(client.output().mid(from)));
        if (m.hasMatch() && m.captured(1) == QLatin1String("0"))
            listed = m.captured(2).toInt();
        if (listed == peers) {
            listedAfter = clock.elapsed();
            break;
        }
        QThread::msleep(100);
    }
    std::printf("%s: %d frames sent in %lld ms; %d neighbours listed after %lld ms\n", lldp ? "LLDP" : "ODP", sent,
                static_cast<long long>(sendMs), listed, static_cast<long long>(listedAfter));
    EXPECT_EQ(listed, peers) << kivd.output().right(4000).toStdString();
    // kivd must not have logged this line during the burst.
    EXPECT_FALSE(kivd.output().contains("Suspecting DOS attack"));
    client.send("quit");
    EXPECT_TRUE(kivd.alive());
}

INSTANTIATE_TEST_SUITE_P(Protocols, NeighbourBurstKivd, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "LLDP" : "ODP"; });

} // namespace
