/*
 * Exercises the LLDP codec at three levels: single TLVs through LldpTlvFactory, whole LLDPDUs
 * through the decoding LldpPacket constructor, and built packets through validate, addTlv and
 * encode. The hex constants are hand-built TLVs. createOne reports whether the factory kept a TLV,
 * which counters it bumped and how many bytes the decoder left. Packet cases either expect a
 * PacketError text or check the packet's counters and contents. Encoding tests pair PacketEncoder
 * with PacketSizer and decode the result again to compare with the built packet. The last tests
 * cover the interface MAC/PHY query and zero bytes in text values.
 */
#include "L2TestSupport.h"
#include "LldpTestPackets.h"
#include "OutputCapture.h"
#include "l2/lldp/LldpPacket.h"
#include "l2/lldp/LldpTlvFactory.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kiv;
using kivtest::OutputCapture;
using l2test::hex;

namespace {

// Hand-written TLVs: header word (type << 9 | length), then the value.
const char* const chassis = "0207 04 001b2c3d4e5f";
// 0x0405 is type 2 with length 5: subtype 05 plus four name bytes, which the factory test reads
// back as eth0.
const char* const port = "0405 05 65746830";
const char* const ttl = "0602 0078";
// Type 0 with length 0 is End of LLDPDU, which must be the last TLV.
const char* const end = "0000";
const char* const sysName = "0a03 737731";
const char* const portDesc = "0801 70";
// Capabilities 0x0014 with enabled 0x0010. Enabled bits must lie within the capabilities; the
// 0x0004/0x0010 case is discarded.
const char* const sysCap = "0e04 0014 0010";
// 0x100c is type 8 with length 12: address length 05 (family byte plus four bytes), interface
// numbering subtype 02, interface number 2, OID length 00.
const char* const mgmtV4 = "100c 05 01 0a000001 02 00000002 00";
const char* const macPhy = "fe09 00120f 01 03 6c00 0010";
const char* const medCap = "fe07 0012bb 01 0033 03";
const char* const policyVoice = "fe08 0012bb 02 01 40c96e";
// The same policy word as policyVoice with application type 2, so a packet can carry both, one per
// application.
const char* const policySignal = "fe08 0012bb 02 02 40c96e";
// 0x05ee = 1518 bytes.
const char* const maxFrame = "fe06 00120f 04 05ee";
// PVID 0x0064 = 100.
const char* const portVlan = "fe06 0080c2 01 0064";
const char* const hwRev = "fe07 0012bb 05 312e30";
const char* const civicLoc = "fe11 0012bb 03 02 0b02555301024341 0302534a";
const char* const elinLoc = "fe0f 0012bb 03 03 31323334353637383930";
const char* const geoLoc = "fe15 0012bb 03 01 084b000000 070b800000 2200000380 01";

// Only joins the hex parts without parsing, so byte strings can be concatenated before decode
// runs.
QByteArray pdu(std::initializer_list<const char*> parts) { return hex(parts); }

// Decoding happens in the LldpPacket constructor, which throws PacketError on refusal; tests
// either catch it or wrap the call in ASSERT_NO_THROW.
std::unique_ptr<LldpPacket> decode(const QByteArray& bytes)
{
    PacketDecoder decoder(bytes, 0);
    return std::make_unique<LldpPacket>(decoder);
}

// One TLV through the factory.
struct TlvResult {
    // Null when the factory dropped or skipped the TLV; this owns the raw pointer the factory
    // returns.
    std::unique_ptr<LldpTlv> tlv;
    int discarded = 0;
    int unrecognized = 0;
    // Bytes left after create. With the one extra byte each table case appends, 1 means the
    // decoder stopped exactly at the TLV's end.
    int left = 0;
};

TlvResult createOne(const QByteArray& bytes)
{
    TlvResult r;
    PacketDecoder decoder(bytes, 0);
    // The counters are passed by reference and only incremented by the factory, so each starts at
    // zero here.
    r.tlv.reset(LldpTlvFactory::instance().create(decoder, r.discarded, r.unrecognized));
    r.left = decoder.getRemainingBytes();
    return r;
}

TEST(LldpTlvTest, HeaderCodec)
{
    uint8_t type = 0;
    uint16_t length = 0;
    PacketDecoder decoder(hex("0207"), 0);
    // Reading splits the word: type is 0x0207 >> 9 = 1, and length is 0x0207 & 0x1ff = 7.
    LldpTlv::handleTypeLength(decoder, type, length);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(length, 7);
    PacketEncoder encoder;
    type = 127;
    length = 9;
    // The same call writes when given an encoder: 127 << 9 | 9 = 0xfe09.
    LldpTlv::handleTypeLength(encoder, type, length);
    EXPECT_EQ(encoder.getBuffer().toHex(), QByteArray("fe09"));
    // 512 needs ten bits, one more than the nine-bit length field holds, so writing throws.
    length = 512;
    try {
        LldpTlv::handleTypeLength(encoder, type, length);
        ADD_FAILURE();
    } catch (const PacketError& e) {
        EXPECT_STREQ(e.what(), "Out of bounds handling 16-bit typeLength in write mode");
    }
}

struct TlvCase {
    const char* name;
    QByteArray bytes;
    // Whether the factory returns a TLV; discarded and unrecognized are the expected counter
    // increments.
    bool kept;
    int discarded;
    int unrecognized;
    std::function<void(LldpTlv&)> check;
    // A substring expected in the captured output, or null for no output check.
    const char* log;
};

// Wraps a check written for one TLV class so the table can hold it as a check on a plain LldpTlv.
template <class T>
std::function<void(LldpTlv&)> as(std::function<void(T&)> f)
{
    return [f](LldpTlv& tlv) {
        T* typed = dynamic_cast<T*>(&tlv);
        // ASSERT_NE returns only from this lambda, so the typed check is skipped when the factory
        // built another class, while the failure is still recorded.
        ASSERT_NE(typed, nullptr);
        f(*typed);
    };
}

TEST(LldpTlvTest, FactoryKeepsDropsOrSkipsEachTlv)
{
    // 0x0aff is type 5 (0x0a00 >> 9) with length 255. 0x0b2c is also type 5, with length 0x12c =
    // 300, where the ninth length bit is the low bit of 0x0b.
    const QByteArray name255 = hex("0aff") + QByteArray(255, 'n');
    const QByteArray name300 = hex("0b2c") + QByteArray(300, 'n');
    // A known type with bad content counts as discarded. An unknown type (9), or an organizational
    // TLV too short for OUI and subtype, is skipped and counted as unrecognized.
    const TlvCase cases[] = {
        {"chassis MAC", hex(chassis), true, 0, 0,
         as<ChassisIdLldpTlv>([](auto& t) { EXPECT_EQ(t.idString(), QStringLiteral("00:1b:2c:3d:4e:5f")); }), nullptr},
        {"chassis IPv4", hex("0206 05 01 0a000001"), true, 0, 0,
         as<ChassisIdLldpTlv>([](auto& t) { EXPECT_EQ(t.idString(), QStringLiteral("10.0.0.1")); }), nullptr},
        {"chassis family 3", hex("0203 05 03 01"), true, 0, 0,
         as<ChassisIdLldpTlv>([](auto& t) { EXPECT_EQ(t.idString(), QStringLiteral("IP error")); }),
         "Unknown IANA family network address 3"},
        {"chassis IPv4 cut", hex("0204 05 01 0a00"), false, 1, 0, nullptr, nullptr},
        {"chassis subtype 0", hex("0203 00 4142"), false, 1, 0, nullptr, "Constructing ChassisIdLldpTlv with reserved subType 0"},
        {"chassis subtype 8", hex("0203 08 4142"), false, 1, 0, nullptr, nullptr},
        {"chassis one byte", hex("0201 04"), false, 1, 0, nullptr, nullptr},
        {"port MAC", hex("0407 03 001b2c3d4e60"), true, 0, 0,
         as<PortIdLldpTlv>([](auto& t) { EXPECT_EQ(t.idString(), QStringLiteral("00:1b:2c:3d:4e:60")); }), nullptr},
        {"port name", hex(port), true, 0, 0,
         as<PortIdLldpTlv>([](auto& t) { EXPECT_EQ(t.idString(), QStringLiteral("eth0")); }), nullptr},
        {"ttl with 3 bytes", hex("0603 0078 ff"), true, 0, 0,
         as<TimeToLiveLldpTlv>([](auto& t) { EXPECT_EQ(t.value, 120); }), nullptr},
        {"sys cap", hex(sysCap), true, 0, 0,
         as<SysCapLldpTlv>([](auto& t) { EXPECT_EQ(t.enabledCapabilities, 0x10); }), nullptr},
        {"sys cap enabled not present", hex("0e04 0004 0010"), false, 1, 0, nullptr, nullptr},
        {"sys cap short", hex("0e02 0014"), false, 1, 0, nullptr, nullptr},
        {"sys name 255", name255, true, 0, 0,
         as<SysNameLldpTlv>([](auto& t) { EXPECT_EQ(t.value.size(), 255); }), nullptr},
        {"sys name 300", name300, false, 1, 0, nullptr, nullptr},
        {"mgmt IPv4", hex(mgmtV4), true, 0, 0,
         as<MgmtAddrLldpTlv>([](auto& t) { EXPECT_EQ(t.interfaceNumber, 2u); }), nullptr},
        {"mgmt subtype 1 with 6 bytes", hex("100e 07 01 001b2c3d4e5f 02 00000002 00"), false, 1, 0, nullptr, nullptr},
        {"mgmt subtype 6 with 6 bytes", hex("100e 07 06 001b2c3d4e5f 02 00000002 00"), true, 0, 0, nullptr, nullptr},
        {"mgmt address length 0", hex("1008 00 01 0a000001 02 00"), false, 1, 0, nullptr, nullptr},
        {"mgmt address overruns", hex("1008 7f 01 0a000001 02 00"), false, 1, 0, nullptr, nullptr},
        {"org length 4", hex("fe04 00120f 01"), false, 1, 0, nullptr, nullptr},
        {"org length 3", hex("fe03 00120f"), false, 0, 1, nullptr, "Trying to create OrgSpecLldpTlv with insufficient bytes (3)."},
        {"org unknown OUI", hex("fe06 aabbcc 07 0102"), true, 0, 0,
         as<OrgSpecLldpTlv>([](auto& t) { EXPECT_EQ(t.info, hex("0102")); }), nullptr},
        {"type 9", hex("1201 ff"), false, 0, 1, nullptr, "Could not find a creator function for LLDP TLV type 0x9"},
        {"length beyond data", hex("0a10 41"), false, 1, 0, nullptr, "creation should be 16 but is 2"},
        {"policy voice", hex(policyVoice), true, 0, 0, as<LldpMedPolicyTlv>([](auto& t) {
             // Policy word 0x40c96e is binary 010 000001100100 101 101110: unknown 0, tagged 1,
             // reserved 0, VLAN 100, priority 5, DSCP 46.
             EXPECT_EQ(t.appType, 1);
             EXPECT_TRUE(t.tagged);
             EXPECT_FALSE(t.unknownPolicy);
             EXPECT_EQ(t.vlanId, 100);
             EXPECT_EQ(t.l2Priority, 5);
             EXPECT_EQ(t.dscp, 46);
         }), nullptr},
        {"policy unknown", hex("fe08 0012bb 02 02 800000"), true, 0, 0, as<LldpMedPolicyTlv>([](auto& t) {
             // 0x800000 sets only the unknown-policy bit; every other field stays zero.
             EXPECT_EQ(t.appType, 2);
             EXPECT_TRUE(t.unknownPolicy);
             EXPECT_FALSE(t.tagged);
             EXPECT_EQ(t.vlanId, 0);
         }), nullptr},
        {"policy reserved bit", hex("fe08 0012bb 02 01 200000"), true, 0, 0, nullptr, nullptr},
        {"mac/phy both flags", hex(macPhy), true, 0, 0, as<MacPhyConfStatusLldpTlv>([](auto& t) {
             // Flags byte 03 sets both auto-negotiation bits; 04 sets a reserved bit, and that
             // case is discarded.
             EXPECT_TRUE(t.autoNegSupported && t.autoNegEnabled);
             EXPECT_EQ(t.advertisedCapabilities, 0x6c00);
             EXPECT_EQ(t.operationalMauType, 0x10);
         }), nullptr},
        {"mac/phy reserved bit", hex("fe09 00120f 01 04 6c00 0010"), false, 1, 0, nullptr, nullptr},
        {"location format 4", hex("fe06 0012bb 03 04 00"), false, 1, 0, nullptr, "Unknown LLDP location TLV type 4"},
        {"location no format", hex("fe04 0012bb 03"), false, 1, 0, nullptr,
         "Trying to create a location LLDP-MED TLV with insufficient bytes"},
        {"elin 9 digits", hex("fe0e 0012bb 03 03 313233343536373839"), false, 1, 0, nullptr, nullptr},
        {"elin 10 digits", hex(elinLoc), true, 0, 0,
         as<ElinLocationLldpTlv>([](auto& t) { EXPECT_EQ(t.elin(), QStringLiteral("1234567890")); }), nullptr},
        {"civic location", hex(civicLoc), true, 0, 0,
         as<CivicLocationLldpTlv>([](auto& t) { EXPECT_EQ(t.civic().elements.size(), 2u); }), nullptr},
        {"civic lci overruns", hex("fe09 0012bb 03 02 0b025553"), false, 1, 0, nullptr, nullptr},
        {"coordinate location", hex(geoLoc), true, 0, 0,
         as<CoordinateLocationLldpTlv>([](auto& t) { EXPECT_EQ(t.geo().lat, 37.5); }), nullptr},
        {"inventory empty", hex("fe04 0012bb 05"), false, 1, 0, nullptr, "length (0) not within ]0, 32] in InventoryLldpTlv"},
        {"inventory 33", hex("fe25 0012bb 05") + QByteArray(33, 'v'), false, 1, 0, nullptr,
         "length (33) not within ]0, 32] in InventoryLldpTlv"},
        {"inventory 32", hex("fe24 0012bb 0b") + QByteArray(32, 'v'), true, 0, 0,
         as<AssetIdLldpTlv>([](auto& t) { EXPECT_EQ(t.value(), QString(32, QLatin1Char('v'))); }), nullptr},
        {"port vlan with 4 bytes", hex("fe08 0080c2 01 0064 ffff"), true, 0, 0,
         as<PortVlanIdLldpTlv>([](auto& t) { EXPECT_EQ(t.value, 100); }), nullptr},
    };
    for (const TlvCase& c : cases) {
        SCOPED_TRACE(c.name);
        OutputCapture capture;
        // One trailing byte after the TLV makes r.left show where the decoder stopped.
        TlvResult r = createOne(c.bytes + hex("ab"));
        EXPECT_EQ(r.tlv != nullptr, c.kept);
        EXPECT_EQ(r.discarded, c.discarded);
        EXPECT_EQ(r.unrecognized, c.unrecognized);
        // The decoder always stops at the next TLV, never inside or past it.
        EXPECT_EQ(r.left, c.name == std::string("length beyond data") ? 0 : 1);
        if (r.tlv && c.check)
            c.check(*r.tlv);
        if (c.log) {
            EXPECT_TRUE(capture.contains(c.log)) << capture.text();
        }
    }
}

TEST(LldpTlvTest, PolicyEncodesItsWordAndKeepsWhatWasSent)
{
    LldpMedPolicyTlv voice(1, true, false, 100, 5, 46);
    // Encoding the voice policy reproduces policyVoice byte for byte.
    EXPECT_EQ(l2test::encodeLldp(voice).toHex(), hex(policyVoice).toHex());
    LldpMedPolicyTlv unknown(1, true, true, 0, 0, 0);
    // Byte 7 is the first policy byte, after two header bytes, three OUI bytes, subtype and
    // application type; 0xc0 sets both the unknown and tagged bits.
    EXPECT_EQ(uint8_t(l2test::encodeLldp(unknown)[7]), 0xc0);
    LldpMedPolicyTlv masked(1, false, false, 0x1fff, 9, 0x7f);
    // Encoding masks each field to its width and stores the masked value back: 0x1fff to twelve
    // bits is 0xfff, 9 to three bits is 1, 0x7f to six bits is 0x3f.
    l2test::encodeLldp(masked);
    EXPECT_EQ(masked.vlanId, 0xfff);
    EXPECT_EQ(masked.l2Priority, 1);
    EXPECT_EQ(masked.dscp, 0x3f);
}

TEST(LldpTlvTest, ComparisonsAcrossClassesAreTotal)
{
    LldpMedCapTlv a(0x33, 1);
    LldpMedCapTlv b(0x33, 3);
    // compare returns 0 for these two even though their device classes differ (1 and 3).
    EXPECT_EQ(a.compare(b), 0);
    PortVlanIdLldpTlv vlan(5);
    MaxFrameSizeLldpTlv frame(1518);
    // TLVs of different classes still compare: maximum frame size orders before port VLAN, and
    // swapping the operands flips the sign.
    EXPECT_EQ(frame.compare(vlan), -1);
    EXPECT_EQ(vlan.compare(frame), 1);
    // Two location formats of one length: some fixed order, both ways consistent.
    CoordinateLocationLldpTlv geo;
    // Sixteen digits make the ELIN length 3 OUI + subtype + format + 16 = 21, the same as the
    // coordinate TLV's length (0x15 in geoLoc), so compare cannot order these two by length alone.
    ElinLocationLldpTlv elin(QStringLiteral("1234567890123456"));
    ASSERT_EQ(geo.length, elin.length);
    EXPECT_EQ(geo.compare(elin), -elin.compare(geo));
    EXPECT_NE(geo.compare(elin), 0);
}

struct PacketCase {
    const char* name;
    QByteArray bytes;
    const char* error;
    int discarded;
    int unrecognized;
    std::function<void(const LldpPacket&)> check;
    const char* log;
};

TEST(LldpPacketTest, DecodingRules)
{
    // In policies, the first voice policy precedes medCap and the third repeats application 1, so
    // both are discarded and two remain. Bytes after End are ignored, which leaves four TLVs in
    // the padding case. In tlv beyond data, the declared length swallows the rest, so no End is
    // read.
    const PacketCase cases[] = {
        {"no bytes", QByteArray(), "No bytes to construct LldpPacket from", 0, 0, nullptr, nullptr},
        {"no end", pdu({chassis, port, ttl}), "Last TLV is not End of LLDPDU", 0, 0, nullptr, nullptr},
        {"padding after end", pdu({chassis, port, ttl, end, "00000000000000000000"}), nullptr, 0, 0,
         [](const LldpPacket& p) { EXPECT_EQ(p.tlvs().size(), 4); }, nullptr},
        {"second chassis", pdu({chassis, chassis, port, ttl, end}), "Trying to add already added LldpTlv of type 1", 0, 0, nullptr, nullptr},
        {"second ttl", pdu({chassis, port, ttl, ttl, end}), "Trying to add already added LldpTlv of type 3", 0, 0, nullptr, nullptr},
        {"second mac/phy", pdu({chassis, port, ttl, macPhy, macPhy, end}),
         "Trying to add already added LldpTlv of OUI 0x120f subType 1", 0, 0, nullptr, nullptr},
        {"cut header", pdu({chassis, port, ttl, "02"}), "Reading past the packet size", 0, 0, nullptr, nullptr},
        {"chassis dropped", pdu({"0203 00 4142", port, ttl, end}), "Failed to validate LLDPDU", 0, 0, nullptr, "ChassisIdLldpTlv is NULL"},
        {"tlv beyond data", pdu({chassis, port, ttl, "0a10 41"}), "Last TLV is not End of LLDPDU", 0, 0, nullptr, nullptr},
        {"second sys cap", pdu({chassis, port, ttl, sysCap, sysCap, end}), nullptr, 1, 0, nullptr, "Already have a TLV of type 7"},
        {"policies", pdu({chassis, port, ttl, policyVoice, medCap, policyVoice, policySignal, policyVoice, end}), nullptr, 2, 0,
         [](const LldpPacket& p) { EXPECT_EQ(p.getTlvs<LldpMedPolicyTlv>().size(), 2); },
         "Duplicated LLDP-MED Network Policy TLV for application type 1 is ignored"},
        {"med before caps", pdu({chassis, port, ttl, hwRev, medCap, end}), nullptr, 1, 0, nullptr,
         "An LLDP-MED TLV appearing before LldpMedCapTlv is ignored: subType=5"},
        {"second med caps", pdu({chassis, port, ttl, medCap, medCap, end}), nullptr, 1, 0, nullptr,
         "Multiple LLDP-MED Capabilities TLVs detected, TLV is ignored"},
        {"second sys name", pdu({chassis, port, ttl, sysName, sysName, end}), nullptr, 1, 0, nullptr,
         "Not adding already added optional TLV"},
        {"second max frame", pdu({chassis, port, ttl, maxFrame, maxFrame, end}), nullptr, 1, 0,
         [](const LldpPacket& p) { EXPECT_NE(p.getTlv<MaxFrameSizeLldpTlv>(), nullptr); }, "Too many LLDP-MED TLVs of subType 4"},
        {"three mgmt", pdu({chassis, port, ttl, mgmtV4, mgmtV4, mgmtV4, end}), nullptr, 0, 0,
         [](const LldpPacket& p) { EXPECT_EQ(p.getTlvs<MgmtAddrLldpTlv>().size(), 3); }, nullptr},
        {"unknown type", pdu({chassis, port, ttl, "1201 ff", sysName, end}), nullptr, 0, 1,
         [](const LldpPacket& p) { EXPECT_NE(p.getTlv<SysNameLldpTlv>(), nullptr); }, nullptr},
        {"two coordinates", pdu({chassis, port, ttl, medCap, geoLoc, geoLoc, end}), nullptr, 1, 0,
         [](const LldpPacket& p) {
             // Only the first coordinate TLV is kept; with no civic TLV sent, civicLocation is
             // null.
             EXPECT_EQ(p.locationTlvs().size(), 1);
             EXPECT_EQ(p.civicLocation(), nullptr);
         },
         "Duplicated LLDP-MED Location TLV for location format 1 is ignored"},
        {"locations", pdu({chassis, port, ttl, medCap, civicLoc, elinLoc, end}), nullptr, 0, 0,
         [](const LldpPacket& p) {
             ASSERT_NE(p.civicLocation(), nullptr);
             ASSERT_NE(p.elinLocation(), nullptr);
             EXPECT_EQ(p.elinLocation()->elin(), QStringLiteral("1234567890"));
         },
         nullptr},
    };
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.name);
        OutputCapture capture;
        if (c.error) {
            try {
                // The result is thrown away; only whether the constructor throws matters.
                decode(c.bytes);
                ADD_FAILURE() << "accepted";
            } catch (const PacketError& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        } else {
            std::unique_ptr<LldpPacket> p;
            ASSERT_NO_THROW(p = decode(c.bytes));
            // Dropped TLVs leave the packet valid and are only counted.
            EXPECT_EQ(p->discardedTlvCount, c.discarded);
            EXPECT_EQ(p->unrecognizedTlvCount, c.unrecognized);
            if (c.check)
                c.check(*p);
        }
        if (c.log) {
            EXPECT_TRUE(capture.contains(c.log)) << capture.text();
        }
    }
}

