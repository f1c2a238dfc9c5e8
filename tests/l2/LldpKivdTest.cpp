// kivd with [LLDP] enabled in one network namespace, Debian's lldpd in another, a veth pair
// between them, and a C client on kivclient4 beside kivd: what the client learns of lldpd,
// what lldpd learns of kivd, and tshark's reading of kivd's frames.
#include "KivdInNamespace.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

using kivtest::Netns;
using kivtest::waitUntil;
using l2test::InNamespace;
using l2test::KivdIn;
using l2test::LldpdPeer;
using l2test::neighbourOf;

namespace {

TEST(LldpKivdTest, ClientLearnsLldpdAndLldpdLearnsKivd)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    if (!l2test::lldpdInstalled() || QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty())
        GTEST_SKIP() << "lldpd or tshark is not installed (scripts/install-deps.sh installs them)";
    Netns ours;
    Netns theirs;
    if (!ours.ok() || !theirs.ok())
        GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
    ASSERT_TRUE(ours.ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ours.ip({"link", "add", "kva", "type", "veth", "peer", "name", "kvb", "netns", theirs.name()}));
    ASSERT_TRUE(ours.ip({"link", "set", "kva", "address", "02:00:00:00:0a:0a"}));
    ASSERT_TRUE(ours.ip({"addr", "add", "192.0.2.10/24", "dev", "kva"}));
    ASSERT_TRUE(theirs.ip({"link", "set", "kvb", "address", "02:00:00:00:0b:0b"}));
    ASSERT_TRUE(theirs.ip({"addr", "add", "192.0.2.1/24", "dev", "kvb"}));
    ASSERT_TRUE(theirs.ip({"addr", "add", "2001:db8::1/64", "dev", "kvb", "nodad"}));
    ASSERT_TRUE(ours.ip({"link", "set", "kva", "up"}));
    ASSERT_TRUE(theirs.ip({"link", "set", "kvb", "up"}));

    // A frame every 2 s (lldpd starts after kivd) that still lives 2 * 60 + 1 = 121 s.
    KivdIn kivdIn(ours, "[Loggers]\ndefault=stdout;info\n[ODP]\nenabled = false\n[LLDP]\nenabled = true\n"
                      "msg_tx_interval = 2\nmsg_tx_hold = 60\ntx_delay = 1\n"
                      "[Neighbor]\nmgnt_addrs = 192.0.2.10\nsys_object_id = 1.3.6.1.4.1.99\n");
    InNamespace& kivd = *kivdIn.process;
    const QProcessEnvironment& env = kivdIn.env;
    ASSERT_TRUE(kivd.waitFor("Server listening on", 15000)) << kivd.output().toStdString();
    InNamespace client(ours, QStringLiteral(LLDP_CLIENT_PROGRAM), {}, env);
    ASSERT_TRUE(client.waitFor("READY 0", 10000)) << client.output().toStdString();

    // lldpd comes after the client subscribed: its arrival is an event.
    LldpdPeer lldpd(theirs, QStringLiteral("kvb"));
    ASSERT_TRUE(lldpd.startCapture());
    ASSERT_TRUE(lldpd.start()) << lldpd.output().toStdString();
    for (const QStringList& c : {QStringList{"configure", "lldp", "tx-interval", "1"},
                                 QStringList{"configure", "system", "hostname", "kiv-switch-7"},
                                 QStringList{"configure", "system", "ip", "management", "pattern", "192.0.2.1,2001:db8::1"},
                                 QStringList{"configure", "med", "policy", "application", "voice", "tagged", "vlan", "500",
                                             "priority", "voice", "dscp", "46"},
                                 QStringList{"configure", "med", "location", "address", "country", "US", "city", "San Jose",
                                             "street", "Main Street"},
                                 QStringList{"configure", "med", "location", "elin", "4085551212"},
                                 QStringList{"configure", "med", "location", "coordinate", "latitude", "37.5N", "longitude",
                                             "122.25W", "altitude", "15", "m", "datum", "WGS84"}})
        ASSERT_EQ(lldpd.cli(c), 0) << c.join(' ').toStdString();

    // The client learns lldpd.
    ASSERT_TRUE(client.waitFor("EVENT NGHBR 640001", 10000)) << client.output().toStdString() << kivd.output().toStdString();
    // lldpd's configuration reaches its frames shortly after its start.
    ASSERT_TRUE(waitUntil([&] {
        const int from = client.size();
        client.send("all");
        client.waitFor("END", 2000, from);
        return client.line("NGHBR", from).contains("tags=1:500");
    }, 8000)) << client.output().toStdString();
    const QByteArray n = client.line("NGHBR", client.output().lastIndexOf("NGHBR"));
    EXPECT_TRUE(n.contains("chassis=02:00:00:00:0b:0b port=02:00:00:00:0b:0b sysname=kiv-switch-7")) << n.toStdString();
    EXPECT_TRUE(n.contains("mgmt=192.0.2.1,2001:db8::1")) << n.toStdString();
    EXPECT_FALSE(n.contains("sw_rev=- ")) << n.toStdString();

