/*
 * Tests the conversions between the program's native values and YANG types. IP protocol numbers go
 * to and from the YANG protocol and flow-statistics enums, millisecond timestamps become UTC
 * date-time strings in whole seconds, and socket addresses go to and from YANG address text plus a
 * port. Unknown protocol numbers are logged and fall back to Tcp, and the two-argument form leaves
 * its output untouched. Addresses that fit neither IPv4 nor IPv6 convert to null, empty or
 * family-less results.
 */
#include "TestSupport.h"
#include "yang/YangUtils.h"

#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using namespace kiv::yangutils;

TEST(YangUtilsTest, ProtocolNumbersAndEnums)
{
    struct Case {
        int number;
        bool known;
        zb::IpProtocol protocol;
        pm::FlowStatsType stats;
    };
    // 1 and 132 are numbers with no YANG mapping. The last two fields of those rows give the
    // expected fallback, Tcp for both enums, and number 17 maps to Rtp flow statistics.
    const Case cases[] = {{6, true, zb::IpProtocol::Tcp, pm::FlowStatsType::Tcp},
                          {17, true, zb::IpProtocol::Udp, pm::FlowStatsType::Rtp},
                          {1, false, zb::IpProtocol::Tcp, pm::FlowStatsType::Tcp},
                          {132, false, zb::IpProtocol::Tcp, pm::FlowStatsType::Tcp}};
    for (const Case& c : cases) {
        const auto number = kiv_ip_protocol(c.number);
        EXPECT_EQ(kivIpProtocolToYangFlowStatsType(number), c.stats) << c.number;
        LogCapture log;
        // out starts at a value that no case expects, so the check below can tell whether the
        // converter wrote to it.
        zb::IpProtocol out = zb::IpProtocol(7);
        EXPECT_EQ(kivIpProtocolToYangIpProtocol(number, out), c.known) << c.number;
        EXPECT_EQ(out, c.known ? c.protocol : zb::IpProtocol(7)) << "untouched when unknown";
        // The one-argument form returns Tcp for an unknown number instead of reporting failure.
        EXPECT_EQ(kivIpProtocolToYangIpProtocol(number), c.protocol);
        const QString logged = log.take();
        // The capture starts after the flow-statistics call, so only the two protocol conversions
        // count. Each logs once for an unknown number, giving two, and neither logs for a known
        // one.
        EXPECT_EQ(logged.count(QStringLiteral("Invalid IP protocol: %1").arg(c.number)), c.known ? 0 : 2)
            << logged.toStdString();
        if (!c.known)
            continue;
        kiv_ip_protocol back = kiv_ip_protocol(0);
        // For known values both reverse conversions give back the original number.
        ASSERT_TRUE(yangIpProtocolToKivIpProtocol(c.protocol, back));
        EXPECT_EQ(int(back), c.number);
        ASSERT_TRUE(yangFlowStatsTypeToKivIpProtocol(c.stats, back));
        EXPECT_EQ(int(back), c.number);
    }
    kiv_ip_protocol unchanged = KIV_IP_PROTOCOL_UDP;
    // Both reverse conversions return false for enum value 2, and the preset UDP value shows that
    // neither writes on failure.
    EXPECT_FALSE(yangIpProtocolToKivIpProtocol(zb::IpProtocol(2), unchanged));
    EXPECT_FALSE(yangFlowStatsTypeToKivIpProtocol(pm::FlowStatsType(2), unchanged));
    EXPECT_EQ(unchanged, KIV_IP_PROTOCOL_UDP);
}