TEST(LldpPacketTest, EqualityIgnoresOrderExceptForManagementAddressesAndPolicies)
{
    const QByteArray mgmtV6 = hex({"1018 11 02 20010db8000000000000000000000001 02 00000003 00"});
    // a and b differ only in the order of port description and system name. c puts the IPv6
    // management address before the IPv4 one. d changes the TTL from 0x78 to 0x79 (121).
    auto a = decode(pdu({chassis, port, ttl, portDesc, sysName, mgmtV4}) + mgmtV6 + hex(end));
    auto b = decode(pdu({chassis, port, ttl, sysName, portDesc, mgmtV4}) + mgmtV6 + hex(end));
    auto c = decode(pdu({chassis, port, ttl, portDesc, sysName}) + mgmtV6 + pdu({mgmtV4, end}));
    EXPECT_TRUE(*a == *b);
    EXPECT_TRUE(*a != *c);
    auto d = decode(pdu({chassis, port, "0602 0079", portDesc, sysName, mgmtV4}) + mgmtV6 + hex(end));
    EXPECT_TRUE(*a != *d);
}

TEST(LldpPacketTest, AddTlvRefusesWhatWouldBreakThePacket)
{
    auto p = decode(pdu({chassis, port, ttl, sysName, end}));
    OutputCapture capture;
    EXPECT_FALSE(p->addTlv(nullptr));
    EXPECT_TRUE(capture.contains("Attempting to add a NULL TLV"));
    // TTL is mandatory, so addTlv refuses it whatever the packet holds.
    EXPECT_FALSE(p->addTlv(new TimeToLiveLldpTlv(5)));
    EXPECT_TRUE(capture.contains("Attempting to add a mandatory LLDP/LLDP-MED TLV to the LLDP packet"));
    // A received packet lacks System Capabilities: validation as a built packet fails.
    EXPECT_FALSE(p->addTlv(new PortDescLldpTlv(QStringLiteral("x"))));
    EXPECT_TRUE(capture.contains("SysCapLldpTlv is NULL"));
    // Pushing into mandatoryTlvs directly skips addTlv's checks and lets the packet pass
    // validation as a built packet.
    p->mandatoryTlvs.emplace_back(new SysCapLldpTlv(0x80, 0x80));
    EXPECT_TRUE(p->addTlv(new PortDescLldpTlv(QStringLiteral("x"))));
    // A second system name is refused, and the count stays at one.
    EXPECT_FALSE(p->addTlv(new SysNameLldpTlv(QStringLiteral("again"))));
    EXPECT_EQ(p->getTlvs<SysNameLldpTlv>().size(), 1);
    EXPECT_TRUE(p->addTlv(new CivicLocationLldpTlv(Civic())));
    // Both civic TLVs have location format 2, so the second is refused.
    EXPECT_FALSE(p->addTlv(new CivicLocationLldpTlv(Civic())));
    EXPECT_TRUE(capture.contains("Attempting to add a location TLV when one of the same format already exists"));
}

