/*
 * Table-driven tests of the text and number checks of the standard inet and yang derived types.
 * Each case feeds a string or number to a type's static check and compares the verdict. Union
 * types are checked through their alternatives, including a union nested inside another. The
 * enumeration helpers and the module constants are pinned to fixed values. checkAll drives the
 * string cases, so a failing entry names its type and its text.
 */
#include "yang/IetfInetTypes.h"
#include "yang/IetfYangTypes.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// One input string and the verdict its check must give.
struct TextCase {
    const char* text;
    bool valid;
};

// Runs check on every case. EXPECT_EQ does not stop the loop, so one run reports every wrong
// entry, each labelled with the type and the quoted text.
void checkAll(const char* what, bool (*check)(const QString&), std::initializer_list<TextCase> cases)
{
    for (const TextCase& c : cases)
        EXPECT_EQ(check(QString::fromUtf8(c.text)), c.valid) << what << ": '" << c.text << "'";
}

TEST(IetfTypesTest, Ipv4Address)
{
    // A leading zero, a missing or fifth octet, and an empty zone after % are refused. A zone may
    // hold non-ASCII letters but not a hyphen. Leading spaces are not trimmed.
    checkAll("ipv4-address", &inet::Ipv4AddressPr::check,
             {{"192.0.2.1", true},
              {"0.0.0.0", true},
              {"255.255.255.255", true},
              {"192.0.2.1%eth0", true},
              {"192.0.2.1%\xc3\xa9t\xc3\xa9", true}, // zone of non-ASCII letters
              {"192.0.2.256", false},
              {"01.2.3.4", false},
              {"1.2.3", false},
              {"1.2.3.4.5", false},
              {"192.0.2.1%", false},
              {"192.0.2.1%eth-0", false},
              {" 192.0.2.1", false},
              {"", false}});
}

TEST(IetfTypesTest, Ipv6Address)
{
    // An embedded dotted IPv4 tail and a zone are accepted, and hex digits may be upper case. Nine
    // groups, or a bare IPv4 address, are refused.
    checkAll("ipv6-address", &inet::Ipv6AddressPr::check,
             {{"::1", true},
              {"fe80::1", true},
              {"::", true},
              {"2001:db8:0:0:0:0:0:1", true},
              {"2001:DB8::a:b", true},
              {"::ffff:192.0.2.1", true},
              {"fe80::1%eth0", true},
              {"1::2::3", false}, // passes the first pattern, not the second
              {"xyz::1", false},
              {"2001:db8:0:0:0:0:0:0:1", false},
              {"192.0.2.1", false},
              {"", false}});
}

TEST(IetfTypesTest, Prefixes)
{
    // The length after the slash runs 0 to 32 for IPv4 and 0 to 128 for IPv6. It is required and
    // may not have a leading zero (08 fails).
    checkAll("ipv4-prefix", &inet::Ipv4PrefixPr::check,
             {{"10.0.0.0/8", true}, {"0.0.0.0/0", true}, {"10.0.0.0/32", true}, {"10.0.0.0/33", false},
              {"10.0.0.0", false}, {"10.0.0.0/08", false}});
    // The address part must itself be valid, so the double :: fails here as it does for a plain
    // address.
    checkAll("ipv6-prefix", &inet::Ipv6PrefixPr::check,
             {{"2001:db8::/32", true}, {"::/0", true}, {"fe80::/128", true}, {"fe80::/129", false},
              {"2001:db8::", false}, {"1::2::/64", false}});
}

TEST(IetfTypesTest, DomainName)
{
    // A lone dot and a trailing dot pass, and a label may begin with an underscore. A label may
    // not begin or end with a hyphen, and an empty label (a..b) fails.
    checkAll("domain-name", &inet::DomainNamePr::check,
             {{"example.com", true}, {"example.com.", true}, {".", true}, {"a", true}, {"_srv.example", true},
              {"my-host", true}, {"-bad.example", false}, {"bad-.example", false}, {"a..b", false},
              {"", false}});
}

TEST(IetfTypesTest, DateAndTimeAndAddresses)
{
    // Seconds and an offset (Z or a signed hh:mm) are both required, and the separator must be T.
    // A dot must be followed by at least one fraction digit.
    checkAll("date-and-time", &yang::DateAndTimePr::check,
             {{"2013-03-04T12:30:00Z", true},
              {"2013-03-04T12:30:00.123+02:00", true},
              {"2013-03-04T12:30:00-05:30", true},
              {"2013-03-04T12:30Z", false},
              {"2013-03-04T12:30:00", false},
              {"2013-03-04 12:30:00Z", false},
              {"2013-03-04T12:30:00.Z", false},
              {"", false}});
    // Exactly six colon-separated hex pairs are required, and hyphens are refused.
    checkAll("mac-address", &yang::MacAddressPr::check,
             {{"00:1a:2B:3c:4d:5e", true}, {"00:1a:2b:3c:4d", false}, {"00-1a-2b-3c-4d-5e", false}, {"", false}});
    // Unlike mac-address, any number of pairs passes, including none. A trailing colon or a
    // non-hex digit fails.
    checkAll("phys-address", &yang::PhysAddressPr::check,
             {{"", true}, {"0a", true}, {"0a:0b:0c", true}, {"0a:", false}, {"0g", false}});
    // The first arc is 0 to 2, and under 0 the second arc stays below 40. Leading zeros fail, and
    // a single arc is too few.
    checkAll("object-identifier", &yang::ObjectIdentifierPr::check,
             {{"1.3.6.1.4.1", true}, {"2.999.0", true}, {"0.39", true}, {"0.40", false}, {"3.1", false},
              {"1.3.06", false}, {"1", false}});
    EXPECT_TRUE(yang::ObjectIdentifier128Pr::check(QStringLiteral("1.3.6.1.4.1")));
}

