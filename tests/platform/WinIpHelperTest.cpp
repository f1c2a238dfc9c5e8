/*
 * Checks the adapter list and interface helpers against what the ip command reports on Linux. Two
 * tests need no privileges: they check the defaults of an adapter record and the fallbacks for an
 * invalid interface. AdaptersMatchIpInANetworkNamespace builds a veth pair with a set MTU, MACs
 * and addresses in a fresh namespace. It then reruns this binary there with the disabled
 * AdaptersInNetns test, which compares getAdapters and the look-up helpers link by link with the
 * JSON from ip -j addr. Without the rights to make a namespace, that test is skipped.
 */
#include "TestNetns.h"
#include "platform/NetworkInterfaceSettings.h"
#include "platform/NetworkUtils.h"
#include "platform/WinIpHelper.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// Formats raw hardware bytes as lower-case, zero-padded hex pairs joined by colons, the form ip
// prints: bytes 02 11 22 give 02:11:22. An empty array gives an empty string.
QString macText(const QByteArray& raw)
{
    QStringList parts;
    for (char c : raw)
        parts << QStringLiteral("%1").arg(static_cast<unsigned char>(c), 2, 16, QLatin1Char('0'));
    return parts.join(QLatin1Char(':'));
}

int operStatusOf(const QString& ipState)
{
    // Maps the operstate names of ip to the numbers expected in operStatus. Any other name gives
    // -1.
    static const QMap<QString, int> states = {{"UP", 1},      {"DOWN", 2},       {"TESTING", 3},        {"UNKNOWN", 4},
                                              {"DORMANT", 5}, {"NOTPRESENT", 6}, {"LOWERLAYERDOWN", 7}};
    return states.value(ipState, -1);
}

TEST(WinIpHelperTest, DefaultsOfAnAdapter)
{
    kiv::IFConfData data;
    EXPECT_EQ(data.operStatus, 4);
    EXPECT_EQ(data.mtu, 1500);
    EXPECT_EQ(data.type, 1);
    EXPECT_TRUE(data.addresses.empty());
    EXPECT_TRUE(data.name.isNull());
}