TEST(LldpPacketTest, BuiltPacketValidationAsksForMedTlvsAndOnePolicyPerApplication)
{
    LldpPacket p;
    p.mandatoryTlvs.emplace_back(new ChassisIdLldpTlv(4, hex("001b2c3d4e5f")));
    p.mandatoryTlvs.emplace_back(new PortIdLldpTlv(5, "eth0"));
    p.mandatoryTlvs.emplace_back(new TimeToLiveLldpTlv(120));
    p.mandatoryTlvs.emplace_back(new SysCapLldpTlv(0x24, 0x24));
    p.mandatoryTlvs.emplace_back(new EndOfLldpTlv);
    OutputCapture capture;
    // validate(false) checks the packet as built; chassis, port, TTL, system capabilities and End
    // are enough while no LLDP-MED flags are set.
    EXPECT_TRUE(p.validate(false));
    p.macPhyAvailable = true;
    p.deviceClass = 3;
    // With MAC/PHY available and device class 3, validation asks in turn for MAC/PHY status, MED
    // capabilities and a network policy.
    EXPECT_FALSE(p.validate(false));
    EXPECT_TRUE(capture.contains("MacPhyConfStatusLldpTlv is NULL"));
    p.mandatoryTlvs.emplace_back(new MacPhyConfStatusLldpTlv(false, false, 0, 0));
    p.mandatoryTlvs.emplace_back(new LldpMedCapTlv(0x33, 3));
    EXPECT_FALSE(p.validate(false));
    EXPECT_TRUE(capture.contains("LldpMedPolicyTlv is NULL. isRecv: 0, macPhyOk: 1, tlvs.empty? 1"));
    p.mandatoryTlvs.emplace_back(new LldpMedPolicyTlv(2, true, false, 100, 5, 46));
    p.mandatoryTlvs.emplace_back(new LldpMedPolicyTlv(2, true, false, 101, 5, 46));
    EXPECT_FALSE(p.validate(false));
    EXPECT_TRUE(capture.contains("Found more than 1 Network Policy TLVS for app type 2"));
    // Removing the second application-2 policy leaves one per application, which validates.
    p.mandatoryTlvs.pop_back();
    EXPECT_TRUE(p.validate(false));
}

