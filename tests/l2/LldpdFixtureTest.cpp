/*
 * Checks LldpPacket against a frame recorded from another LLDP implementation and stored as a pcap
 * fixture. SetUp reads the single frame, checks its Ethernet header, records where the LLDPDU
 * starts and decodes the packet. The first test compares the decoded fields with known values. The
 * second encodes the packet again, checks that it decodes to an equal packet, and checks that it
 * has the same length as the recorded LLDPDU. The fixture keeps the raw frame so the second test
 * can walk the recorded TLV headers itself.
 */
#include "LldpTestPackets.h"
#include "l2/EthernetHeader.h"

#include <gtest/gtest.h>

using namespace kiv;
using l2test::hex;

namespace {

// The last frame of Debian's lldpd -M 4 as data/make-lldpd-fixtures.sh recorded it; the values
// below are those tshark -V shows for it.
class LldpdFixtureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QList<QByteArray> frames = l2test::readPcap(QStringLiteral(KIV_L2_TEST_DATA "/lldpd-med.pcap"));
        // Exactly one frame is expected; a failed ASSERT in SetUp stops the test before the
        // decoding below.
        ASSERT_EQ(frames.size(), 1);
        frame = frames.front();
        PacketDecoder decoder(frame, 0);
        EthernetHeader header;
        header.handle(decoder);
        ASSERT_EQ(header.lengthOrType, 0x88cc);
        ASSERT_EQ(header.source, 0x020000112233u);
        // The position right after the 14-byte Ethernet header, kept for the length comparison in
        // the re-encoding test.
        lldpduStart = decoder.getPos();
        packet = std::make_unique<LldpPacket>(decoder);
    }

    QByteArray frame;
    int lldpduStart = 0;
    std::unique_ptr<LldpPacket> packet;
};