TEST(WinIpHelperTest, UnknownInterfaceGivesTheFallbacks)
{
    // A default-constructed QNetworkInterface is invalid. getMTU and isWireless are each checked
    // to clear an ok that was set to true, and the calls return their fallbacks: 1500, not
    // wireless, not VLAN, true for duplex and an empty hardware address.
    QNetworkInterface none;
    bool ok = true;
    EXPECT_EQ(kiv::NetworkInterfaceSettings::getMTU(none, ok), 1500);
    EXPECT_FALSE(ok);
    ok = true;
    EXPECT_FALSE(kiv::NetworkInterfaceSettings::isWireless(none, ok));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(kiv::NetworkInterfaceSettings::isVlan(none, ok));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(kiv::NetworkInterfaceSettings::getDuplex(none, ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(kiv::NetworkInterfaceSettings::rawHardwareAddress(none), QString());
}

TEST(WinIpHelperTest, AdaptersMatchIpInANetworkNamespace)
{
    TestNetns ns;
    QString reason;
    if (!ns.create(reason))
        GTEST_SKIP() << reason.toStdString();
    QString out;
    // veth creates both ends at once: kva with MTU 1400 and a fixed MAC, and kvb with its own MAC.
    // The inner test checks kva's values.
    ASSERT_TRUE(ns.ip({"link", "add", "kva", "mtu", "1400", "address", "02:11:22:33:44:55", "type", "veth", "peer", "name",
                       "kvb", "address", "02:66:77:88:99:aa"},
                      &out))
        << out.toStdString();
    ASSERT_TRUE(ns.ip({"addr", "add", "192.0.2.1/24", "dev", "kva"}, &out)) << out.toStdString();
    ASSERT_TRUE(ns.ip({"addr", "add", "198.51.100.7/25", "dev", "kva"}, &out)) << out.toStdString();
    // nodad skips duplicate address detection, so the global IPv6 address is usable at once
    // instead of tentative.
    ASSERT_TRUE(ns.ip({"addr", "add", "2001:db8::1/64", "dev", "kva", "nodad"}, &out)) << out.toStdString();
    ASSERT_TRUE(ns.ip({"link", "set", "kva", "up"}, &out)) << out.toStdString();
    ASSERT_TRUE(ns.ip({"link", "set", "kvb", "up"}, &out)) << out.toStdString();
    // Both ends get their link-local addresses before the lists are compared; lo stays down
    // with no address, so both states appear.
    for (int i = 0; i < 50 && out.count(QLatin1String("fe80::")) < 2; ++i) {
        QThread::msleep(100);
        ns.ip({"-6", "addr"}, &out);
    }
    ASSERT_EQ(out.count(QLatin1String("fe80::")), 2) << out.toStdString();
    // A zero exit code and an OK line must both appear, because a filter that matched no test
    // would also exit with zero.
    int code = ns.runInside(QStringLiteral("AdaptersInNetns.*"), out);
    EXPECT_EQ(code, 0) << out.toStdString();
    EXPECT_TRUE(out.contains(QLatin1String("[       OK ]"))) << out.toStdString();
}

// Runs only inside the namespace made by the test above.
TEST(AdaptersInNetns, DISABLED_MatchIpAddr)
{
    // Loopback is down here: the loopback address falls back to IPv4.
    EXPECT_EQ(kiv::getLocalAddress(), QHostAddress(QHostAddress::LocalHost));

    QByteArray json;
    // This runs inside the namespace, so ip lists only the namespace's links: lo, kva and kvb.
    ASSERT_EQ(runProgram(QStringLiteral("ip"), {"-j", "addr"}, &json), 0);
    const QJsonArray links = QJsonDocument::fromJson(json).array();
    ASSERT_GE(links.size(), 3);

    const QList<kiv::IFConfData> adapters = kiv::getWinIpHelper().getAdapters();
    // Equal counts plus a name match for every ip link mean that no adapter is missing or extra.
    ASSERT_EQ(adapters.size(), links.size());
    for (const QJsonValue& value : links) {
        const QJsonObject link = value.toObject();
        const QString name = link.value("ifname").toString();
        SCOPED_TRACE(name.toStdString());
        auto it = std::find_if(adapters.begin(), adapters.end(), [&](const kiv::IFConfData& a) { return a.name == name; });
        ASSERT_NE(it, adapters.end());
        EXPECT_EQ(it->index, link.value("ifindex").toInt());
        EXPECT_EQ(it->mtu, link.value("mtu").toInt());
        EXPECT_EQ(macText(it->hardwareAddress), link.value("address").toString());
        EXPECT_EQ(it->operStatus, operStatusOf(link.value("operstate").toString()));
        EXPECT_EQ(it->type, name == QLatin1String("lo") ? 24 : 6);

        QSet<QString> expected;
        for (const QJsonValue& a : link.value("addr_info").toArray()) {
            const QJsonObject addr = a.toObject();
            expected << addr.value("local").toString() + QLatin1Char('/') + QString::number(addr.value("prefixlen").toInt());
        }
        QSet<QString> actual;
        for (const QNetworkAddressEntry& entry : it->addresses) {
            QHostAddress ip = entry.ip();
            // The scope id is cleared because QHostAddress::toString appends it to a link-local
            // address, and ip's local field has no such suffix.
            ip.setScopeId(QString());
            actual << ip.toString() + QLatin1Char('/') + QString::number(entry.prefixLength());
        }
        EXPECT_EQ(actual, expected);
    }

    // The link settings read the same table.
    QNetworkInterface kva = QNetworkInterface::interfaceFromName(QStringLiteral("kva"));
    ASSERT_TRUE(kva.isValid());
    bool ok = false;
    EXPECT_EQ(kiv::NetworkInterfaceSettings::getMTU(kva, ok), 1400);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(kiv::NetworkInterfaceSettings::isWireless(kva, ok));
    EXPECT_TRUE(ok);
    // rawHardwareAddress gives the MAC as bare hex digits, without colons.
    EXPECT_EQ(kiv::NetworkInterfaceSettings::rawHardwareAddress(kva), QStringLiteral("021122334455"));

    // Address look-ups over the same interfaces.
    EXPECT_EQ(kiv::getIfFromIp(QHostAddress(QStringLiteral("198.51.100.7"))).name(), QStringLiteral("kva"));
    EXPECT_FALSE(kiv::getIfFromIp(QHostAddress(QStringLiteral("203.0.113.9"))).isValid());
    EXPECT_EQ(kiv::getFirstIpAddr(kva, QAbstractSocket::IPv4Protocol), QHostAddress(QStringLiteral("192.0.2.1")));
    QNetworkInterface kvb = QNetworkInterface::interfaceFromName(QStringLiteral("kvb"));
    // kvb has only its link-local IPv6 address: it has no IPv4 address, and its first IPv6 address
    // is link-local.
    EXPECT_TRUE(kiv::getFirstIpAddr(kvb, QAbstractSocket::IPv4Protocol).isNull());
    EXPECT_TRUE(kiv::getFirstIpAddr(kvb, QAbstractSocket::IPv6Protocol).isLinkLocal());
    QNetworkInterface lo = QNetworkInterface::interfaceFromName(QStringLiteral("lo"));
    EXPECT_TRUE(kiv::hasIpAddr(kva));
    EXPECT_TRUE(kiv::hasIpAddr(kvb));
    // lo is down and has no address here, so hasIpAddr is false for it, while kvb's link-local
    // address alone is enough for true.
    EXPECT_FALSE(kiv::hasIpAddr(lo));
    EXPECT_TRUE(kiv::hasIPv6());

    // With loopback up, ::1 is the local address.
    ASSERT_EQ(runProgram(QStringLiteral("ip"), {"link", "set", "lo", "up"}), 0);
    EXPECT_EQ(kiv::getLocalAddress(), QHostAddress(QHostAddress::LocalHostIPv6));
    // With lo up, no host name is found through it, so getHostFqdnFromInterface gives a null
    // string.
    EXPECT_TRUE(kiv::getHostFqdnFromInterface(QNetworkInterface::interfaceFromName(QStringLiteral("lo"))).isNull());
}

} // namespace