TEST(LldpPacketTest, EveryClassRoundTrips)
{
    auto built = l2test::everyClass();
    PacketEncoder encoder;
    built->encode(encoder);
    PacketSizer sizer;
    // PacketSizer runs the same encode path without writing bytes; its size must equal the
    // encoder's buffer.
    built->encode(sizer);
    EXPECT_EQ(sizer.getSize(), encoder.getBuffer().size());
    // The End TLV comes last whatever the lists hold.
    EXPECT_EQ(encoder.getBuffer().right(2).toHex(), QByteArray("0000"));
    // Re-decoding must drop nothing and give back as many TLVs as were built, equal to the built
    // packet.
    auto decoded = decode(encoder.getBuffer());
    EXPECT_EQ(decoded->discardedTlvCount, 0);
    EXPECT_EQ(decoded->unrecognizedTlvCount, 0);
    EXPECT_EQ(decoded->tlvs().size(), built->tlvs().size());
    EXPECT_TRUE(*decoded == *built);
    EXPECT_EQ(decoded->getTlv<ModelNameLldpTlv>()->value(), QStringLiteral("model6"));
    // Changing only info makes the packets unequal, so equality reads that field.
    decoded->getTlv<ModelNameLldpTlv>()->info = "model7";
    EXPECT_TRUE(*decoded != *built);
}