    ASSERT_TRUE(client.waitFor("EVENT LOC c80001", 5000)) << client.output().toStdString();
    int from = client.size();
    client.send("best");
    ASSERT_TRUE(client.waitFor("BEST", 3000, from));
    const QByteArray best = client.line("BEST", from);
    EXPECT_TRUE(best.startsWith("BEST 0 cc=US")) << best.toStdString();
    EXPECT_TRUE(best.contains("3:San Jose")) << best.toStdString();
    EXPECT_TRUE(best.contains("6:Main Street")) << best.toStdString();
    EXPECT_TRUE(best.contains("elin=4085551212")) << best.toStdString();

    // A new policy VLAN: the VLAN tags change.
    from = client.size();
    ASSERT_EQ(lldpd.cli({"configure", "med", "policy", "application", "voice", "tagged", "vlan", "501", "priority", "voice",
                         "dscp", "46"}), 0);
    ASSERT_TRUE(client.waitFor("EVENT NGHBR 640002 40 ", 5000, from)) << client.output().mid(from).toStdString();
    // A new city: the location changes with the city's CA type bit.
    from = client.size();
    ASSERT_EQ(lldpd.cli({"configure", "med", "location", "address", "country", "US", "city", "Santa Clara", "street",
                         "Main Street"}), 0);
    ASSERT_TRUE(client.waitFor("EVENT LOC c80002 604", 5000, from)) << client.output().mid(from).toStdString();

    // lldpd learns kivd: our chassis is the computer name, shown by lldpd as bytes it does not
    // interpret; a Class I endpoint until the client needs a tagged voice VLAN.
    QByteArray shown;
    ASSERT_TRUE(waitUntil([&] { shown = neighbourOf(lldpd); return !shown.isEmpty(); }, 5000));
    EXPECT_TRUE(shown.contains(R"("id":{"type":"unhandled")")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(R"("type":"mac","value":"02:00:00:00:0a:0a")")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(R"("ttl":"121")")) << shown.toStdString();
    EXPECT_TRUE(shown.contains("Class I)")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(R"("mgmt-ip":"192.0.2.10")")) << shown.toStdString();
    client.send("voice");
    ASSERT_TRUE(client.waitFor("VOICE 0", 3000));
    ASSERT_TRUE(waitUntil([&] { return neighbourOf(lldpd).contains("Class III"); }, 5000)) << neighbourOf(lldpd).toStdString();
    EXPECT_TRUE(neighbourOf(lldpd).contains(R"("vlan":{"vid":"100"})"));

    // lldpd goes: its neighbour departs and its location with it.
    from = client.size();
    lldpd.stop();
    ASSERT_TRUE(client.waitFor("EVENT NGHBR 640004", 5000, from)) << client.output().mid(from).toStdString();
    ASSERT_TRUE(waitUntil([&] {
        const int at = client.size();
        client.send("best");
        client.waitFor("BEST", 2000, at);
        return client.line("BEST", at).startsWith("BEST -16");
    }, 5000)) << client.output().mid(from).toStdString();
    client.send("quit");

    // kivd goes: its shutdown frame is the last one, and tshark reads them all without findings.
    kivd.kill(SIGTERM);
    waitUntil([] { return false; }, 500);
    const QString pcap = lldpd.stopCapture();
    QString out;
    ASSERT_EQ(kivtest::run(QStringLiteral("tshark"),
                           {"-r", pcap, "-Y", "eth.src == 02:00:00:00:0a:0a && (_ws.malformed || _ws.expert.severity >= warning)"},
                           &out, 30000), 0);
    QStringList findings;
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!line.startsWith(QStringLiteral("Running as user")))
            findings << line;
    EXPECT_TRUE(findings.isEmpty()) << out.toStdString();
    ASSERT_EQ(kivtest::run(QStringLiteral("tshark"), {"-r", pcap, "-Y", "eth.src == 02:00:00:00:0a:0a", "-V"}, &out, 30000), 0);
    EXPECT_TRUE(out.contains(QStringLiteral("1.3.6.1.4.1.99")));
    EXPECT_TRUE(out.contains(QStringLiteral("Time To Live = 0 sec")));
}

} // namespace
