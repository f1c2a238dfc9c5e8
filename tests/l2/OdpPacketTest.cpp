/*
 * Tests the ODP packet encoder and decoder end to end, with each PDU taken after a fixed 22-byte
 * MAC/LLC/SNAP header. Packets are built with addTlv and encoded behind that header, or raw PDU
 * bytes get a checksum that makes them sum to zero and are decoded on their own. Fatal faults
 * surface as a thrown PacketError, and lesser faults drop a single TLV and write a log line that
 * OutputCapture collects. Beyond the wire form, the tests cover the sizer, the MTU limit, the TLV
 * factory registry, comparison, downgrading, application TLVs and the text form.
 */
#include "L2TestSupport.h"
#include "OutputCapture.h"
#include "l2/EthernetHeader.h"
#include "l2/odp/OdpPacket.h"
#include "l2/odp/OdpTlvs.h"

#include <gtest/gtest.h>

using namespace kiv;
using kivtest::OutputCapture;
using l2test::hex;

namespace {

// The MAC, LLC and SNAP header an ODP frame starts with.
const char* const frameHeader = "030000000001 020000000002 0040 aaaa03 0a0b0c 2000";

// Decodes the fixed hex header once per call, so encodeFrame can write it back in front of each
// PDU. Its 6+6+2+3+3+2 bytes are why frames are cut with mid(22).
EthernetHeader odpHeader()
{
    EthernetHeader header;
    PacketDecoder headerDecoder(hex(frameHeader), 0);
    header.handle(headerDecoder);
    return header;
}

// Header and packet go into one encoder, so the buffer is the whole frame. maxLength is handed to
// the packet, which leaves out TLVs that would pass it.
QByteArray encodeFrame(OdpPacket& packet, int maxLength = 1500)
{
    PacketEncoder encoder;
    odpHeader().handle(encoder);
    packet.handle(encoder, maxLength);
    return encoder.getBuffer();
}

// A PDU with its checksum bytes set so that the whole PDU sums to 0.
QByteArray withChecksum(QByteArray pdu)
{
    // The old checksum bytes are cleared first so they do not enter the sum being computed.
    pdu[2] = 0;
    pdu[3] = 0;
    const uint16_t sum = OdpPacket::computeChecksum(pdu.constData(), pdu.size());
    // Stored high byte first, matching the big-endian "fdc5"-style fields in the expected PDUs.
    pdu[2] = char(sum >> 8);
    pdu[3] = char(sum);
    return pdu;
}

// Decodes from offset 0 with no header in front, so the PDU's own bytes start at its version.
// Fatal faults escape as PacketError to the caller.
std::unique_ptr<OdpPacket> decodePdu(const QByteArray& pdu)
{
    auto packet = std::make_unique<OdpPacket>();
    PacketDecoder decoder(pdu, 0);
    packet->handle(decoder, 0);
    return packet;
}

// TLV types in packet order, so expected contents can be written as a plain list of numbers.
std::vector<int> typesOf(const OdpPacket& p)
{
    std::vector<int> out;
    for (const auto& tlv : p.tlvs)
        out.push_back(tlv->getType());
    return out;
}

TEST(OdpPacketTest, EmptyPacketIsPaddedWithThirteenTlvsAndChecksummed)
{
    OdpPacket packet;
    const QByteArray frame = encodeFrame(packet);
    // 2 B4, the checksum ~(0x02B4 + 13 * 4), then 13 padding TLVs: a 64-byte 802.3 payload.
    QByteArray expected = hex({frameHeader, "02b4 fd17"});
    // Each padding TLV is type 0 with length 4 and no value.
    for (int i = 0; i < 13; ++i)
        expected += hex("00000004");
    EXPECT_EQ(frame.toHex(), expected.toHex());
    // Encoding also stores the checksum it wrote back into the packet.
    EXPECT_EQ(packet.checksum, 0xfd17);
}

TEST(OdpPacketTest, EncodesTlvsBeforeThePaddingAndTheChecksumVerifies)
{
    OdpPacket packet;
    packet.addTlv(new DeviceIdTlv(QStringLiteral("AB")));
    const QByteArray frame = encodeFrame(packet);
    // The 6-byte DeviceId makes padding need only 12 TLVs: 6 + 12 * 4 = 54 reaches the 52 bytes
    // that 13 empty TLVs filled, while 11 would give 50. Checksum: 0x02B4 + 0x0001 + 0x0006 +
    // 0x4142 + 0x30 = 0x442D, whose complement is 0xBBD2.
    QByteArray expected = hex({frameHeader, "02b4 bbd2 0001 0006 4142"});
    for (int i = 0; i < 12; ++i)
        expected += hex("00000004");
    EXPECT_EQ(frame.toHex(), expected.toHex());
    const QByteArray pdu = frame.mid(22);
    // Summed with its own checksum in place, a correct PDU gives 0.
    EXPECT_EQ(OdpPacket::computeChecksum(pdu.constData(), pdu.size()), 0);
    EXPECT_EQ(packet.checksum, 0xbbd2);
}

TEST(OdpPacketTest, ChecksumSignExtendsAnOddLastByte)
{
    // 0x02B4 + 0x0001 + 0x0005 - 0x80 = 0x023A: the checksum is its complement.
    const QByteArray pdu = hex("02b4 fdc5 0001 0005 80");
    EXPECT_EQ(OdpPacket::computeChecksum(pdu.constData(), pdu.size()), 0);
    auto packet = decodePdu(pdu);
    ASSERT_EQ(typesOf(*packet), std::vector<int>{1});
    EXPECT_EQ(packet->checksum, 0xfdc5);

    // The same PDU checksummed as RFC 1071 does (0x80 as the high byte) is refused.
    try {
        // Under sign extension this PDU sums to 0x02B4 + 0x7D45 + 0x0006 - 0x80 = 0x7F7F, and its
        // complement 0x8080 is the value the error reports.
        decodePdu(hex("02b4 7d45 0001 0005 80"));
        ADD_FAILURE() << "accepted";
    } catch (const PacketError& e) {
        EXPECT_STREQ(e.what(), "Invalid ODP checksum: 0x8080!=0x0000");
    }
    // An empty input sums to 0, so the complement is 0xffff.
    EXPECT_EQ(OdpPacket::computeChecksum(nullptr, 0), 0xffff);
}

struct BadInput {
    const char* name;
    QByteArray pdu;
    const char* error;         // thrown: the frame is dropped
    std::vector<int> kept;     // otherwise the TLV types kept
    // A substring expected in the captured output, or null when the output is not checked.
    const char* log;
};

TEST(OdpPacketTest, BadInputDropsTheFrameOrTheTlvAndKeepsTheRest)
{
    // 90 value bytes, so the TLV length is 0x5e = 94. Decoding keeps it even though setValue
    // refuses values over 80 bytes.
    const QByteArray big(90, '\x11');
    // Only the version and TLV-length faults throw. In the other cases the bad TLV is dropped, the
    // TLVs after it are still decoded, and unknown types or padding vanish silently. A zero-length
    // TLV or a lone last byte ends decoding, and a huge address count leaves nothing.
    const BadInput cases[] = {
        {"version 3", hex("03b4 0000 0001 0006 4142"), "Unknown ODP version: 3", {}, nullptr},
        {"version 0", hex("00b4 0000"), "Unknown ODP version: 0", {}, nullptr},
        {"length below 4", hex("02b4 0000 0001 0006 4142 0005 0002"), "Length of a ODP TLV cannot be smaller than 4: 2", {}, nullptr},
        {"zero terminator", hex("02b4 0000 0001 0006 4142 0000 0000 ffff"), nullptr, {1}, nullptr},
        {"TLV past the end", hex("02b4 0000 0001 0006 4142 0003 0010 41"), nullptr, {1}, "Ignoring ODP TLV: "},
        {"unknown types", hex("02b4 0000 000c 0005 ff 001e 0004 1500 0004 0001 0006 4142"), nullptr, {1}, nullptr},
        {"duplex too long", hex("02b4 0000 000b 0007 010203 0001 0006 4142"), nullptr, {0x0b, 1}, nullptr},
        {"mtu too short", hex("02b4 0000 0011 0006 05dc 0001 0006 4142"), nullptr, {1},
         "read more than its allowed length: 4>2"},
        {"power 3 bytes", hex("02b4 0000 0010 0007 000102 0001 0006 4142"), nullptr, {1},
         "Unknown length for a Power Consumption TLV: 3"},
        {"address count", hex("02b4 0000 0002 0008 00000005 0001 0006 4142"), nullptr, {1}, "ODP address list of 5 entries"},
        {"address huge count", hex("02b4 0000 0002 0008 ffffffff"), nullptr, {}, "ODP address list of 4294967295 entries"},
        {"location type 5", hex("02b4 0000 0017 0006 0500 0001 0006 4142"), nullptr, {1}, "Unknown ODP location type: 5"},
        {"custom pair type", hex("02b4 0000 0017 0007 01 00 02 0001 0006 4142"), nullptr, {1},
         "Unknown ODP custom location nameValuePairType: 2"},
        {"cut TLV header", hex("02b4 0000 0001 0006 4142 0001 00"), nullptr, {1}, "Cannot decode TLV header: "},
        {"final byte", hex("02b4 0000 0001 0006 4142 00"), nullptr, {1}, nullptr},
        {"app TLV over 80 bytes", hex("02b4 0000 05dc 005e") + big, nullptr, {1500}, nullptr},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case, so one case's log line cannot satisfy the next.
        OutputCapture capture;
        // The zero checksum fields written in the cases are filled in here, so only the fault
        // under test can fail.
        const QByteArray pdu = withChecksum(c.pdu);
        if (c.error) {
            try {
                decodePdu(pdu);
                ADD_FAILURE() << "accepted";
            } catch (const PacketError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            // A thrown case has no packet to inspect.
            continue;
        }
        std::unique_ptr<OdpPacket> packet;
        // ASSERT stops the test on an unexpected throw, since packet would stay null below.
        ASSERT_NO_THROW(packet = decodePdu(pdu));
        EXPECT_EQ(typesOf(*packet), c.kept);
        if (c.log) {
            EXPECT_TRUE(capture.contains(c.log)) << capture.text();
        }
    }
}

TEST(OdpPacketTest, ValueTlvsDecodeTheirFamilies)
{
    // Duplex with 3 bytes still yields 1. The ApplianceVlanId value holds two 3-byte entries (one
    // id byte, two VLAN bytes) plus a trailing ff that makes no entry. Power is read as 2 or 4
    // bytes by length: ffff = 65535, 00011170 = 70000.
    auto p = decodePdu(withChecksum(hex({"02b4 0000", "000b 0007 010203", "000e 000b 010064 0200c8 ff",
                                         "0010 0006 ffff", "0010 0008 00011170", "05dc 0006 abcd"})));
    ASSERT_EQ(typesOf(*p), (std::vector<int>{0x0b, 0x0e, 0x10, 0x10, 1500}));
    EXPECT_EQ(static_cast<DuplexTlv*>(p->tlvs[0].get())->val, 1);
    const auto& vlans = static_cast<ApplianceVlanIdTlv*>(p->tlvs[1].get())->entries;
    ASSERT_EQ(vlans.size(), 2u);
    EXPECT_EQ(vlans[1].applianceId, 2);
    EXPECT_EQ(vlans[1].vlanId, 200);
    EXPECT_EQ(static_cast<PowerConsumptionTlv*>(p->tlvs[2].get())->val, 65535u);
    EXPECT_EQ(static_cast<PowerConsumptionTlv*>(p->tlvs[3].get())->val, 70000u);
    // Type 1500 falls in the application range, so it shows up in appTlvs().
    ASSERT_EQ(p->appTlvs().size(), 1);
    EXPECT_EQ(p->appTlvs().front()->val, hex("abcd"));
}

TEST(OdpPacketTest, StringTlvsKeepZeroCharacters)
{
    // The middle zero byte is kept, so the value stays three bytes long both in the sizer and when
    // encoded again.
    auto p = decodePdu(withChecksum(hex("02b4 0000 0001 0007 610062")));
    ASSERT_EQ(typesOf(*p), std::vector<int>{1});
    PacketSizer sizer;
    p->tlvs[0]->handle(sizer, 0);
    EXPECT_EQ(sizer.getSize(), 3);
    EXPECT_EQ(l2test::encode(static_cast<DeviceIdTlv&>(*p->tlvs[0])).toHex(), QByteArray("610062"));
}

TEST(OdpPacketTest, PowerConsumptionUsesFourBytesOnlyWhenNeeded)
{
    PowerConsumptionTlv small(65535);
    PowerConsumptionTlv large(70000);
    // 65535 still fits two bytes, while 70000 needs four.
    EXPECT_EQ(l2test::encode(small).toHex(), QByteArray("ffff"));
    EXPECT_EQ(l2test::encode(large).toHex(), QByteArray("00011170"));
}

TEST(OdpPacketTest, TlvsBeyondTheMtuAreLeftOutWithALogLine)
{
    OdpPacket packet;
    packet.addTlv(new DeviceIdTlv(QStringLiteral("AB")));
    packet.addTlv(new PlatformTlv(QStringLiteral("twenty characters!!!")));
    packet.addTlv(new VersionTlv(QStringLiteral("x")));
    OutputCapture capture;
    // Header 22 + PDU header 4 + 6 fit in 40 + 14; the 24-byte Platform does not, nor what follows.
    const QByteArray frame = encodeFrame(packet, 40);
    // The log line names the first TLV that did not fit, printed in its text form.
    EXPECT_TRUE(capture.contains("ODP packet is truncated (too big) at this TLV:     Platform {")) << capture.text();
    auto decoded = decodePdu(frame.mid(22));
    EXPECT_EQ(typesOf(*decoded), std::vector<int>{1});
}

TEST(OdpPacketTest, RegistryHoldsTheTwentyNineTypes)
{
    int count = 0;
    // Only types below 0x100 are scanned, and each factory must build a TLV reporting the type it
    // is registered under.
    for (unsigned type = 0; type < 0x100; ++type) {
        const OdpTlvFactory* factory = OdpTlvFactory::find(uint16_t(type));
        if (!factory)
            continue;
        ++count;
        std::unique_ptr<OdpTlv> tlv(factory->create());
        EXPECT_EQ(tlv->getType(), type);
    }
    EXPECT_EQ(count, 29);
    // Type 0 is padding, and 0x0c and 0x1e are the types the bad-input cases expect to be dropped
    // silently.
    for (uint16_t absent : {0x00, 0x0c, 0x0d, 0x1e, 0x1f, 0x22})
        EXPECT_EQ(OdpTlvFactory::find(absent), nullptr) << absent;
}

// Every class once with distinct non-zero values.
void fillEveryClass(OdpPacket& p)
{
    // Non-ASCII characters here and in the civic element check that strings survive the round
    // trip.
    p.addTlv(new DeviceIdTlv(QStringLiteral("dévice")));
    auto* addresses = new AddressTlv;
    addresses->addAddress(new OdpAddressEntry(QHostAddress(QStringLiteral("10.0.0.1"))));
    addresses->addAddress(new OdpAddressEntry(QHostAddress(QStringLiteral("2001:db8::7"))));
    p.addTlv(addresses);
    p.addTlv(new PortIdTlv(QStringLiteral("Gi1/0/3")));
    p.addTlv(new CapabilitiesTlv(0x00000429));
    p.addTlv(new VersionTlv(QStringLiteral("v9")));
    p.addTlv(new PlatformTlv(QStringLiteral("plat")));
    p.addTlv(new IpNetworkPrefixTlv(hex("0a000000 18")));
    p.addTlv(new ProtocolHelloTlv(hex("0000000c 0112")));
    p.addTlv(new YxtManagmentDomainTlv(QStringLiteral("dom")));
    p.addTlv(new NativeVlanTlv(0x0123));
    p.addTlv(new DuplexTlv(1));
    auto* vlans = new ApplianceVlanIdTlv;
    vlans->entries = {{1, 0x0064}, {2, 0x00c8}};
    p.addTlv(vlans);
    p.addTlv(new TriggerTlv(hex("0102")));
    p.addTlv(new PowerConsumptionTlv(7000));
    p.addTlv(new MtuTlv(1496));
    p.addTlv(new ExtendedTrustTlv(3));
    p.addTlv(new CosForUntrustedPortsTlv(4));
    p.addTlv(new SysNameTlv(QStringLiteral("sys")));
    p.addTlv(new SysObjectIdTlv(hex("2b0601040109")));
    auto* mgmt = new ManagementAddressTlv;
    mgmt->addAddress(new OdpAddressEntry(QHostAddress(QStringLiteral("192.0.2.9"))));
    p.addTlv(mgmt);
    auto* location = new LocationTlv;
    location->elin = QStringLiteral("4085551212");
    location->civic = std::make_unique<Civic>();
    location->civic->countryCode = QStringLiteral("US");
    location->civic->elements = {{1, QStringLiteral("CA")}, {3, QStringLiteral("San José")}};
    location->geo = std::make_unique<Geo>();
    location->geo->lat = 37.5;
    location->geo->lon = -122.25;
    location->geo->alt = 3.5;
    location->geo->altType = 2;
    location->geo->datum = 1;
    location->custom = std::make_unique<QMap<QString, QString>>();
    location->custom->insert(QStringLiteral("room"), QStringLiteral("12"));
    location->custom->insert(QStringLiteral("desk"), QStringLiteral("4"));
    p.addTlv(location);
    p.addTlv(new ExternalPortTlv(QStringLiteral("ext")));
    auto* requested = new PowerRequestedTlv;
    requested->requestId = 5;
    requested->powerManagmentId = 6;
    requested->powerLevels = {15400, 7000};
    p.addTlv(requested);
    auto* available = new PowerAvailableTlv;
    available->requestId = 7;
    available->powerManagmentId = 8;
    available->powerLevels = {30000};
    p.addTlv(available);
    p.addTlv(new PortUnidirectionalModeTlv(2));
    p.addTlv(new SecondPortStatusTlv(0x010203));
    p.addTlv(new LocationServerInfoTlv(hex("aabb")));
    p.addTlv(new PortConfigTlv(hex("ccdd")));
    p.addTlv(new TovoTlv(hex("eeff")));
    // The one application TLV, type 1234, making 30 TLVs in all.
    p.addTlv(new AppTlv(1234, hex("c0ffee")));
}

TEST(OdpPacketTest, EveryTlvClassRoundTrips)
{
    OdpPacket packet;
    // Differs from the default of 180 that the text-form test shows, so a lost time to live would
    // be noticed.
    packet.timeToLive = 120;
    fillEveryClass(packet);
    ASSERT_EQ(packet.tlvs.size(), 30u);
    PacketSizer sizer;
    odpHeader().handle(sizer);
    // The sizer must predict exactly the bytes the encoder then writes.
    packet.handle(sizer, 1500);
    const QByteArray frame = encodeFrame(packet);
    EXPECT_EQ(sizer.getSize(), frame.size());
    auto decoded = decodePdu(frame.mid(22));
    EXPECT_EQ(typesOf(*decoded), typesOf(packet));
    EXPECT_EQ(decoded->compare(packet), 0);
    for (size_t i = 0; i < packet.tlvs.size(); ++i)
        EXPECT_EQ(decoded->tlvs[i]->compare(*packet.tlvs[i]), 0) << packet.tlvs[i]->getType();
    // Each value, changed, makes the packets differ.
    static_cast<LocationTlv*>(decoded->findTlv(0x17))->custom->insert(QStringLiteral("desk"), QStringLiteral("5"));
    EXPECT_NE(decoded->compare(packet), 0);
}

TEST(OdpPacketTest, CompareIgnoresOrderAndCopiesCompareEqual)
{
    OdpPacket a;
    a.addTlv(new DeviceIdTlv(QStringLiteral("A")));
    a.addTlv(new MtuTlv(1500));
    a.addTlv(new DuplexTlv(1));
    OdpPacket b;
    b.addTlv(new DuplexTlv(1));
    b.addTlv(new DeviceIdTlv(QStringLiteral("A")));
    b.addTlv(new MtuTlv(1500));
    EXPECT_EQ(a.compare(b), 0);
    b.timeToLive = 181;
    // A's time to live (180) is below b's 181, so a compares as smaller.
    EXPECT_EQ(a.compare(b), -1);
    OdpPacket copy(a);
    EXPECT_EQ(copy.compare(a), 0);
    // The copy compares equal but does not carry the creation time.
    EXPECT_TRUE(copy.created.isNull());
    // Sorting orders by type: DeviceId 1, Duplex 0x0b, Mtu 0x11.
    a.sortTlvs();
    EXPECT_EQ(typesOf(a), (std::vector<int>{1, 0x0b, 0x11}));

    // Lists compare by count, then sorted values.
    ApplianceVlanIdTlv v1;
    ApplianceVlanIdTlv v2;
    v1.entries = {{1, 10}, {2, 20}};
    v2.entries = {{2, 20}, {1, 10}};
    EXPECT_EQ(v1.compare(v2), 0);
    PowerAvailableTlv p1;
    PowerAvailableTlv p2;
    p1.powerLevels = {1, 2, 3};
    p2.powerLevels = {3, 1, 2};
    EXPECT_EQ(p1.compare(p2), 0);
    p2.powerLevels.pop_back();
    // Three levels against two: the longer list compares greater before any value is looked at.
    EXPECT_EQ(p1.compare(p2), 1);
}

TEST(OdpPacketTest, DowngradeKeepsTheVersionOneTypes)
{
    OdpPacket p;
    p.addTlv(new DeviceIdTlv(QStringLiteral("A")));
    p.addTlv(new AddressTlv);
    p.addTlv(new PortIdTlv(QStringLiteral("B")));
    p.addTlv(new NativeVlanTlv(5));
    p.addTlv(new AppTlv(1000, hex("01")));
    OutputCapture capture;
    // An unsupported target version leaves the packet untouched and reports false.
    EXPECT_FALSE(p.downgrade(3));
    EXPECT_TRUE(capture.contains("Invalid ODP version to downgrade to: 3"));
    EXPECT_EQ(p.tlvs.size(), 5u);
    EXPECT_TRUE(p.downgrade(1));
    // Only DeviceId, Address and PortId remain; NativeVlan 0x0a and the application TLV are
    // removed.
    EXPECT_EQ(typesOf(p), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(p.version, 1);
}

TEST(OdpPacketTest, AppTlvsAreFoundCreatedAndLimited)
{
    OdpPacket p;
    OutputCapture capture;
    // 999 is below the 1000..1999 application range, so no TLV is created.
    EXPECT_EQ(p.appTlv(999), nullptr);
    EXPECT_TRUE(capture.contains("Invalid App TLV type(1000<=type<2000): 999"));
    AppTlv* app = p.appTlv(1001);
    ASSERT_NE(app, nullptr);
    // A second call returns the TLV already added rather than a new one.
    EXPECT_EQ(p.appTlv(1001), app);
    EXPECT_TRUE(app->setValue(QByteArray(80, 'x')));
    EXPECT_FALSE(app->setValue(QByteArray(81, 'y')));
    EXPECT_TRUE(capture.contains("ODP: application TLV 1001 value too big: 81"));
    // The refused 81-byte value left the earlier 80-byte value in place.
    EXPECT_EQ(app->val, QByteArray(80, 'x'));
    p.addTlv(new MtuTlv(1));
    p.removeAppTlvs();
    EXPECT_EQ(typesOf(p), std::vector<int>{0x11});
    // removeTlvs reports how many TLVs it removed.
    EXPECT_EQ(p.removeTlvs(0x11), 1);
}

TEST(OdpPacketTest, TextFormsOfTheFamilies)
{
    OdpPacket p;
    // Set by hand, since only encoding would fill in the checksum.
    p.checksum = 0xbbd2;
    p.addTlv(new DeviceIdTlv(QStringLiteral("AB")));
    p.addTlv(new CapabilitiesTlv(0x29));
    p.addTlv(new TriggerTlv(hex("0a0b")));
    auto* vlans = new ApplianceVlanIdTlv;
    vlans->entries = {{1, 0x64}};
    p.addTlv(vlans);
    auto* power = new PowerRequestedTlv;
    power->requestId = 1;
    power->powerManagmentId = 2;
    power->powerLevels = {100, 200};
    p.addTlv(power);
    p.addTlv(new AppTlv(1500, hex("ff")));
    QString text;
    {
        // The inner scope destroys the stream, flushing it into text before the comparison.
        QTextStream out(&text);
        out << p;
    }
    EXPECT_EQ(text, QStringLiteral("ODP {\n  version=2\n  timeToLive=180\n  checksum=0xbbd2\n  TLVs [\n"
                                   "    DeviceId {\n      val=AB\n    }\n"
                                   "    Capabilities {\n      val=0x29\n    }\n"
                                   "    Trigger {\n      val=0x0a0b\n    }\n"
                                   "    ApplianceVlanIds [\n      VLan {\n        applianceId=1\n        vlanId=0x64\n      }\n    ]\n"
                                   "    PowerRequested {\n      requestId=1\n      powerManagmentId=2\n      powerLevels=[100 200 ]\n    }\n"
                                   "    AppTlv(1500) {\n      val=0xff\n    }\n"
                                   "  ]\n}\n"));
}

} // namespace