TEST(LldpPacketTest, EncodingRefusesAStoredLengthThatDiffersFromTheValue)
{
    auto p = l2test::everyClass();
    // value no longer matches the length stored when the packet was built, and encode throws
    // instead of writing a header that disagrees with the bytes.
    p->getTlv<SysNameLldpTlv>()->value = QStringLiteral("a much longer name than the stored length");
    PacketEncoder encoder;
    EXPECT_THROW(p->encode(encoder), PacketError);
}

TEST(LldpMacPhyTest, AnswersForKnownAndUnknownInterfaces)
{
    bool supported = true;
    bool enabled = true;
    uint16_t advertised = 7;
    uint16_t mau = 7;
    OutputCapture capture;
    // -3 for a null name, with a logged line.
    EXPECT_EQ(nw_intf_settings_get_mac_phy(nullptr, &supported, &enabled, &advertised, &mau), -3);
    EXPECT_TRUE(capture.contains("Can not pass NULL intfName to nw_intf_settings_get_mac_phy"));
    // -1 for an unknown interface; the outputs are left unchanged, as the 7 still in advertised
    // shows.
    EXPECT_EQ(nw_intf_settings_get_mac_phy("no-such-if9", &supported, &enabled, &advertised, &mau), -1);
    EXPECT_EQ(advertised, 7);
    // 0 for lo, with both flags false and advertised zero.
    EXPECT_EQ(nw_intf_settings_get_mac_phy("lo", &supported, &enabled, &advertised, &mau), 0);
    EXPECT_FALSE(supported || enabled);
    EXPECT_EQ(advertised, 0);
}

} // namespace

namespace {

TEST(LldpTlvTest, TextsKeepZeroCharactersThroughSizingAndEncoding)
{
    // A peer's name with a zero byte inside: sized, then written, it keeps its stored length.
    auto p = decode(pdu({chassis, port, ttl, "0a03 610062", end}));
    PacketEncoder encoder;
    p->encode(encoder);
    EXPECT_EQ(encoder.getBuffer().toHex(), pdu({chassis, port, ttl, "0a03 610062", end}).toHex());
    // QString keeps the zero as a character because fromUtf8 is given the length 3 explicitly.
    EXPECT_EQ(p->getTlv<SysNameLldpTlv>()->value, QString::fromUtf8("a\0b", 3));
}

} // namespace
