// The LLDP transmitter and receiver on a veth pair facing Debian's lldpd: what each side reads
// of the other, and tshark's reading of every frame we sent.
#include "DriverTestSupport.h"
#include "LldpConf.h"
#include "LldpdPeer.h"
#include "l2/EthernetSocket.h"
#include "l2/lldp/LldpNeighborRecord.h"
#include "l2/lldp/LldpReceiver.h"
#include "l2/lldp/LldpTransmitter.h"
#include "l2/lldp/LldpUtil.h"

#include "xdr/XdrRecord.h"

#include <QJsonArray>

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace kiv;
using kivtest::Netns;
using kivtest::waitUntil;
using l2test::LldpConf;
using l2test::LldpdPeer;

namespace {

// Prints the address held in a kiv_netaddr_t according to its family. The buffer starts zeroed, so
// any other family gives an empty string.
QString ipText(const kiv_netaddr_t& a)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

// A null C string from the record becomes an empty QString.
QString str(const unsigned char* text) { return text ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QString(); }

// lldpd's one neighbour on its interface; empty when it has none.
QJsonObject neighbourOf(LldpdPeer& lldpd, const QString& interface)
{
    // Reads lldpd's JSON for "show neighbors details". A missing level gives an empty object, so
    // the caller sees empty when there is no neighbour.
    const QJsonObject all = lldpd.json({"show", "neighbors", "details"});
    QJsonValue entry = all.value(QStringLiteral("lldp")).toObject().value(QStringLiteral("interface"));
    // One interface is an object keyed by name; several would be an array of such objects.
    if (entry.isArray())
        entry = entry.toArray().first();
    return entry.toObject().value(interface).toObject();
}

class LldpLldpdTest : public ::testing::Test {
protected:
    // lldpd is started and configured in its own namespace before this thread enters ours, with a
    // 1 s transmit interval.
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces need root";
        if (!l2test::lldpdInstalled() || QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty())
            GTEST_SKIP() << "lldpd or tshark is not installed (scripts/install-deps.sh installs them)";
        if (!ours.ok() || !theirs.ok())
            GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
        // The peer end kvb is created straight inside lldpd's namespace. Fixed MACs on both ends
        // let the checks and the tshark filters match on them.
        ASSERT_TRUE(ours.ip({"link", "add", "kva", "type", "veth", "peer", "name", "kvb", "netns", theirs.name()}));
        ASSERT_TRUE(ours.ip({"link", "set", "kva", "address", "02:00:00:00:0a:0a"}));
        ASSERT_TRUE(ours.ip({"addr", "add", "192.0.2.10/24", "dev", "kva"}));
        ASSERT_TRUE(theirs.ip({"link", "set", "kvb", "address", "02:00:00:00:0b:0b"}));
        ASSERT_TRUE(theirs.ip({"addr", "add", "192.0.2.1/24", "dev", "kvb"}));
        // nodad makes the IPv6 address usable at once, so lldpd can announce it.
        ASSERT_TRUE(theirs.ip({"addr", "add", "2001:db8::1/64", "dev", "kvb", "nodad"}));
        ASSERT_TRUE(ours.ip({"link", "set", "kva", "up"}));
        ASSERT_TRUE(theirs.ip({"link", "set", "kvb", "up"}));
        lldpd = std::make_unique<LldpdPeer>(theirs, QStringLiteral("kvb"));
        // The capture starts before lldpd does and before any frame of ours is sent, so the pcap
        // read at the end holds our frames.
        ASSERT_TRUE(lldpd->startCapture());
        ASSERT_TRUE(lldpd->start()) << lldpd->output().toStdString();
        for (const QStringList& c : {QStringList{"configure", "lldp", "tx-interval", "1"},
                                     QStringList{"configure", "system", "hostname", "kiv-switch-7"},
                                     QStringList{"configure", "system", "ip", "management", "pattern", "192.0.2.1,2001:db8::1"},
                                     QStringList{"configure", "med", "policy", "application", "voice", "tagged", "vlan", "500",
                                                 "priority", "voice", "dscp", "46"},
                                     QStringList{"configure", "med", "location", "address", "country", "US", "city",
                                                 "San Jose", "street", "Main Street"},
                                     QStringList{"configure", "med", "location", "elin", "4085551212"},
                                     QStringList{"configure", "med", "location", "coordinate", "latitude", "37.5N",
                                                 "longitude", "122.25W", "altitude", "15", "m", "datum", "WGS84"}})
            ASSERT_EQ(lldpd->cli(c), 0) << c.join(' ').toStdString();
        in = std::make_unique<Netns::Enter>(ours);
        ASSERT_TRUE(in->ok());
        ASSERT_TRUE(waitUntil([] {
            return QNetworkInterface::interfaceFromName(QStringLiteral("kva")).flags().testFlag(QNetworkInterface::IsRunning);
        }, 3000));
        interface = QNetworkInterface::interfaceFromName(QStringLiteral("kva"));
    }

