/*
 * Tests the address wrappers: building IPv4 and IPv6 values from bytes and text, the exact byte
 * layout they leave in a sockaddr_storage, and the order the C comparison gives.
 */
#include "capi/NetAddr.h"

#include <gtest/gtest.h>

#include <cstring>

using kiv::In6Addr;
using kiv::InAddr;
using kiv::NetAddr;

TEST(InAddrTest, BuildsFromBytesTextAndNetworkWord)
{
    EXPECT_EQ(InAddr(192, 168, 1, 2).toString(), "192.168.1.2");
    InAddr fromText(QStringLiteral("10.1.2.3"));
    // s_addr is in network order, so the first stored byte is the first number of the text.
    in_addr raw = fromText;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&raw.s_addr);
    EXPECT_EQ(b[0], 10);
    EXPECT_EQ(b[3], 3);
    // Text that is not an IPv4 address, IPv6 text included, gives the zero address.
    EXPECT_EQ(InAddr(QStringLiteral("not an address")).value(), 0u);
    EXPECT_EQ(InAddr(QStringLiteral("::1")).value(), 0u);
    EXPECT_EQ(InAddr().toString(), "0.0.0.0");
}

TEST(In6AddrTest, ParsesAndPrints)
{
    In6Addr a(QStringLiteral("fe80::1"));
    EXPECT_EQ(a.bytes()[0], 0xfe);
    EXPECT_EQ(a.bytes()[15], 1);
    EXPECT_EQ(a.toString(), "fe80::1");
    EXPECT_EQ(In6Addr().toString(), "::");
}

TEST(NetAddrTest, Ipv4LayoutPortAndText)
{
    NetAddr n(80, InAddr(192, 0, 2, 1));
    const auto* bytes = reinterpret_cast<const unsigned char*>(&n.storage());
    EXPECT_EQ(n.family(), AF_INET);
    // Port 80 is 0x0050 and sits big-endian at bytes 2 and 3.
    EXPECT_EQ(bytes[2], 0x00);
    EXPECT_EQ(bytes[3], 0x50);
    EXPECT_EQ(bytes[4], 192);
    EXPECT_EQ(bytes[7], 1);
    // Every byte after the IPv4 address is zero, so whole-structure comparisons see no leftovers.
    for (size_t i = 8; i < sizeof(sockaddr_storage); ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(n.getPort(), 80);
    EXPECT_EQ(n.toString(), "192.0.2.1");
}

TEST(NetAddrTest, Ipv6AndQHostAddressForms)
{
    NetAddr n(443, QStringLiteral("2001:db8::5"));
    EXPECT_EQ(n.family(), AF_INET6);
    EXPECT_EQ(n.getPort(), 443);
    EXPECT_EQ(n.toString(), "2001:db8::5");
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&n.storage());
    EXPECT_EQ(s6->sin6_flowinfo, 0u);
    EXPECT_EQ(s6->sin6_scope_id, 0u);

    // A null host address yields family 0 and port 0; the 80 passed in is not kept.
    NetAddr empty(80, QHostAddress());
    EXPECT_EQ(empty.family(), 0);
    EXPECT_EQ(empty.getPort(), 0);
    EXPECT_EQ(empty.toString(), "");

    // A round trip through sockaddr_storage compares equal, and only the port differs in the next
    // line.
    sockaddr_storage copy = n;
    EXPECT_EQ(NetAddr(copy), n);
    EXPECT_NE(NetAddr(444, QStringLiteral("2001:db8::5")), n);
}

TEST(NetAddrTest, CompareOrdersFamilyPortThenAddress)
{
    sockaddr_storage e1 = NetAddr(), e2 = NetAddr();
    sockaddr_storage v4 = NetAddr(1, InAddr(1, 1, 1, 1));
    sockaddr_storage v6 = NetAddr(1, In6Addr(QStringLiteral("::1")));
    EXPECT_EQ(kiv_netaddr_cmp(&e1, &e2), 0);
    EXPECT_EQ(kiv_netaddr_cmp(nullptr, nullptr), 0);
    // A null pointer sorts before any address, and two nulls are equal.
    EXPECT_EQ(kiv_netaddr_cmp(nullptr, &v4), -1);
    EXPECT_EQ(kiv_netaddr_cmp(&v4, nullptr), 1);
    // Family is compared before the port: both have port 1.
    EXPECT_EQ(kiv_netaddr_cmp(&v4, &v6), -1);
    EXPECT_EQ(kiv_netaddr_cmp(&v6, &v4), 1);

    // Ports compare as their stored words: port 1 is stored 00 01, port 256 as 01 00, so on a
    // little-endian host 256 sorts before 1.
    sockaddr_storage p1 = NetAddr(1, InAddr(9, 9, 9, 9));
    sockaddr_storage p256 = NetAddr(256, InAddr(1, 1, 1, 1));
    EXPECT_EQ(kiv_netaddr_cmp(&p256, &p1), -1);

    sockaddr_storage a = NetAddr(5, In6Addr(QStringLiteral("::1")));
    sockaddr_storage b = NetAddr(5, In6Addr(QStringLiteral("::2")));
    EXPECT_LT(kiv_netaddr_cmp(&a, &b), 0);
    EXPECT_GT(kiv_netaddr_cmp(&b, &a), 0);
    EXPECT_TRUE(kiv_netaddr_eq(&a, &a));

    // For a family other than IPv4 and IPv6, padding bytes do not affect the result.
    sockaddr_storage other1{}, other2{};
    other1.ss_family = AF_UNIX;
    other2.ss_family = AF_UNIX;
    other2.__ss_padding[0] = 7;
    EXPECT_EQ(kiv_netaddr_cmp(&other1, &other2), 0);
}
