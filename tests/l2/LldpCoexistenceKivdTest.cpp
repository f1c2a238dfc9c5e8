// LLDP beside ODP in kivd: where ODP runs, LLDP waits for the ODP neighbour's word; facing
// lldpd (no ODP at all) it starts and switches ODP off there; between two kivd, whose ODP hello
// does not announce LLDP, it stays off and each lists the other once, by ODP.
#include "KivdInNamespace.h"
#include "l2/EthernetHeader.h"
#include "l2/EthernetSocket.h"
#include "l2/odp/OdpPacket.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <unistd.h>

using kivtest::Netns;
using kivtest::waitUntil;
using l2test::InNamespace;
using l2test::KivdIn;
using l2test::LldpdPeer;
using l2test::neighbourOf;

namespace {

class LldpCoexistenceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        if (!ours.ok() || !theirs.ok())
            GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
        ASSERT_TRUE(ours.ip({"link", "set", "lo", "up"}));
        ASSERT_TRUE(theirs.ip({"link", "set", "lo", "up"}));
        ASSERT_TRUE(ours.ip({"link", "add", "kva", "type", "veth", "peer", "name", "kvb", "netns", theirs.name()}));
        ASSERT_TRUE(ours.ip({"link", "set", "kva", "address", "02:00:00:00:0a:0a"}));
        ASSERT_TRUE(ours.ip({"addr", "add", "192.0.2.10/24", "dev", "kva"}));
        ASSERT_TRUE(theirs.ip({"link", "set", "kvb", "address", "02:00:00:00:0b:0b"}));
        ASSERT_TRUE(theirs.ip({"addr", "add", "192.0.2.1/24", "dev", "kvb"}));
        ASSERT_TRUE(ours.ip({"link", "set", "kva", "up"}));
        ASSERT_TRUE(theirs.ip({"link", "set", "kvb", "up"}));
    }
    bool startLldpd()
    {
        if (!l2test::lldpdInstalled())
            return false;
        lldpd = std::make_unique<LldpdPeer>(theirs, QStringLiteral("kvb"));
        return lldpd->start() && lldpd->cli({"configure", "lldp", "tx-interval", "1"}) == 0;
    }

    Netns ours;
    Netns theirs;
    std::unique_ptr<LldpdPeer> lldpd;
};

TEST_F(LldpCoexistenceTest, FacingLldpdLldpStartsAfterTheWaitAndSwitchesOdpOff)
{
    if (!startLldpd())
        GTEST_SKIP() << "lldpd is not installed or did not start (scripts/install-deps.sh installs it)";
    // The test's own ODP socket on lldpd's side.
    kiv::EthernetSocket odp(4, nullptr);
    QList<int> odpTtls;
    QObject::connect(&odp, &kiv::LowLevelSocket::packetReceived, [&](const QByteArray& frame, const QByteArray&) {
        try {
            kiv::PacketDecoder decoder(frame, 0);
            kiv::EthernetHeader header;
            header.handle(decoder);
            kiv::OdpPacket packet;
            packet.handle(decoder, 1500);
            odpTtls << packet.timeToLive;
        } catch (const kiv::PacketError&) {
        }
    });
    {
        Netns::Enter in(theirs);
        ASSERT_TRUE(in.ok());
        const char group[6] = {0x03, 0x4b, 0x49, 0x56, 0x00, 0x01};
        ASSERT_TRUE(odp.open(QNetworkInterface::interfaceFromName(QStringLiteral("kvb")), group, 6));
        ASSERT_TRUE(odp.addSnapFilter(0x2000, 0x0a4b49));
    }
    KivdIn kivd(ours, "[ODP]\nenabled = true\n[LLDP]\nenabled = true\nsuppress_time = 2\n");
    ASSERT_TRUE(kivd.serving()) << kivd.process->output().toStdString();
    InNamespace& log = *kivd.process;
    ASSERT_TRUE(log.waitFor("Suppressing LLDP protocol for 2 seconds.", 5000)) << log.output().toStdString();
    EXPECT_TRUE(neighbourOf(*lldpd).isEmpty());
    ASSERT_TRUE(log.waitFor("Did not receive any ODP packets on interface <kva>: Disabling ODP", 5000));
    // ODP was running there: its goodbye (time to live 0) follows its hellos.
    ASSERT_TRUE(waitUntil([&] { return odpTtls.contains(0); }, 3000)) << odpTtls.size();
    EXPECT_NE(odpTtls.first(), 0);
    EXPECT_TRUE(waitUntil([&] { return !neighbourOf(*lldpd).isEmpty(); }, 3000));
    waitUntil([] { return false; }, 300);
    odp.close();
}

