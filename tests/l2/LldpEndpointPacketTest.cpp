/*
 * Checks how LLDP frames for an endpoint are built: chassis IDs chosen from text, from the
 * configuration or from interface addresses, length limits on strings, the mandatory and LLDP-MED
 * TLVs, and the optional TLVs taken from the configuration. Most checks go through the wire.
 * onTheWire encodes a packet and decodes it again so its TLVs can be read back, while kinds lists
 * the TLV headers straight from the encoded bytes to pin down their order. The fixture loads a
 * configuration with a chassis name and capability values, and single tests change the running
 * configuration with LldpConf::set before building a packet. Tests that need real interfaces
 * create them in a network namespace and skip without root.
 */
#include "DriverTestSupport.h"
#include "L2TestSupport.h"
#include "LldpConf.h"
#include "OutputCapture.h"
#include "l2/lldp/LldpEndpointPacket.h"
#include "l2/lldp/LldpUtil.h"

#include "platform/OsInfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kiv;
using kivtest::Netns;
using kivtest::OutputCapture;
using l2test::hex;
using l2test::LldpConf;

namespace {

// Loopback needs no setup. Tests compare against its own MAC bytes and index rather than fixed
// values.
QNetworkInterface loopback() { return QNetworkInterface::interfaceFromName(QStringLiteral("lo")); }

// The wire form decoded again: what a peer reads.
std::unique_ptr<LldpPacket> onTheWire(const LldpPacket& packet)
{
    // Encoding and then decoding from offset 0 checks what a reader can get back from the encoded
    // bytes, not only what the object holds in memory.
    PacketEncoder encoder;
    packet.encode(encoder);
    PacketDecoder decoder(encoder.getBuffer(), 0);
    return std::make_unique<LldpPacket>(decoder);
}

// Type, and for organisational TLVs OUI and subtype, in wire order.
QStringList kinds(const LldpPacket& packet)
{
    PacketEncoder encoder;
    packet.encode(encoder);
    PacketDecoder decoder(encoder.getBuffer(), 0);
    LldpPacket again(decoder);
    QStringList out;
    QByteArray wire = encoder.getBuffer();
    int pos = 0;
    // Walks the raw TLV headers. Each header is a 16-bit big-endian word whose top 7 bits are the
    // type and whose low 9 bits are the length, and the next header follows after that many value
    // bytes. The loop stops once fewer than two bytes remain, so the End TLV (type 0, length 0)
    // comes out last.
    while (pos + 2 <= wire.size()) {
        const int word = uint8_t(wire[pos]) << 8 | uint8_t(wire[pos + 1]);
        // Example: the bytes 02 07 give the word 0x0207, which is type 1 with length 7.
        const int type = word >> 9;
        const int length = word & 0x1ff;
        // Type 127 is organisationally specific: its value starts with a 3-byte OUI and a subtype
        // byte, printed for example as 127/0012bb/2.
        if (type == 127)
            out << QStringLiteral("127/%1/%2").arg(QString::fromLatin1(wire.mid(pos + 2, 3).toHex())).arg(uint8_t(wire[pos + 5]));
        else
            out << QString::number(type);
        pos += 2 + length;
    }
    return out;
}

// Each text is parsed into a Chassis ID TLV. Dotted IPv4 or IPv6 text becomes subtype 5, with an
// address-family byte (01 or 02) before the address. Six or eight hex groups become subtype 4
// carrying those bytes. Anything else stays subtype 1 and carries the text itself.
TEST(LldpChassisIdTest, TextsGiveTheirSubtypes)
{
    // Hyphens and colons may be mixed within one MAC. Three groups, or a trailing dot, is not an
    // address. In the IPv6 case each group is padded to four hex digits, so 1b becomes 001b.
    const struct {
        const char* text;
        int subtype;
        QByteArray id;
    } cases[] = {
        {"10.1.2.3", 5, hex("01 0a010203")},
        {"10.1.2", 1, "10.1.2"},
        {"10.1.2.3.", 1, "10.1.2.3."},
        {"00-1B-2C-3D-4E-5F", 4, hex("001b2c3d4e5f")},
        {"00:1b-2C:3d-4e:5f", 4, hex("001b2c3d4e5f")},
        {"00-1b-2c-3d-4e-5f-60-71", 4, hex("001b2c3d4e5f6071")},
        // Not a MAC address, but eight colon-separated groups are an IPv6 address.
        {"00:1b:2c:3d:4e:5f:60:71", 5, hex("02 0000001b002c003d004e005f00600071")},
        {"00-1B-2C-3D-4E-5", 1, "00-1B-2C-3D-4E-5"},
        {"fe80::1", 5, hex("02 fe800000000000000000000000000001")},
        {"host-a", 1, "host-a"},
    };
    for (const auto& c : cases) {
        // Names the text being tested in any failure raised inside the loop.
        SCOPED_TRACE(c.text);
        const auto tlv = chassisIdFromText(QString::fromLatin1(c.text));
        EXPECT_EQ(tlv->subtype, c.subtype);
        EXPECT_EQ(tlv->id, c.id);
    }
}

// truncateUtf8 cuts a QString in place until its UTF-8 form fits within max bytes, and returns
// whether it cut anything. A max of 0 leaves the text whole.
TEST(LldpChassisIdTest, OverLongNamesAreCutOnACharacterBoundary)
{
    // Worked example: é takes 2 bytes, so 127 of them fit in 254 bytes, while a 128th would need
    // 256. The emoji takes 4 bytes, so 63 fit in 252 bytes, which is 126 UTF-16 units.
    const struct {
        QString text;
        int max;
        int chars;
        int bytes;
    } cases[] = {
        {QString(300, QLatin1Char('a')), 255, 255, 255},
        {QString(200, QChar(0x00e9)), 255, 127, 254},
        // Four-byte characters are two UTF-16 units: never split between them.
        {QString::fromUtf8(QByteArray(4 * 100, 'x').replace("xxxx", "\xf0\x9f\x98\x80")), 255, 126, 252},
        {QString(40, QLatin1Char('m')), 32, 32, 32},
        {QStringLiteral("short"), 32, 5, 5},
        {QString(40, QLatin1Char('m')), 0, 40, 40},
    };
    for (const auto& c : cases) {
        QString text = c.text;
        EXPECT_EQ(truncateUtf8(text, c.max), c.chars != c.text.size());
        EXPECT_EQ(text.size(), c.chars);
        EXPECT_EQ(text.toUtf8().size(), c.bytes);
        // The result must be a prefix of the input, with nothing replaced.
        EXPECT_EQ(text, c.text.left(c.chars));
    }

    // A configured chassis name longer than 255 characters is cut to 255, and a log line names the
    // section, the key and the limit.
    LldpConf conf("[Neighbor]\nchassis_name = " + QByteArray(300, 'c') + "\n");
    OutputCapture capture;
    // The configured name is used here, so loopback's own address plays no part.
    const auto tlv = chassisIdFor(loopback());
    EXPECT_EQ(tlv->subtype, 1);
    EXPECT_EQ(tlv->id, QByteArray(255, 'c'));
    EXPECT_TRUE(capture.contains("String '" + std::string(255, 'c')
                                 + "' in [Neighbor]chassis_name too large for LLDP Chassis ID, truncated to 255 characters"));
}

// Without a configured name, the chassis is the interface's IP address in its family's form. With
// no address at all, it is the interface's name with subtype 6.
TEST(LldpChassisIdTest, WithoutANameTheInterfaceAddressThenItsName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    Netns ns;
    if (!ns.ok())
        GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
    // Left down: no link-local address comes along.
    ASSERT_TRUE(ns.ip({"link", "add", "kd4", "type", "veth", "peer", "name", "kp4"}));
    ASSERT_TRUE(ns.ip({"link", "add", "kd6", "type", "veth", "peer", "name", "kp6"}));
    ASSERT_TRUE(ns.ip({"link", "add", "kd0", "type", "veth", "peer", "name", "kp0"}));
    ASSERT_TRUE(ns.ip({"addr", "add", "10.1.2.3/24", "dev", "kd4"}));
    ASSERT_TRUE(ns.ip({"addr", "add", "192.0.2.1/24", "dev", "kd4"}));
    // nodad makes the address usable at once instead of leaving it tentative during duplicate
    // address detection.
    ASSERT_TRUE(ns.ip({"addr", "add", "2001:db8::7/64", "dev", "kd6", "nodad"}));
    // Switches this thread into the namespace so that QNetworkInterface sees kd4, kd6 and kd0. The
    // configuration is loaded only after this.
    Netns::Enter in(ns);
    ASSERT_TRUE(in.ok());
    LldpConf conf;
    const QNetworkInterface v4 = QNetworkInterface::interfaceFromName(QStringLiteral("kd4"));
    const QNetworkInterface v6 = QNetworkInterface::interfaceFromName(QStringLiteral("kd6"));
    const QNetworkInterface none = QNetworkInterface::interfaceFromName(QStringLiteral("kd0"));
    ASSERT_TRUE(v4.isValid() && v6.isValid() && none.isValid());

    EXPECT_EQ(lldpManagementAddressIpv4(v4), hex("01 0a010203"));
    // An interface with no IPv4 address gives an empty byte array, not an error.
    EXPECT_TRUE(lldpManagementAddressIpv4(v6).isEmpty());
    EXPECT_EQ(lldpManagementAddressIpv6(v6), hex("02 20010db8000000000000000000000007"));

    auto tlv = chassisIdFor(v4);
    EXPECT_EQ(tlv->subtype, 5);
    EXPECT_EQ(tlv->id, hex("01 0a010203"));
    tlv = chassisIdFor(v6);
    EXPECT_EQ(tlv->subtype, 5);
    // 17 bytes: the family byte 02 plus the 16-byte IPv6 address.
    EXPECT_EQ(tlv->id.size(), 17);
    tlv = chassisIdFor(none);
    EXPECT_EQ(tlv->subtype, 6);
    EXPECT_EQ(tlv->id, QByteArray("kd0"));

    // A name set at run time wins over the address, and a name shaped like a MAC becomes subtype
    // 4.
    LldpConf::set("Neighbor", "chassis_name", QStringLiteral("00-1B-2C-3D-4E-5F"));
    tlv = chassisIdFor(v4);
    EXPECT_EQ(tlv->subtype, 4);
}

class LldpEndpointPacketTest : public ::testing::Test {
protected:
    // Every test in this fixture sees chassis name ep-1. sys_cap 65572 (0x10024) is expected back
    // as 0x24, only its low 16 bits, and en_cap 32 as 0x20.
    LldpConf conf{"[Neighbor]\nchassis_name = ep-1\n[LLDP]\nsys_cap = 65572\nen_cap = 32\n"};
    QNetworkInterface lo = loopback();
};

TEST_F(LldpEndpointPacketTest, MandatoryAndMedTlvsInWireOrder)
{
    // A TTL of 121 and no application list give a Class 1 endpoint with MAC/PHY data and no policy
    // TLVs.
    LldpPacket packet(lo, 121, nullptr);
    EXPECT_EQ(packet.deviceClass, 1);
    EXPECT_TRUE(packet.macPhyAvailable);
    EXPECT_EQ(packet.discardedTlvCount, 0);
    // The order is fixed: Chassis ID, Port ID, TTL, system capabilities, the IEEE 802.3 MAC/PHY
    // TLV, the LLDP-MED capabilities TLV, then End.
    EXPECT_EQ(kinds(packet), (QStringList{"1", "2", "3", "7", "127/00120f/1", "127/0012bb/1", "0"}));
    const auto wire = onTheWire(packet);
    EXPECT_EQ(wire->getTlv<ChassisIdLldpTlv>()->id, QByteArray("ep-1"));
    // Port ID subtype 3 carries the interface's MAC bytes.
    EXPECT_EQ(wire->getTlv<PortIdLldpTlv>()->subtype, 3);
    EXPECT_EQ(wire->getTlv<PortIdLldpTlv>()->id, interfaceMacBytes(lo));
    EXPECT_EQ(wire->getTlv<TimeToLiveLldpTlv>()->value, 121);
    EXPECT_EQ(wire->getTlv<SysCapLldpTlv>()->capabilities, 0x24);
    EXPECT_EQ(wire->getTlv<SysCapLldpTlv>()->enabledCapabilities, 0x20);
    EXPECT_EQ(wire->getTlv<LldpMedCapTlv>()->capabilities, 0x27);
    EXPECT_EQ(wire->getTlv<LldpMedCapTlv>()->deviceClass, 1);
    EXPECT_TRUE(wire->getTlvs<LldpMedPolicyTlv>().isEmpty());

    // Two applications give Class 3 and one policy TLV per application, in list order, between the
    // MED capabilities and End. A TTL of 0 is kept as given.
    kiv_sub_app_t apps[2] = {{1, false, true, 100, 5, 46}, {2, true, false, 0, 0, 0}};
    kiv_sub_app_list_t list{2, apps};
    LldpPacket med(lo, 0, &list);
    EXPECT_EQ(med.deviceClass, 3);
    EXPECT_EQ(kinds(med), (QStringList{"1", "2", "3", "7", "127/00120f/1", "127/0012bb/1", "127/0012bb/2",
                                       "127/0012bb/2", "0"}));
    const auto medWire = onTheWire(med);
    const QList<LldpMedPolicyTlv*> policies = medWire->getTlvs<LldpMedPolicyTlv>();
    ASSERT_EQ(policies.size(), 2);
    EXPECT_EQ(policies[0]->appType, 1);
    EXPECT_TRUE(policies[0]->tagged);
    EXPECT_EQ(policies[0]->vlanId, 100);
    EXPECT_EQ(policies[0]->l2Priority, 5);
    EXPECT_EQ(policies[0]->dscp, 46);
    // The second application's entry comes back flagged as an unknown policy.
    EXPECT_TRUE(policies[1]->unknownPolicy);
    EXPECT_EQ(medWire->getTlv<TimeToLiveLldpTlv>()->value, 0);
    EXPECT_EQ(medWire->getTlv<LldpMedCapTlv>()->deviceClass, 3);

    OutputCapture capture;
    // A packet that is already LLDP-MED refuses a second conversion: it returns false and logs the
    // attempt.
    EXPECT_FALSE(med.becomeLldpMed(false, false, 0, 0, nullptr));
    EXPECT_TRUE(capture.contains("Attempting to make LldpPacket become LLDP-Med when it already is."));
}

TEST_F(LldpEndpointPacketTest, AnInterfaceWithoutAMacAddressCannotBeBuilt)
{
    try {
        // A default QNetworkInterface has no hardware address, so the Port ID (type 2, subtype 3)
        // cannot be built and the constructor throws PacketError with that text.
        LldpPacket packet(QNetworkInterface(), 121, nullptr);
        FAIL() << "built without a MAC address";
    } catch (const PacketError& e) {
        EXPECT_STREQ(e.what(), "Error constructing IdLldpTlv(2, 3)");
    }
}

// neighborString returns the configured value for the key when one is set, and the fallback
// otherwise. An over-long fallback is cut back to the last whole word that fits, with no log line.
TEST_F(LldpEndpointPacketTest, ABuiltInDefaultIsCutToWholeWordsSilently)
{
    // Worked example: the 36-character first fallback, cut at 32, keeps "Linux Debian GNU/Linux
    // 12" (25 characters), because adding " (bookworm)" would pass 32. "ab cd" at 3 or at 2 keeps
    // "ab". A word with no space to cut at is cut hard, giving "abcd".
    const struct {
        const char* fallback;
        int max;
        const char* sent;
    } cases[] = {
        {"Linux Debian GNU/Linux 12 (bookworm)", 32, "Linux Debian GNU/Linux 12"},
        {"one two", 7, "one two"},
        {"ab cd", 3, "ab"},
        {"ab cd", 2, "ab"},
        {"abcdefghij", 4, "abcd"},
    };
    for (const auto& c : cases) {
        OutputCapture capture;
        EXPECT_EQ(neighborString(QStringLiteral("asset_id"), QString::fromUtf8(c.fallback), c.max),
                  QString::fromUtf8(c.sent))
            << c.fallback;
        EXPECT_EQ(capture.text(), "") << c.fallback;
    }
    // A configured text that does not fit is the user's to know about.
    LldpConf::set("Neighbor", "asset_id", QStringLiteral("Linux Debian GNU/Linux 12 (bookworm)"));
    OutputCapture capture;
    // A configured text is cut hard at 32 characters, even mid-word, and the cut is logged.
    EXPECT_EQ(neighborString(QStringLiteral("asset_id"), QStringLiteral("x"), 32), QStringLiteral("Linux Debian GNU/Linux 12 (bookw"));
    EXPECT_TRUE(capture.contains("in [Neighbor]asset_id too large for LLDP TLV, truncated to 32 characters")) << capture.text();
}

// With sys_name, model_name, serial_no, management addresses, an object identifier and a system
// description configured, addOptionalTlvs appends the optional TLVs before End and returns true.
TEST_F(LldpEndpointPacketTest, OptionalTlvsFromTheConfiguration)
{
    LldpConf::set("Neighbor", "sys_name", QStringLiteral("endpoint one"));
    LldpConf::set("Neighbor", "model_name", QString(40, QLatin1Char('M')));
    LldpConf::set("Neighbor", "serial_no", QStringLiteral("SN-7"));
    LldpConf::set("Neighbor", "mgnt_addrs", QStringLiteral("192.0.2.9;2001:db8::9"));
    LldpConf::set("Neighbor", "sys_object_id", QStringLiteral("1.3.6.1.4.1"));
    LldpConf::set("LLDP", "sys_description", QStringLiteral("a phone"));
    LldpPacket packet(lo, 121, nullptr);
    OutputCapture capture;
    // Below, mid(6) skips the six TLVs the constructor built. What remains is System Name; the MED
    // inventory TLVs for software revision, serial number and model name; System Description; Port
    // Description; one Management Address per configured address; then End.
    EXPECT_TRUE(addOptionalTlvs(packet, lo));
    EXPECT_TRUE(capture.contains("String '" + std::string(32, 'M')
                                 + "' in [Neighbor]model_name too large for LLDP TLV, truncated to 32 characters"));
    // No hardware, firmware, manufacturer or asset texts: nothing sent for them.
    EXPECT_EQ(kinds(packet).mid(6), (QStringList{"5", "127/0012bb/7", "127/0012bb/8", "127/0012bb/10", "6", "4", "8",
                                                 "8", "0"}));
    const auto wire = onTheWire(packet);
    EXPECT_EQ(wire->getTlv<SysNameLldpTlv>()->value, QStringLiteral("endpoint one"));
    // The built-in software revision fits without a line.
    EXPECT_EQ(wire->getTlv<SoftwareRevLldpTlv>()->value(), neighborString(QStringLiteral("sw_rev"), getOsDescription(), 32));
    EXPECT_FALSE(capture.contains("sw_rev too large")) << capture.text();
    EXPECT_EQ(wire->getTlv<ModelNameLldpTlv>()->value(), QString(32, QLatin1Char('M')));
    EXPECT_EQ(wire->getTlv<SysDescLldpTlv>()->value, QStringLiteral("a phone"));
    // With no configured port description, the interface name is sent.
    EXPECT_EQ(wire->getTlv<PortDescLldpTlv>()->value, QStringLiteral("lo"));
    const QList<MgmtAddrLldpTlv*> addresses = wire->getTlvs<MgmtAddrLldpTlv>();
    ASSERT_EQ(addresses.size(), 2);
    EXPECT_EQ(addresses[0]->addressSubtype, 1);
    EXPECT_EQ(addresses[0]->address, hex("c0000209"));
    EXPECT_EQ(addresses[1]->addressSubtype, 2);
    EXPECT_EQ(addresses[1]->address.size(), 16);
    // Each address carries interface numbering subtype 2 with the interface index. The OID
    // 1.3.6.1.4.1 encodes as 2b 06 01 04 01: the first two arcs join as 1 * 40 + 3 = 43 = 0x2b,
    // and each remaining arc below 128 takes one byte.
    for (const MgmtAddrLldpTlv* a : addresses) {
        EXPECT_EQ(a->interfaceNumberingSubtype, 2);
        EXPECT_EQ(a->interfaceNumber, uint32_t(lo.index()));
        // The identifier's content octets: readers take the field as the OID itself.
        EXPECT_EQ(a->oid, hex("2b06010401"));
    }
}

// An object identifier that cannot be parsed is logged and leaves the OID empty, while the address
// is still sent. A configured port description replaces the interface name. An unset sys_name
// sends no System Name. The model name falls back to a built-in text.
TEST_F(LldpEndpointPacketTest, DefaultsAndRefusals)
{
    LldpConf::set("LLDP", "port_description", QStringLiteral("uplink"));
    LldpConf::set("Neighbor", "sys_object_id", QStringLiteral("1.3.x"));
    LldpConf::set("Neighbor", "mgnt_addrs", QStringLiteral("192.0.2.9"));
    LldpPacket packet(lo, 121, nullptr);
    OutputCapture capture;
    EXPECT_TRUE(addOptionalTlvs(packet, lo));
    EXPECT_TRUE(capture.contains("Cannot decode 'x' as integer"));
    const auto wire = onTheWire(packet);
    EXPECT_EQ(wire->getTlv<ModelNameLldpTlv>()->value(), QStringLiteral("KIV on Linux"));
    EXPECT_EQ(wire->getTlv<PortDescLldpTlv>()->value, QStringLiteral("uplink"));
    EXPECT_EQ(wire->getTlv<SysNameLldpTlv>(), nullptr);
    EXPECT_TRUE(wire->getTlv<MgmtAddrLldpTlv>()->oid.isEmpty());

    // A second round would repeat the single-instance TLVs: refused, and said so.
    EXPECT_FALSE(addOptionalTlvs(packet, lo));

    // A 256-character system description is not cut: addOptionalTlvs throws PacketError on a fresh
    // packet.
    LldpConf::set("LLDP", "sys_description", QString(256, QLatin1Char('d')));
    LldpPacket tooLong(lo, 121, nullptr);
    EXPECT_THROW(addOptionalTlvs(tooLong, lo), PacketError);
}

// No LldpConf is created here, so no configuration is loaded. addOptionalTlvs returns false and
// adds nothing, yet the mandatory TLVs are still built.
TEST(LldpEndpointPacketNoConfTest, WithoutAConfigurationOnlyTheMandatoryPart)
{
    const QNetworkInterface lo = loopback();
    LldpPacket packet(lo, 121, nullptr);
    EXPECT_FALSE(addOptionalTlvs(packet, lo));
    EXPECT_TRUE(packet.optionalTlvs.empty());
    // Without a name the interface's address stands for the chassis.
    EXPECT_EQ(packet.getTlv<ChassisIdLldpTlv>()->subtype, 5);
}

} // namespace