    // Our socket on kva: the group address and LLDP's ethertype.
    bool openSocket()
    {
        // The socket joins the LLDP group address (6 bytes) and passes only LLDP's ethertype. The
        // transmitter and the receiver share it.
        return socket.open(interface, LldpTransmitter::groupAddress, 6) && socket.addEthertypeFilter(LldpTransmitter::etherType);
    }

    Netns ours;
    Netns theirs;
    std::unique_ptr<LldpdPeer> lldpd;
    std::unique_ptr<Netns::Enter> in;
    QNetworkInterface interface;
    EthernetSocket socket{3, nullptr};
};

TEST_F(LldpLldpdTest, EachSideReadsTheOtherAndTsharkFindsNothingWrong)
{
    // The chassis name is in dotted IPv4 form, so lldpd should show the chassis as type ip. The
    // system name, model and description are checked one by one in lldpd's view.
    LldpConf conf("[Neighbor]\nchassis_name = 192.0.2.77\nsys_name = kiv-endpoint\nmgnt_addrs = 192.0.2.10\n"
                  "sys_object_id = 1.3.6.1.4.1.99\nmodel_name = KT phone\n[LLDP]\nsys_description = an endpoint\n");
    ASSERT_TRUE(openSocket());
    kiv_app_info_impl_t appInfo{};
    LldpTransmitter tx(interface, &socket, &appInfo);
    LldpReceiver rx(QStringLiteral("kva"), &socket);
    QList<QPair<QString, QString>> arrived;
    // Records the chassis and port IDs of each peer the receiver reports as arrived.
    QObject::connect(&rx, &LldpReceiver::peerArrived,
                     [&](const QString&, const QString& c, const QString& p) { arrived.append({c, p}); });
    // The receiver is attached before the transmitter starts.
    rx.attach();
    tx.start();

    // lldpd as our receiver reads it.
    ASSERT_TRUE(waitUntil([&] { return !arrived.isEmpty(); }, 8000));
    QString lldpdChassis;
    lldpd->cli({"show", "chassis"}, &lldpdChassis);
    EXPECT_TRUE(lldpdChassis.contains(QStringLiteral("ChassisID:    mac 02:00:00:00:0b:0b"))) << lldpdChassis.toStdString();
    // lldpd sends its MAC as both its chassis ID and its port ID.
    EXPECT_EQ(arrived.first().first, QStringLiteral("02:00:00:00:0b:0b"));
    EXPECT_EQ(arrived.first().second, QStringLiteral("02:00:00:00:0b:0b"));
    // lldpd's configuration reaches its frames a moment after its start: wait for the full one.
    std::shared_ptr<const LldpPacket> peer;
    // lldpd's first frames may lack the MED policy and the ELIN, so this polls until the stored
    // peer has both.
    ASSERT_TRUE(waitUntil([&] {
        peer = rx.peer(arrived.first().first, arrived.first().second);
        return peer && peer->elinLocation() && peer->getTlv<LldpMedPolicyTlv>();
    }, 8000));
    XdrRecord<kiv_psb_nghbr_t> nghbr;
    // The neighbour record carries lldpd's system name, both management addresses in the order
    // configured in lldpd, and the voice policy (app type 1, VLAN 500).
    ASSERT_TRUE(fillLldpNeighbor(nghbr.value, QStringLiteral("kva"), *peer, 1));
    EXPECT_EQ(str(nghbr.value.nghbr.device_info.sysname), QStringLiteral("kiv-switch-7"));
    ASSERT_EQ(nghbr.value.nghbr.mgmt_addresses.num_addrs, 2u);
    EXPECT_EQ(ipText(nghbr.value.nghbr.mgmt_addresses.addrs[0]), QStringLiteral("192.0.2.1"));
    EXPECT_EQ(ipText(nghbr.value.nghbr.mgmt_addresses.addrs[1]), QStringLiteral("2001:db8::1"));
    ASSERT_GE(nghbr.value.nghbr.vlan_info_tags.num_tags, 1u);
    EXPECT_EQ(nghbr.value.nghbr.vlan_info_tags.tags[0].app_type, 1);
    EXPECT_EQ(nghbr.value.nghbr.vlan_info_tags.tags[0].vlan_id, 500);
    XdrRecord<kiv_psb_loc_t> loc;
    // The location record carries the civic address, with country US and CA types 3 and 6 for the
    // city and street configured in lldpd, plus the ELIN.
    ASSERT_TRUE(fillLldpLocation(loc.value, QStringLiteral("kva"), *peer, 1));
    ASSERT_NE(loc.value.location.civic, nullptr);
    EXPECT_EQ(QByteArray(loc.value.location.civic->country_code, 2), QByteArray("US"));
    QList<int> types;
    for (int i = 0; i < loc.value.location.civic->num_catypes; ++i)
        types << loc.value.location.civic->catypes[i].catype;
    EXPECT_TRUE(types.contains(3) && types.contains(6)) << types.size();
    EXPECT_EQ(str(loc.value.location.elin), QStringLiteral("4085551212"));

    // lldpd reads us.
    QJsonObject n;
    // lldpd lists us only after receiving one of our frames, so this polls for up to 8 s.
    ASSERT_TRUE(waitUntil([&] { n = neighbourOf(*lldpd, QStringLiteral("kvb")); return !n.isEmpty(); }, 8000));
    const QByteArray shown = QJsonDocument(n).toJson(QJsonDocument::Compact);
    SCOPED_TRACE(shown.toStdString());
    EXPECT_TRUE(shown.contains(R"("type":"ip","value":"192.0.2.77")"));
    EXPECT_TRUE(shown.contains(R"("type":"mac","value":"02:00:00:00:0a:0a")"));
    EXPECT_TRUE(shown.contains(R"("ttl":"121")"));
    // The port description shown is the interface name kva, because none is configured.
    EXPECT_TRUE(shown.contains(R"("descr":"kva")"));
    EXPECT_TRUE(shown.contains("kiv-endpoint"));
    EXPECT_TRUE(shown.contains("Class I"));
    EXPECT_TRUE(shown.contains("KT phone"));
    EXPECT_TRUE(shown.contains("192.0.2.10"));

    // A tagged voice need makes us a Class III endpoint with that policy.
    kiv_sub_app_t apps[1] = {{1, false, true, 100, 5, 46}};
    // A tagged voice application with VLAN 100, priority 5 and DSCP 46. reload rebuilds the frame,
    // and lldpd shows Class III once the new frame arrives.
    appInfo.sub_apps = {1, apps};
    tx.reload();
    ASSERT_TRUE(waitUntil([&] {
        return QJsonDocument(neighbourOf(*lldpd, QStringLiteral("kvb"))).toJson(QJsonDocument::Compact).contains("Class III");
    }, 5000));
    const QByteArray med = QJsonDocument(neighbourOf(*lldpd, QStringLiteral("kvb"))).toJson(QJsonDocument::Compact);
    EXPECT_TRUE(med.contains(R"("vlan":{"vid":"100"})")) << med.toStdString();
    EXPECT_TRUE(med.contains(R"("pcp":"5")")) << med.toStdString();
    EXPECT_TRUE(med.contains(R"("dscp":"46")")) << med.toStdString();

    // Our shutdown LLDPDU takes us out of lldpd's table at once.
    rx.stop();
    // stop(true) sends the shutdown LLDPDU with TTL 0, and lldpd drops us within 2 s instead of
    // waiting out the 121 s TTL.
    tx.stop(true);
    EXPECT_TRUE(waitUntil([&] { return neighbourOf(*lldpd, QStringLiteral("kvb")).isEmpty(); }, 2000));
    // Clears the pointer to the local apps array now that the transmitter has stopped.
    appInfo.sub_apps = {0, nullptr};

    // Give the capture a moment to take the last frame in.
    waitUntil([] { return false; }, 500);
    const QString pcap = lldpd->stopCapture();
    QString out;
    // Selects frames from our MAC that tshark marks as malformed or gives an expert warning or
    // worse. Any printed line other than the root notice counts as a finding.
    ASSERT_EQ(kivtest::run(QStringLiteral("tshark"),
                           {"-r", pcap, "-Y", "eth.src == 02:00:00:00:0a:0a && (_ws.malformed || _ws.expert.severity >= warning)"},
                           &out, 30000),
              0);
    // tshark's own notice about running as root is no finding.
    QStringList findings;
    for (const QString& line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!line.startsWith(QStringLiteral("Running as user")))
            findings << line;
    EXPECT_TRUE(findings.isEmpty()) << out.toStdString();
    // A verbose pass over our frames. It must print the object identifier in dotted form and show
    // at least one frame with TTL 0, the shutdown one.
    ASSERT_EQ(kivtest::run(QStringLiteral("tshark"), {"-r", pcap, "-Y", "eth.src == 02:00:00:00:0a:0a", "-V"}, &out, 30000), 0);
    EXPECT_TRUE(out.contains(QStringLiteral("1.3.6.1.4.1.99"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Time To Live = 0 sec")));
}

} // namespace