TEST_F(LldpCoexistenceTest, WithoutOdpLldpStartsAtOnce)
{
    if (!startLldpd())
        GTEST_SKIP() << "lldpd is not installed or did not start (scripts/install-deps.sh installs it)";
    KivdIn kivd(ours, "[ODP]\nenabled = false\n[LLDP]\nenabled = true\nsuppress_time = 2\n");
    ASSERT_TRUE(kivd.serving()) << kivd.process->output().toStdString();
    InNamespace& log = *kivd.process;
    ASSERT_TRUE(log.waitFor("Started protocol LLDP", 5000));
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(waitUntil([&] { return !neighbourOf(*lldpd).isEmpty(); }, 3000));
    // The first frame within a second of the start, and lldpd's reading of it.
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_FALSE(log.output().contains("Suppressing LLDP"));
    EXPECT_FALSE(log.output().contains("Disabling ODP"));
}

TEST_F(LldpCoexistenceTest, TwoKivdKeepLldpOffAndListEachOtherOnceByOdp)
{
    // Long enough a wait for ODP that the two daemons' starts, seconds apart on a busy host, both fall in it.
    const QByteArray config = "[ODP]\nenabled = true\n[LLDP]\nenabled = true\nsuppress_time = 5\n[Neighbor]\nchassis_name = ";
    KivdIn a(ours, config + "kivd-a\n");
    KivdIn b(theirs, config + "kivd-b\n");
    ASSERT_TRUE(a.serving()) << a.process->output().toStdString();
    ASSERT_TRUE(b.serving()) << b.process->output().toStdString();
    InNamespace client(ours, QStringLiteral(LLDP_CLIENT_PROGRAM), {}, a.env);
    ASSERT_TRUE(client.waitFor("READY 0", 10000)) << client.output().toStdString();
    ASSERT_TRUE(a.process->waitFor("Will not start LLDP on interface <kva>: No ODP Protocol Hello TLV received", 10000))
        << a.process->output().toStdString();
    ASSERT_TRUE(b.process->waitFor("Will not start LLDP on interface <kvb>: No ODP Protocol Hello TLV received", 10000))
        << b.process->output().toStdString();
    EXPECT_FALSE(a.process->output().contains("Disabling ODP"));
    const int from = client.size();
    client.send("all");
    ASSERT_TRUE(client.waitFor("END 0", 3000, from)) << client.output().toStdString();
    const QByteArray listed = client.output().mid(from);
    EXPECT_EQ(listed.count("NGHBR chassis="), 1) << listed.toStdString();
    EXPECT_TRUE(listed.contains("NGHBR chassis=kivd-b ")) << listed.toStdString();
    client.send("quit");
}

// What a new user runs first: the sample configuration with LLDP switched on, on a host with
// one veth. Start, a few sends and stop go by without an error or warning line.
TEST_F(LldpCoexistenceTest, SampleConfigurationWithLldpStartsWithoutErrorLines)
{
    QFile sample(QStringLiteral(KIV_SAMPLE_CONFIG));
    ASSERT_TRUE(sample.open(QIODevice::ReadOnly));
    QByteArray config = sample.readAll();
    const int section = config.indexOf("\n[LLDP]\n");
    const int enabled = config.indexOf("\nenabled = false\n", section);
    ASSERT_TRUE(section >= 0 && enabled > section && enabled < config.indexOf("\n[", section + 1));
    config.replace(enabled, int(sizeof "\nenabled = false\n") - 1, "\nenabled = true\n");
    KivdIn kivd(ours, config);
    ASSERT_TRUE(kivd.serving()) << kivd.process->output().toStdString();
    ASSERT_TRUE(kivd.process->waitFor("Started protocol LLDP", 5000)) << kivd.process->output().toStdString();
    // The first sends of the fast start, one a second.
    waitUntil([] { return false; }, 2500);
    kivd.process->kill(SIGTERM);
    const QString output = QString::fromUtf8(kivd.process->output());
    ASSERT_TRUE(output.contains(QStringLiteral("stopped successfully"))) << output.toStdString();
    // Error lines carry no severity letter before the thread number, warnings a W.
    const QRegularExpression bad(QStringLiteral("^\\[\\S+ \\S+ W?\\d+ .*$"), QRegularExpression::MultilineOption);
    EXPECT_FALSE(bad.match(output).hasMatch()) << bad.match(output).captured(0).toStdString() << "\n"
                                               << output.toStdString();
}

} // namespace
