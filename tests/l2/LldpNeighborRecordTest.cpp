/*
 * Checks how a decoded LLDPDU becomes the neighbour and location records. Hex TLV strings are
 * decoded into an LldpPacket, passed with an interface name and protocol id to fillLldpNeighbor or
 * fillLldpLocation, and the filled fields are compared with what each TLV carried. The shared
 * constants and the decode helper supply the chassis, port, TTL and End TLVs the codec requires,
 * plus a fixed six-byte sender address. Cases cover text fields, address conversion failures, the
 * capability and MAU mappings, and which location forms reach the record.
 */
#include "L2TestSupport.h"
#include "OutputCapture.h"
#include "l2/RecordFilling.h"
#include "l2/lldp/LldpNeighborRecord.h"

#include "xdr/XdrRecord.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <string>

using namespace kiv;
using kivtest::OutputCapture;
using l2test::hex;

namespace {

// Each constant is one TLV in hex, header word first: 0x0204 gives type 0x0204 >> 9 = 1 and length
// 0x0204 & 0x1ff = 4, which is the subtype byte plus three id bytes.
const char* const chassisName = "0204 07 737731";
const char* const portName = "0403 07 7031";
const char* const ttl = "0602 0078";
const char* const end = "0000";
// LLDP-MED Capabilities has to come before the other LLDP-MED TLVs or the packet discards them, so
// every case that sends inventory, policy or location TLVs includes it.
const char* const medCap = "fe07 0012bb 01 0033 03";

// The LldpPacket constructor throws PacketError if the codec refuses the bytes, which fails the
// calling test. The six-byte sender address gives the record a MAC-sized physical address; the
// conversion test sets two bytes so that step fails.
std::unique_ptr<LldpPacket> decode(std::initializer_list<const char*> parts)
{
    PacketDecoder decoder(hex(parts), 0);
    auto packet = std::make_unique<LldpPacket>(decoder);
    packet->senderAddress = hex("020000000a0b");
    return packet;
}

QString ipText(const kiv_netaddr_t& a)
{
    // The buffer is zero-filled, so any other family, including an unset one (family 0), yields an
    // empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

// A null pointer shows as "(null)", so a failed expectation prints a readable value instead of
// dereferencing null.
QString str(const unsigned char* text) { return text ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QStringLiteral("(null)"); }

TEST(LldpNeighborRecordTest, EveryFieldFromItsTlv)
{
    const auto packet = decode({"0206 05 01c0000201", portName, ttl,
                                "0e04 0024 0020",                   // bridge, telephone; telephone
                                "fe09 00120f 01 03 6c00 0010",      // MAC/PHY: MAU 16
                                medCap,
                                "fe08 0012bb 02 01 40c96e",         // voice, tagged, VLAN 100
                                "fe08 0012bb 02 02 80c96e",         // signalling, unknown policy
                                "fe06 00120f 04 05ee", "fe06 0080c2 01 0001",
                                "100c 05 01 0a000001 02 00000002 00", // IPv4
                                "100a 03 06 0102 02 00000002 00",      // another family
                                "1018 11 02 20010db8000000000000000000000001 02 00000002 00",
                                "0a03 737731", "fe07 0012bb 05 312e30", "fe07 0012bb 0a 4d6f64", end});
    XdrRecord<kiv_psb_nghbr_t> filled;
    // Filling succeeds even when a field cannot be converted, as the failure test shows; the 77
    // passed here must come back as proto_id.
    ASSERT_TRUE(fillLldpNeighbor(filled.value, QStringLiteral("lo"), *packet, 77));
    const kiv_nghbr_t& n = filled.value.nghbr;
    EXPECT_EQ(filled.value.netif, netifOf(QStringLiteral("lo")));
    EXPECT_EQ(n.proto_id, 77u);
    // The chassis id uses subtype 5 (network address) with family 01, so both chassis_name and
    // net_addr come out as the IPv4 text.
    EXPECT_EQ(str(n.chassis_name), QStringLiteral("192.0.2.1"));
    EXPECT_EQ(str(n.remote_if_name), QStringLiteral("p1"));
    EXPECT_EQ(str(n.local_if_name), QStringLiteral("lo"));
    // The family comes from the six-byte senderAddress set by decode, not from any TLV.
    EXPECT_EQ(n.physical_addr.hw_family, KIV_PHYSADDR_AF_MAC6);
    EXPECT_EQ(ipText(n.net_addr), QStringLiteral("192.0.2.1"));
    // addresses holds only the chassis IP; management addresses are kept in their own list.
    ASSERT_EQ(n.addresses.num_addrs, 1u);
    EXPECT_EQ(ipText(n.addresses.addrs[0]), QStringLiteral("192.0.2.1"));
    // Three management address TLVs are sent, but only the IPv4 and IPv6 ones are expected; the
    // one with address family byte 06 adds no entry.
    ASSERT_EQ(n.mgmt_addresses.num_addrs, 2u);
    EXPECT_EQ(ipText(n.mgmt_addresses.addrs[0]), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(ipText(n.mgmt_addresses.addrs[1]), QStringLiteral("2001:db8::1"));
    // 0x05ee from the maximum frame size TLV is 1518.
    EXPECT_EQ(n.mtu, 1518u);
    // The record uses its own bit layout: the sent capabilities 0x0024 become 0x000C, and the
    // enabled bits 0x0020 become 0x0008.
    EXPECT_EQ(n.sys_cap.capabilities, 0x000Cu);
    EXPECT_EQ(n.sys_cap.enabled, 0x0008u);
    EXPECT_TRUE(n.phy_layer_info.full_duplex);
    // speed holds the operational MAU type 0x0010 = 16 as sent. 16 is in the full-duplex set
    // tested below, and the flags byte 03 sets both auto-negotiation bits.
    EXPECT_EQ(n.phy_layer_info.speed, 16);
    EXPECT_TRUE(n.phy_layer_info.auto_neg_decl);
    EXPECT_TRUE(n.phy_layer_info.auto_neg_supp);
    EXPECT_TRUE(n.phy_layer_info.auto_neg_enab);
    // Only two tags are expected. The unknown-policy signalling entry contributes none. The second
    // tag, with application type 255, has VLAN 1, which equals the value of the port VLAN TLV.
    ASSERT_EQ(n.vlan_info_tags.num_tags, 2u);
    EXPECT_EQ(n.vlan_info_tags.tags[0].app_type, 1);
    EXPECT_EQ(n.vlan_info_tags.tags[0].vlan_id, 100);
    EXPECT_EQ(n.vlan_info_tags.tags[1].app_type, 255);
    EXPECT_EQ(n.vlan_info_tags.tags[1].vlan_id, 1);
    EXPECT_EQ(str(n.device_info.sysname), QStringLiteral("sw1"));
    EXPECT_EQ(str(n.device_info.hw_rev), QStringLiteral("1.0"));
    EXPECT_EQ(str(n.device_info.model_name), QStringLiteral("Mod"));
    // Software revision and sysobject were not sent, so they stay null pointers rather than empty
    // strings.
    EXPECT_EQ(n.device_info.sw_rev, nullptr);
    EXPECT_EQ(n.device_info.sysobject, nullptr);
    // No location TLV was sent, so there is nothing for a location record.
    EXPECT_FALSE(lldpHasLocation(*packet));
}

// An inventory text is the TLV's bytes before any zero, as UTF-8 (bytes that are not become
// replacement characters); an empty one is absent; of a kind sent twice the first counts.
TEST(LldpNeighborRecordTest, InventoryTexts)
{
    const struct {
        const char* name;
        std::initializer_list<const char*> tlvs;
        const char* serial; // null: absent
    } cases[] = {
        {"ASCII", {"fe08 0012bb 08 534e3432"}, "SN42"},
        {"zero inside", {"fe08 0012bb 08 53004e32"}, "S"},
        {"zero first", {"fe05 0012bb 08 00"}, nullptr},
        {"UTF-8", {"fe08 0012bb 08 53c3a94e"}, "S\xc3\xa9N"},
        {"not UTF-8", {"fe06 0012bb 08 53ff"}, "S\xef\xbf\xbd"},
        {"twice", {"fe05 0012bb 08 41", "fe05 0012bb 08 42"}, "A"},
    };
    // Each case's TLVs go after chassis, port, TTL and MED capabilities, so the inventory TLVs are
    // accepted, and End closes the packet.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = std::string(chassisName) + " " + portName + " " + ttl + " " + medCap;
        for (const char* tlv : c.tlvs)
            text += std::string(" ") + tlv;
        text += std::string(" ") + end;
        PacketDecoder decoder(hex(text.c_str()), 0);
        // Collects any output a case produces so it stays out of the test log.
        OutputCapture quiet;
        LldpPacket packet(decoder);
        packet.senderAddress = hex("020000000a0b");
        XdrRecord<kiv_psb_nghbr_t> filled;
        ASSERT_TRUE(fillLldpNeighbor(filled.value, QStringLiteral("lo"), packet, 1));
        // In the zero-first case the only value byte is zero, so the text before it is empty and
        // serialno stays null.
        const unsigned char* serial = filled.value.nghbr.device_info.serialno;
        if (!c.serial)
            EXPECT_EQ(serial, nullptr) << str(serial).toStdString();
        else
            EXPECT_STREQ(reinterpret_cast<const char*>(serial), c.serial);
    }
}

TEST(LldpNeighborRecordTest, ElinTexts)
{
    // Each TLV length is 0x0f = 15: three OUI bytes, subtype, format 03 and ten digit bytes.
    // Keeping ten bytes lets every case pass decoding, so only the record conversion differs
    // between cases.
    const struct {
        const char* name;
        const char* tlv;
        const char* elin; // null: absent
    } cases[] = {
        {"digits", "fe0f 0012bb 03 03 31323334353637383930", "1234567890"},
        {"zero inside", "fe0f 0012bb 03 03 31320034353637383930", "12"},
        {"zero first", "fe0f 0012bb 03 03 00323334353637383930", nullptr},
        {"UTF-8", "fe0f 0012bb 03 03 31c3a934353637383930", "1\xc3\xa9" "4567890"},
        {"not UTF-8", "fe0f 0012bb 03 03 31ff3334353637383930", "1\xef\xbf\xbd" "34567890"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto packet = decode({chassisName, portName, ttl, medCap, c.tlv, end});
        // Even the zero-first ELIN counts as a location; only the record's elin ends up null.
        ASSERT_TRUE(lldpHasLocation(*packet));
        XdrRecord<kiv_psb_loc_t> filled;
        ASSERT_TRUE(fillLldpLocation(filled.value, QStringLiteral("lo"), *packet, 9));
        const unsigned char* elin = filled.value.location.elin;
        if (!c.elin)
            EXPECT_EQ(elin, nullptr) << str(elin).toStdString();
        else
            EXPECT_STREQ(reinterpret_cast<const char*>(elin), c.elin);
    }
}

TEST(LldpNeighborRecordTest, ConversionFailuresLeaveTheirFieldEmpty)
{
    // Built by hand: the codec itself refuses such chassis identifiers on the wire.
    const struct {
        const char* chassis;
        const char* line;
    } cases[] = {
        {"01c00002", "LLDP: Received a badly sized IPv4 addr: 3"},
        {"02c0000201", "LLDP: Received an IPv6 addr with invalid size: 4"},
        {"03c0000201", "Unknown address family in LLDP packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LldpPacket packet;
        // Chassis subtype 5 takes its first byte as the address family: 01 followed by three
        // bytes, 02 followed by four, and 03 is unknown. Each case logs its line and leaves the
        // address fields empty.
        packet.mandatoryTlvs.emplace_back(new ChassisIdLldpTlv(5, hex(c.chassis)));
        packet.mandatoryTlvs.emplace_back(new PortIdLldpTlv(7, "p1"));
        packet.mandatoryTlvs.emplace_back(new TimeToLiveLldpTlv(120));
        packet.mandatoryTlvs.emplace_back(new EndOfLldpTlv);
        // This management address TLV is expected to add nothing to mgmt_addresses either.
        packet.optionalTlvs.emplace_back(new MgmtAddrLldpTlv(6, hex("0102"), 2, 1, QByteArray()));
        // Two bytes are not a MAC address, which produces the second expected line.
        packet.senderAddress = hex("0102");
        XdrRecord<kiv_psb_nghbr_t> filled;
        OutputCapture capture;
        // Filling still returns true; a failed conversion only leaves its field at the zeroed
        // state.
        ASSERT_TRUE(fillLldpNeighbor(filled.value, QStringLiteral("lo"), packet, 1));
        EXPECT_TRUE(capture.contains(c.line)) << capture.text();
        EXPECT_TRUE(capture.contains("Could not fill Mac address from LLDP packet"));
        EXPECT_EQ(filled.value.nghbr.addresses.num_addrs, 0u);
        EXPECT_EQ(filled.value.nghbr.net_addr.ss_family, 0);
        EXPECT_EQ(filled.value.nghbr.mgmt_addresses.num_addrs, 0u);
        EXPECT_EQ(filled.value.nghbr.device_info.sysname, nullptr);
        EXPECT_EQ(filled.value.nghbr.vlan_info_tags.num_tags, 0u);
        // The partly empty record must still encode to XDR.
        EXPECT_FALSE(encodeXdr(filled.value).isEmpty());
    }
    // Capability bits the mapping does not know are dropped: 0x0300 gives 0, and all eleven low
    // bits, 0x07ff, give 0x7C0F.
    EXPECT_EQ(lldpCapabilitiesToRecord(0x0300), 0u);
    EXPECT_EQ(lldpCapabilitiesToRecord(0x07ff), 0x7C0Fu);
}

TEST(LldpNeighborRecordTest, FullDuplexMauTypes)
{
    // Types up to 79 cover both sides of the last full-duplex type, 69, and the gaps between the
    // listed ones.
    for (uint16_t mau = 0; mau < 80; ++mau) {
        const bool expected = mau == 11 || mau == 13 || mau == 16 || mau == 18 || mau == 20 || mau == 22 || mau == 24
                              || mau == 26 || mau == 28 || mau == 30 || (mau >= 32 && mau <= 69);
        char tlv[64];
        // Flags and advertised capabilities are zero, so only the MAU type varies; %04x writes it
        // as the TLV's last two bytes.
        std::snprintf(tlv, sizeof tlv, "fe09 00120f 01 00 0000 %04x", mau);
        const auto packet = decode({chassisName, portName, ttl, tlv, end});
        XdrRecord<kiv_psb_nghbr_t> filled;
        ASSERT_TRUE(fillLldpNeighbor(filled.value, QStringLiteral("lo"), *packet, 1));
        EXPECT_EQ(filled.value.nghbr.phy_layer_info.full_duplex, expected) << mau;
    }
}

TEST(LldpNeighborRecordTest, CivicAndElinBecomeTheLocationRecord)
{
    const auto packet = decode({chassisName, portName, ttl, medCap,
                                "fe11 0012bb 03 02 0b02555301024341 0302534a",
                                "fe0f 0012bb 03 03 31323334353637383930",
                                "fe15 0012bb 03 01 084b000000 070b800000 2200000380 01", end});
    ASSERT_TRUE(lldpHasLocation(*packet));
    XdrRecord<kiv_psb_loc_t> filled;
    ASSERT_TRUE(fillLldpLocation(filled.value, QStringLiteral("lo"), *packet, 9));
    const kiv_location_t& l = filled.value.location;
    // The record id joins the chassis and port names with @.
    EXPECT_STREQ(filled.value.id, "sw1@p1");
    EXPECT_EQ(l.proto_id, 9u);
    ASSERT_NE(l.civic, nullptr);
    EXPECT_EQ(QByteArray(l.civic->country_code, 2), QByteArray("US"));
    ASSERT_EQ(l.civic->num_catypes, 2);
    EXPECT_EQ(l.civic->catypes[0].catype, 1);
    EXPECT_EQ(l.civic->catypes[1].catype, 3);
    EXPECT_EQ(str(l.elin), QStringLiteral("1234567890"));
    // The coordinate form is not carried into the record.
    EXPECT_EQ(l.geospatial, nullptr);

    // A civic address without elements still makes a civic record; an ELIN of the format octet
    // alone is refused by the codec.
    const auto bare = decode({chassisName, portName, ttl, medCap, "fe09 0012bb 03 02 03025553", end});
    ASSERT_TRUE(lldpHasLocation(*bare));
    XdrRecord<kiv_psb_loc_t> civicOnly;
    ASSERT_TRUE(fillLldpLocation(civicOnly.value, QStringLiteral("lo"), *bare, 9));
    ASSERT_NE(civicOnly.value.location.civic, nullptr);
    EXPECT_EQ(civicOnly.value.location.civic->num_catypes, 0);
    EXPECT_EQ(civicOnly.value.location.elin, nullptr);

    const auto geoOnly = decode({chassisName, portName, ttl, medCap,
                                 "fe15 0012bb 03 01 084b000000 070b800000 2200000380 01", end});
    // A coordinate TLV alone does not count as a location, in line with its absence from the
    // record above.
    EXPECT_FALSE(lldpHasLocation(*geoOnly));
}

} // namespace