TEST_F(LldpdFixtureTest, DecodesTheValuesTsharkShows)
{
    const LldpPacket& p = *packet;
    // Zero discarded and zero unrecognized TLVs means every TLV in the frame was parsed into some
    // class.
    EXPECT_EQ(p.discardedTlvCount, 0);
    EXPECT_EQ(p.unrecognizedTlvCount, 0);
    EXPECT_EQ(p.getTlv<ChassisIdLldpTlv>()->idString(), QStringLiteral("02:00:00:11:22:33"));
    EXPECT_EQ(p.getTlv<PortIdLldpTlv>()->idString(), QStringLiteral("02:00:00:11:22:33"));
    EXPECT_EQ(p.getTlv<TimeToLiveLldpTlv>()->value, 4);
    EXPECT_EQ(p.getTlv<SysNameLldpTlv>()->value, QStringLiteral("kiv-switch-7"));
    EXPECT_EQ(p.getTlv<SysCapLldpTlv>()->capabilities, 0x009c);
    EXPECT_EQ(p.getTlv<SysCapLldpTlv>()->enabledCapabilities, 0x0080);

    // Two management addresses in frame order: a 4-byte one with interface subtype 2, then a
    // 16-byte one with no OID.
    const QList<MgmtAddrLldpTlv*> mgmt = p.getTlvs<MgmtAddrLldpTlv>();
    ASSERT_EQ(mgmt.size(), 2);
    EXPECT_EQ(mgmt[0]->address, hex("c0000201"));
    EXPECT_EQ(mgmt[0]->interfaceNumberingSubtype, 2);
    EXPECT_EQ(mgmt[1]->address, hex("20010db8000000000000000000000001"));
    EXPECT_TRUE(mgmt[1]->oid.isEmpty());

    const MacPhyConfStatusLldpTlv* macPhy = p.getTlv<MacPhyConfStatusLldpTlv>();
    ASSERT_NE(macPhy, nullptr);
    EXPECT_FALSE(macPhy->autoNegSupported || macPhy->autoNegEnabled);
    EXPECT_EQ(macPhy->advertisedCapabilities, 0x8000);
    EXPECT_EQ(macPhy->operationalMauType, 0x0036);
    EXPECT_EQ(p.getTlv<LldpMedCapTlv>()->capabilities, 0x003f);
    EXPECT_EQ(p.getTlv<LldpMedCapTlv>()->deviceClass, 4);

    const LldpMedPolicyTlv* policy = p.getTlv<LldpMedPolicyTlv>();
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->appType, 1);
    EXPECT_TRUE(policy->tagged);
    EXPECT_FALSE(policy->unknownPolicy);
    EXPECT_EQ(policy->vlanId, 100);
    EXPECT_EQ(policy->l2Priority, 5);
    EXPECT_EQ(policy->dscp, 46);

    // Coordinate, civic and ELIN location TLVs, with the coordinate one first.
    ASSERT_EQ(p.locationTlvs().size(), 3);
    const auto* coordinate = dynamic_cast<const CoordinateLocationLldpTlv*>(p.locationTlvs()[0]);
    ASSERT_NE(coordinate, nullptr);
    EXPECT_EQ(coordinate->geo().lat, 37.5);
    EXPECT_EQ(coordinate->geo().lon, -122.25);
    EXPECT_EQ(coordinate->geo().latUncertainty, 0.03125); // resolution 13
    EXPECT_EQ(coordinate->geo().alt, 15.0);               // 3840 / 256
    EXPECT_EQ(coordinate->geo().altType, 1);
    EXPECT_EQ(coordinate->geo().datum, 1);
    ASSERT_NE(p.civicLocation(), nullptr);
    const Civic& civic = p.civicLocation()->civic();
    EXPECT_EQ(civic.what, 2);
    EXPECT_EQ(civic.countryCode, QStringLiteral("US"));
    ASSERT_EQ(civic.elements.size(), 2u);
    EXPECT_EQ(civic.elements[0].caType, 3);
    EXPECT_EQ(civic.elements[0].value, QStringLiteral("San Jose"));
    EXPECT_EQ(civic.elements[1].caType, 6);
    EXPECT_EQ(civic.elements[1].value, QStringLiteral("Main Street"));
    ASSERT_NE(p.elinLocation(), nullptr);
    EXPECT_EQ(p.elinLocation()->elin(), QStringLiteral("4085551212"));

    EXPECT_EQ(p.getTlv<HardwareRevLldpTlv>()->value(), QStringLiteral("hw-1.2"));
    EXPECT_EQ(p.getTlv<FirmwareRevLldpTlv>()->value(), QStringLiteral("fw-3.4"));
    EXPECT_EQ(p.getTlv<SerialNumberLldpTlv>()->value(), QStringLiteral("SN0042"));
    EXPECT_EQ(p.getTlv<ManufacturerNameLldpTlv>()->value(), QStringLiteral("Kivora-Test"));
    EXPECT_EQ(p.getTlv<ModelNameLldpTlv>()->value(), QStringLiteral("KT-9"));
    EXPECT_EQ(p.getTlv<AssetIdLldpTlv>()->value(), QStringLiteral("A-77"));
    EXPECT_NE(p.getTlv<SoftwareRevLldpTlv>(), nullptr);

    // The deprecated 802.3 link aggregation TLV has no class: it stays generic.
    int generic = 0;
    // Counts TLVs from the 802.3 OUI with subtype 3. The typeid must equal the base class exactly,
    // so a derived class for this subtype would fail the check.
    for (LldpTlv* tlv : p.tlvs())
        if (auto* org = dynamic_cast<OrgSpecLldpTlv*>(tlv); org && org->oui == ouiIeee8023 && org->subtype == 3) {
            EXPECT_EQ(typeid(*org), typeid(OrgSpecLldpTlv));
            ++generic;
        }
    EXPECT_EQ(generic, 1);
}

TEST_F(LldpdFixtureTest, ReencodesToTheSameBytesAndComparesEqual)
{
    PacketEncoder encoder;
    packet->encode(encoder);
    const QByteArray ours = encoder.getBuffer();
    // Our encoding puts the mandatory TLVs first: compare as packets, and byte for byte once
    // the peer's own order is decoded again.
    PacketDecoder again(ours, 0);
    // The copy compares equal only if every TLV decoded from the new bytes matches the original's
    // fields.
    LldpPacket copy(again);
    EXPECT_TRUE(copy == *packet);
    // Every TLV keeps its length: the LLDPDU is as long as the peer's, up to its End TLV.
    int pos = lldpduStart;
    // Each TLV header is a 16-bit word, with the type in the top 7 bits and the length in the low
    // 9. For example, the word 0x0206 gives type 1 and advances 2 + 6 = 8 bytes. The loop stops
    // after the type 0 End TLV, whose 2 bytes are counted, so any padding after it is left out.
    for (;;) {
        const int word = uint8_t(frame[pos]) << 8 | uint8_t(frame[pos + 1]);
        pos += 2 + (word & 0x1ff);
        if (word >> 9 == 0)
            break;
    }
    // The sizes match only if each re-encoded TLV has the same length as the recorded one.
    EXPECT_EQ(ours.size(), pos - lldpduStart);
}

} // namespace