TEST(IetfTypesTest, NumberRanges)
{
    // DSCP is a six-bit field, so 63 is the largest valid value.
    EXPECT_TRUE(inet::DscpPr::check(0));
    EXPECT_TRUE(inet::DscpPr::check(63));
    EXPECT_FALSE(inet::DscpPr::check(64));
    // 1048575 is 2^20 - 1, the largest 20-bit flow label, so one more fails.
    EXPECT_TRUE(inet::Ipv6FlowLabelPr::check(1048575));
    EXPECT_FALSE(inet::Ipv6FlowLabelPr::check(1048576));
}

TEST(IetfTypesTest, AddressUnions)
{
    using IpAddress = inet::IpAddressPr::value_type;
    // Both alternatives have the same type, so the checks below show one string constructor
    // accepting either an IPv6 or an IPv4 text.
    static_assert(std::is_same<IpAddress, kiv::Union<QString, QString>>::value, "two text alternatives");
    // A default-constructed union holds no alternative and fails.
    EXPECT_FALSE(inet::IpAddressPr::check(IpAddress()));
    EXPECT_TRUE(inet::IpAddressPr::check(IpAddress(QStringLiteral("2001:db8::1"))));
    EXPECT_TRUE(inet::IpAddressPr::check(IpAddress(QStringLiteral("192.0.2.1"))));
    EXPECT_FALSE(inet::IpAddressPr::check(IpAddress(QStringLiteral("host.example"))));

    using IpPrefix = inet::IpPrefixPr::value_type;
    EXPECT_TRUE(inet::IpPrefixPr::check(IpPrefix(QStringLiteral("10.0.0.0/8"))));
    EXPECT_TRUE(inet::IpPrefixPr::check(IpPrefix(QStringLiteral("2001:db8::/32"))));
    EXPECT_FALSE(inet::IpPrefixPr::check(IpPrefix(QStringLiteral("10.0.0.0"))));
    EXPECT_FALSE(inet::IpPrefixPr::check(IpPrefix()));

    using Host = inet::HostPr::value_type;
    // An empty host fails, and so does a host holding an empty address. A bad inner address (300
    // is out of range) fails the outer check too.
    EXPECT_FALSE(inet::HostPr::check(Host()));
    EXPECT_FALSE(inet::HostPr::check(Host(IpAddress())));
    EXPECT_TRUE(inet::HostPr::check(Host(IpAddress(QStringLiteral("192.0.2.1")))));
    EXPECT_FALSE(inet::HostPr::check(Host(IpAddress(QStringLiteral("300.0.2.1")))));
    EXPECT_TRUE(inet::HostPr::check(Host(QStringLiteral("host.example"))));
    EXPECT_FALSE(inet::HostPr::check(Host(QStringLiteral("bad..name"))));
}

TEST(IetfTypesTest, IpVersionTableAndModuleTexts)
{
    // Parsing is case-sensitive. A failed parse or format leaves its output argument as it was,
    // which the value checks after each false result confirm.
    const kiv::YangEnumTable& table = inet::yangEnumTable(inet::IpVersion());
    EXPECT_EQ(table.count, 3);
    inet::IpVersion v = inet::IpVersion::Unknown;
    EXPECT_TRUE(inet::fromStringIpVersion(QStringLiteral("ipv6"), v));
    EXPECT_EQ(int(v), 2);
    EXPECT_FALSE(inet::fromStringIpVersion(QStringLiteral("IPv6"), v));
    EXPECT_EQ(int(v), 2);
    QString name = QStringLiteral("keep");
    EXPECT_TRUE(inet::toStringIpVersion(inet::IpVersion::Ipv4, name));
    EXPECT_EQ(name, "ipv4");
    // 3 lies outside the enumeration, so formatting fails and name keeps the value it had.
    EXPECT_FALSE(inet::toStringIpVersion(inet::IpVersion(3), name));
    EXPECT_EQ(name, "ipv4");
    EXPECT_TRUE(inet::IpVersionPr::check(inet::IpVersion::Ipv6));
    EXPECT_FALSE(inet::IpVersionPr::check(inet::IpVersion(3)));

    EXPECT_EQ(inet::revision, "2010-09-24");
    EXPECT_EQ(yang::revision, "2010-09-24");
    EXPECT_EQ(inet::moduleName, "ietf-inet-types");
    EXPECT_EQ(inet::namespaceUri, "urn:ietf:params:xml:ns:yang:ietf-inet-types");
    EXPECT_EQ(yang::namespaceUri, "urn:ietf:params:xml:ns:yang:ietf-yang-types");
    // The lengths pin the whole description text, not only the opening compared below.
    EXPECT_EQ(inet::description.size(), 633);
    EXPECT_EQ(yang::description.size(), 591);
    EXPECT_TRUE(inet::description.startsWith("This module contains a collection of generally useful derived\nYANG"));
}

} // namespace