TEST(YangUtilsTest, TimestampsAreUtcWholeSeconds)
{
    // Far from UTC, so a local-time slip shows.
    const char* old = std::getenv("TZ");
    // The old value is copied now, because setenv may reuse the memory that getenv returned.
    const std::string saved = old ? old : "";
    setenv("TZ", "Pacific/Kiritimati", 1);
    // tzset makes the C library take the new TZ before the conversions run.
    tzset();
    EXPECT_EQ(kivTimestampToYangDateTime(0), "1970-01-01T00:00:00Z");
    // 1999 ms gives second 1, so milliseconds are cut off, not rounded; the 999 ms of the larger
    // value are dropped the same way.
    EXPECT_EQ(kivTimestampToYangDateTime(1999), "1970-01-01T00:00:01Z");
    EXPECT_EQ(kivTimestampToYangDateTime(1367921700999ull), "2013-05-07T10:15:00Z");
    // A QDateTime carrying 500 ms is also written in whole seconds, with a trailing Z.
    EXPECT_EQ(qDateTimeToYangDateTime(QDateTime(QDate(2013, 3, 4), QTime(8, 5, 9, 500), Qt::UTC)),
              "2013-03-04T08:05:09Z");
    EXPECT_TRUE(yang::DateAndTimePr::check(kivTimestampToYangDateTime(1367921700999ull)));
    // Restores or clears TZ, then calls tzset again, so later tests see the original zone.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Builds a sockaddr_storage from address text with QHostAddress. Any text not seen as IPv4 is
// filled in as IPv6, and the scope id is set only in that branch.
sockaddr_storage socketAddress(const char* text, quint16 port, quint32 scope = 0)
{
    sockaddr_storage ss;
    // Zeroing first leaves every field that is not set below, such as the IPv6 flow info, at zero.
    std::memset(&ss, 0, sizeof ss);
    QHostAddress a(QString::fromLatin1(text));
    if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        // toIPv4Address answers in host order, so htonl turns it into network order; the port gets
        // the same treatment through htons.
        in->sin_addr.s_addr = htonl(a.toIPv4Address());
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        in6->sin6_scope_id = scope;
        const Q_IPV6ADDR bytes = a.toIPv6Address();
        // Q_IPV6ADDR holds the 16 address bytes in network order, so they are copied unchanged.
        std::memcpy(&in6->sin6_addr, bytes.c, 16);
    }
    return ss;
}

TEST(YangUtilsTest, AddressesBothWays)
{
    struct Case {
        sockaddr_storage address;
        const char* text;
    };
    // The IPv6 input is written in full so that the expected text shows compression to ::. The
    // link-local case shows its numeric scope after the percent sign.
    const Case cases[] = {{socketAddress("192.0.2.7", 5004), "192.0.2.7"},
                          {socketAddress("2001:db8:0:0:0:0:0:1", 5006), "2001:db8::1"},
                          {socketAddress("fe80::1", 7, 4000), "fe80::1%4000"}};
    for (const Case& c : cases) {
        const YangIpAddress y = netaddrToYangIpAddress(c.address);
        ASSERT_TRUE(y.is<QString>());
        EXPECT_EQ(*y.getPtr<QString>(), c.text);
        // Every string produced must also pass the inet address type's pattern check.
        EXPECT_TRUE(inet::IpAddressPr::check(y)) << c.text;
        const quint16 port = netaddrToYangIpPort(c.address);
        // Converting back is checked only for family and port, not for the address bytes.
        const sockaddr_storage back = yangIpAddressToNetaddr(y, port);
        EXPECT_EQ(back.ss_family, c.address.ss_family);
        EXPECT_EQ(netaddrToYangIpPort(back), port);
    }
    EXPECT_EQ(netaddrToYangIpPort(cases[0].address), 5004);
    // A QHostAddress keeps a named scope by its name rather than as a number.
    EXPECT_EQ(*netaddrToYangIpAddress(QHostAddress(QStringLiteral("fe80::1%eth0"))).getPtr<QString>(), "fe80::1%eth0");
    EXPECT_EQ(yangIpAddressToQHostAddress(YangIpAddress(QStringLiteral("192.0.2.7"))), QHostAddress(QStringLiteral("192.0.2.7")));

    // Neither pattern: the null address, and a socket address without one.
    for (const YangIpAddress& bad : {YangIpAddress(QStringLiteral("eth0")), YangIpAddress(QStringLiteral("1.2.3")), YangIpAddress()}) {
        EXPECT_TRUE(yangIpAddressToQHostAddress(bad).isNull());
        const sockaddr_storage none = yangIpAddressToNetaddr(bad, 80);
        // A failed conversion gives a storage whose family is neither IPv4 nor IPv6.
        EXPECT_NE(none.ss_family, AF_INET);
        EXPECT_NE(none.ss_family, AF_INET6);
    }
    EXPECT_TRUE(netaddrToYangIpAddress(QHostAddress()).empty());
    sockaddr_storage local;
    std::memset(&local, 0, sizeof local);
    local.ss_family = AF_UNIX;
    // A Unix-domain address has no IP form, so the result is empty.
    EXPECT_TRUE(netaddrToYangIpAddress(local).empty());
}

} // namespace
