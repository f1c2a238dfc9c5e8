/*
 * Tests the location parts that ODP carries (geo, civic, address and location TLVs) and the
 * helpers that copy them into XDR records. Most tests encode an object with PacketEncoder and
 * compare the bytes against hex, then decode known bytes with PacketDecoder. compare returning 0
 * is how each test checks that a round trip kept every field. OutputCapture collects the log lines
 * written when data is dropped or refused, and the tests count them.
 */
#include "L2TestSupport.h"
#include "OutputCapture.h"
#include "l2/LocationFormat.h"
#include "l2/RecordFilling.h"
#include "l2/odp/OdpPacket.h"
#include "l2/odp/OdpTlvs.h"
#include "xdr/CppXdrDtor.h"

#include <gtest/gtest.h>

#include <QNetworkInterface>

#include <cmath>
#include <cstring>

using namespace kiv;
using kivtest::OutputCapture;
using l2test::hex;

namespace {

// lat 37.5 (LaRes 2), lon -122.25 (LoRes 1, 34-bit two's complement), floors 3.5 (AltRes 8), datum 1.
const char* const geoBytes = "084b000000 070b800000 2200000380 01";

TEST(GeoTest, EncodesResolutionsAndTwosComplementFields)
{
    Geo geo;
    geo.lat = 37.5;
    geo.lon = -122.25;
    geo.alt = 3.5;
    geo.altType = 2;
    geo.datum = 1;
    PacketEncoder encoder;
    // handle on an encoder returns 17, while the buffer holds exactly the 16 bytes of geoBytes;
    // the decoder below is handed 16.
    EXPECT_EQ(geo.handle(encoder, 0), 17);
    EXPECT_EQ(encoder.getBuffer().toHex(), hex(geoBytes).toHex());
    // The object now holds what was sent: uncertainties are powers of two times 0.5.
    EXPECT_EQ(geo.latUncertainty, 64.0);
    EXPECT_EQ(geo.lonUncertainty, 128.0);
    EXPECT_EQ(geo.altUncertainty, 8192.0);

    Geo decoded;
    PacketDecoder decoder(hex(geoBytes), 0);
    decoded.handle(decoder, 16);
    EXPECT_EQ(decoded.lat, 37.5);
    EXPECT_EQ(decoded.lon, -122.25);
    EXPECT_EQ(decoded.alt, 3.5);
    EXPECT_EQ(decoded.altType, 2);
    EXPECT_EQ(decoded.datum, 1);
    // Encoding rewrote geo's uncertainties to the values actually sent, which is why the decoded
    // object compares equal to it.
    EXPECT_EQ(decoded.compare(geo), 0);
}

TEST(GeoTest, RefusesUnknownAltitudeTypesAndNonsenseValues)
{
    QByteArray bytes = hex(geoBytes);
    // Overwrites one byte of the sample so the decoder meets the altitude type 3 named in the
    // expected message.
    bytes[10] = char(0x32);
    Geo geo;
    PacketDecoder decoder(bytes, 0);
    try {
        geo.handle(decoder, 16);
        ADD_FAILURE() << "accepted";
    } catch (const PacketError& e) {
        EXPECT_STREQ(e.what(), "Unknown altitude type in geo location TLV: 3");
    }
    Geo bad;
    bad.altType = 3;
    PacketEncoder encoder;
    // The encoder refuses the same altitude type, so both directions accept the same set.
    EXPECT_THROW(bad.handle(encoder, 0), PacketError);
    // Values no field can hold still encode to something, never undefined behaviour.
    Geo odd;
    odd.lat = std::nan("");
    odd.latUncertainty = 0;
    odd.lonUncertainty = -1;
    odd.alt = 1e300;
    PacketEncoder e2;
    // NaN, zero or negative uncertainties and an out-of-range altitude still give the fixed 17 and
    // 16 bytes.
    EXPECT_EQ(odd.handle(e2, 0), 17);
    EXPECT_EQ(e2.getBuffer().size(), 16);

    PacketDecoder framed(hex({"0f", geoBytes}), 0);
    // A leading length of 15 disagrees with the 16 bytes that follow, and handleWithLength refuses
    // it.
    EXPECT_THROW(Geo().handleWithLength(framed, 17), PacketError);
}

TEST(CivicTest, EncodesLciWithElementsAndFixesTheCountryCode)
{
    Civic civic;
    civic.countryCode = QStringLiteral("U");
    civic.elements = {{1, QStringLiteral("CA")}, {3, QStringLiteral("SJ")}};
    PacketEncoder encoder;
    // 12 bytes in all; the first byte counts the 11 after it, as the size checks in the next test
    // also show.
    EXPECT_EQ(civic.handle(encoder, 0), 12);
    EXPECT_EQ(encoder.getBuffer().toHex(), hex("0b 02 5520 0102 4341 0302 534a").toHex());
    civic.countryCode = QStringLiteral("USA");
    // A one-character code is padded to two bytes, and a three-character code is cut to its first
    // two.
    EXPECT_EQ(l2test::encode(civic).mid(2, 2), QByteArray("US"));

    Civic decoded;
    PacketDecoder decoder(hex("0b 02 5553 0102 4341 0302 534a"), 0);
    EXPECT_EQ(decoded.handle(decoder, 12), 12);
    EXPECT_EQ(decoded.countryCode, QStringLiteral("US"));
    ASSERT_EQ(decoded.elements.size(), 2u);
    EXPECT_EQ(decoded.elements[1].value, QStringLiteral("SJ"));
    EXPECT_EQ(decoded.compare(civic), 0);
}

TEST(CivicTest, KeepsTheLeadingElementsThatFitTheLci)
{
    Civic civic;
    civic.countryCode = QStringLiteral("DE");
    const QString hundred(100, QLatin1Char('x'));
    civic.elements = {{1, hundred}, {2, hundred}, {3, hundred}, {4, QStringLiteral("y")}};
    OutputCapture capture;
    const QByteArray bytes = l2test::encode(civic);
    // Worked case: each hundred-character element takes 102 bytes. Two give 3 + 204 = 207, and a
    // third would make 309, past what one length byte holds. Encoding stops at that third element,
    // so element 4 is dropped too, although its 3 bytes would fit.
    EXPECT_EQ(bytes.size(), 1 + 3 + 2 * 102);
    EXPECT_EQ(uint8_t(bytes[0]), 3 + 2 * 102);
    EXPECT_EQ(capture.count("ODP: dropping a few civic address fields to fit the limitations of the protocol"), 1);

    Civic tooLong;
    // Unlike the overall limit, an oversized single element is skipped on its own, and the
    // elements after it still go out. The empty country code is padded just like a short one.
    tooLong.elements = {{1, QString(251, QLatin1Char('z'))}, {2, QStringLiteral("ok")}};
    const QByteArray sent = l2test::encode(tooLong);
    EXPECT_EQ(sent.toHex(), hex("07 02 2020 02026f6b").toHex());
    EXPECT_TRUE(capture.contains("ODP: civic address entry 1 too big: 251"));
}

TEST(CivicTest, CountryCodeBytesGoOutAsTheyCame)
{
    // Not letters, not UTF-8: still one character per byte, both ways.
    Civic civic;
    PacketDecoder decoder(hex("03 02 ef00"), 0);
    // The country-code bytes are not valid UTF-8, yet they must come back byte for byte when
    // encoded.
    civic.handle(decoder, 4);
    EXPECT_EQ(civic.countryCode.size(), 2);
    EXPECT_EQ(l2test::encode(civic).toHex(), QByteArray("0302ef00"));
    // A character beyond Latin-1 goes out as '?', one byte still.
    civic.countryCode = QString::fromUtf8("\xc3\xa9\xe4\xb8\xad");
    EXPECT_EQ(l2test::encode(civic).toHex(), QByteArray("0302e93f"));
}

TEST(CivicTest, RefusesMalformedLcis)
{
    const struct {
        const char* bytes;
        int length;
        const char* error;
    } cases[] = {
        {"04 02 5553 00", 5, "ODP civic location, invalid CA element length=1"},
        {"0b 02 5553", 4, "ODP civic location, invalid lciLength=11>4-1"},
        {"02 02 55", 3, "ODP civic location, invalid lciLength=2<3"},
        {"00", 1, "ODP civic location, invalid lciLength=0<3"},
        {"05 02 5553 0105", 6, "ODP civic location, CA element too big: 7>2"},
    };
    // A fresh Civic and decoder for each case keep one refusal from leaving state behind for the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        Civic civic;
        PacketDecoder decoder(hex(c.bytes), 0);
        try {
            civic.handle(decoder, c.length);
            ADD_FAILURE() << "accepted";
        } catch (const PacketError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(OdpAddressTest, AddsIpv4InFrontAndDropsRepeats)
{
    AddressTlv tlv;
    tlv.addAddress(new OdpAddressEntry(QHostAddress(QStringLiteral("10.0.0.1"))));
    tlv.addAddress(new OdpAddressEntry(QHostAddress(QStringLiteral("fe80::1"))));
    tlv.addAddress(new OdpAddressEntry(QHostAddress(QStringLiteral("10.0.0.2"))));
    tlv.addAddress(new OdpAddressEntry(QHostAddress(QStringLiteral("10.0.0.1"))));
    ASSERT_EQ(tlv.addresses.size(), 3u);
    EXPECT_EQ(tlv.addresses[0]->address, hex("0a000002"));
    EXPECT_EQ(tlv.addresses[1]->address, hex("0a000001"));
    EXPECT_TRUE(tlv.addresses[2]->isIpv6());

    OdpAddressEntry snap;
    // An address whose protocol field is in the SNAP form also counts as IPv4.
    snap.protocol = hex("aaaa030000000800");
    EXPECT_TRUE(snap.isIpv4());
    OutputCapture capture;
    // A null QHostAddress is invalid, and constructing an entry from it logs the unknown type.
    EXPECT_FALSE(OdpAddressEntry(QHostAddress()).isValid());
    EXPECT_TRUE(capture.contains("Unknown address type: "));

    AddressTlv one;
    one.addAddress(new OdpAddressEntry(QHostAddress(QStringLiteral("10.0.0.1"))));
    EXPECT_EQ(l2test::encode(one).toHex(), hex("00000001 01 01 cc 0004 0a000001").toHex());
}

TEST(OdpLocationTest, EncodesTheElinInPlaceOfTheStringAndDecodesAllParts)
{
    LocationTlv tlv;
    tlv.string = QStringLiteral("lobby");
    tlv.elin = QStringLiteral("123");
    // With both a string and an ELIN set, only the ELIN part is encoded.
    EXPECT_EQ(l2test::encode(tlv).toHex(), hex("04 313233").toHex());

    // The value holds a civic, a geo and an ELIN part, each after its own tag. All three are read,
    // and string stays empty because the value has no string part.
    const QByteArray value = hex({"02 0b02555301024341 0302534a", "03 10", geoBytes, "04 3939"});
    LocationTlv decoded;
    PacketDecoder decoder(value, 0);
    decoded.handle(decoder, value.size());
    ASSERT_TRUE(decoded.civic && decoded.geo);
    EXPECT_EQ(decoded.civic->elements.size(), 2u);
    EXPECT_EQ(decoded.geo->lon, -122.25);
    EXPECT_EQ(decoded.elin, QStringLiteral("99"));
    EXPECT_TRUE(decoded.string.isEmpty());
}

TEST(OdpLocationTest, StringCountsTheBytesReadNotTheDecodedText)
{
    // Invalid UTF-8 decodes to replacement characters of another length; the value is still whole.
    const QByteArray pdu = hex("02b4 0000 0017 0008 00 ff fe 80 0001 0006 4142");
    QByteArray withSum = pdu;
    // The checksum is computed while the PDU's checksum field is still zero, then stored
    // big-endian in bytes 2 and 3 so that handle accepts the packet.
    const uint16_t sum = OdpPacket::computeChecksum(withSum.constData(), withSum.size());
    withSum[2] = char(sum >> 8);
    withSum[3] = char(sum);
    OdpPacket packet;
    PacketDecoder decoder(withSum, 0);
    OutputCapture capture;
    packet.handle(decoder, 0);
    ASSERT_EQ(packet.tlvs.size(), 2u);
    // Neither TLV is ignored, so the parser advanced by the bytes it read rather than by the
    // length of the decoded text.
    EXPECT_FALSE(capture.contains("Ignoring ODP TLV")) << capture.text();
}

TEST(OdpLocationTest, CustomPairsUpTo254BytesAreSentAndTheRestDropped)
{
    LocationTlv tlv;
    tlv.custom = std::make_unique<QMap<QString, QString>>();
    // Two pairs of 4 + 1 + 122 bytes: 254 in all.
    tlv.custom->insert(QStringLiteral("a"), QString(122, QLatin1Char('x')));
    tlv.custom->insert(QStringLiteral("b"), QString(122, QLatin1Char('y')));
    OutputCapture capture;
    QByteArray bytes = l2test::encode(tlv);
    // With the pairs exactly at 254 bytes, nothing is dropped, and decoding gives back an equal
    // object.
    EXPECT_EQ(bytes.size(), 1 + 2 + 254);
    EXPECT_EQ(uint8_t(bytes[1]), 254);
    EXPECT_FALSE(capture.contains("Dropping"));
    LocationTlv back;
    PacketDecoder decoder(bytes, 0);
    back.handle(decoder, bytes.size());
    EXPECT_EQ(back.compare(tlv), 0);

    tlv.custom->insert(QStringLiteral("c"), QStringLiteral("z"));
    PacketSizer sizer;
    tlv.handle(sizer, 0);
    bytes = l2test::encode(tlv);
    EXPECT_EQ(bytes.size(), 1 + 2 + 254);
    // The third pair pushes the pairs past 254 bytes, so it is dropped. The log line is counted
    // twice because the sizing pass and the encoding pass each write it once.
    EXPECT_EQ(capture.count("Dropping a few ODP custom location pairs (size too big)"), 2);

    LocationTlv other(tlv);
    other.custom->insert(QStringLiteral("c"), QStringLiteral("w"));
    // The copy holds its own map: changing it leaves the original untouched, so the two compare
    // unequal.
    EXPECT_NE(other.compare(tlv), 0);
}

TEST(RecordFillingTest, FillsAddressesHeadersAndCivicElements)
{
    kiv_physaddr_t addr{};
    // Six bytes set hw_family to 1 and eight bytes set it to 2.
    EXPECT_TRUE(fillPhysicalAddress(addr, hex("001b2c3d4e5f")));
    EXPECT_EQ(addr.hw_family, 1u);
    EXPECT_EQ(addr.u.mac6[5], 0x5f);
    EXPECT_TRUE(fillPhysicalAddress(addr, hex("0102030405060708")));
    EXPECT_EQ(addr.hw_family, 2u);
    OutputCapture capture;
    EXPECT_FALSE(fillPhysicalAddress(addr, hex("01020304050607")));
    EXPECT_TRUE(capture.contains("ODP/LLDP: don't know how to handle a MAC address of 7 bytes"));
    // A refused seven-byte address leaves the record as it was, so hw_family stays at 2 from the
    // previous call.
    EXPECT_EQ(addr.hw_family, 2u);

    kiv_psb_nghbr_t n;
    ASSERT_TRUE(initPsbNeighbor(n, QStringLiteral("no-such-if0"), QStringLiteral("switch"), QStringLiteral("Gi1/0/1")));
    EXPECT_EQ(n.netif, n.nghbr.netif_id);
    // For an interface that does not exist, netif is the name's qHash truncated to 32 bits.
    EXPECT_EQ(n.netif, uint64_t(uint32_t(qHash(QStringLiteral("no-such-if0")))));
    EXPECT_STREQ(reinterpret_cast<char*>(n.nghbr.chassis_name), "switch");
    EXPECT_STREQ(reinterpret_cast<char*>(n.nghbr.remote_if_name), "Gi1/0/1");
    freeXdrRecord(n);
    // Text beyond ASCII is stored as UTF-8; an empty one is absent unless kept.
    ASSERT_TRUE(initPsbNeighbor(n, QStringLiteral("lo"), QString::fromUtf8("Stra\xc3\x9f" "e-\xe2\x82\xac"), QString()));
    EXPECT_STREQ(reinterpret_cast<char*>(n.nghbr.chassis_name), "Stra\xc3\x9f" "e-\xe2\x82\xac");
    // An empty remote interface name is stored as a null pointer.
    EXPECT_EQ(n.nghbr.remote_if_name, nullptr);
    freeXdrRecord(n);
    unsigned char* kept = nullptr;
    // With keep set, an empty text still yields an allocated empty string, which the caller
    // releases with std::free.
    ASSERT_TRUE(copyUtf8(kept, QString(), true));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept[0], 0);
    std::free(kept);

    kiv_psb_nghbr_t lo;
    ASSERT_TRUE(initPsbNeighbor(lo, QStringLiteral("lo"), QStringLiteral("a"), QStringLiteral("b")));
    // For an interface that exists, netif_id is its kernel index.
    EXPECT_EQ(lo.nghbr.netif_id, uint64_t(QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"))));
    freeXdrRecord(lo);

    kiv_psb_loc_t loc;
    ASSERT_TRUE(initPsbLocation(loc, QStringLiteral("lo"), QStringLiteral("dev@x"), QStringLiteral("p 1"), 77));
    // The identifier joins the device and the port with '@'.
    EXPECT_STREQ(loc.id, "dev@x@p 1");
    EXPECT_EQ(loc.location.proto_id, 77u);
    EXPECT_TRUE(loc.location.usage.retransmit_allowed);
    EXPECT_EQ(loc.location.usage.expiry_time, ~uint64_t(0));

    Civic civic;
    civic.countryCode = QStringLiteral("US");
    civic.elements = {{1, QStringLiteral("CA")}, {3, QString()}, {40, QStringLiteral("x")}, {128, QStringLiteral("y")}};
    kiv_loc_civic_t record{};
    ASSERT_TRUE(fillCivicRecord(record, civic));
    EXPECT_EQ(std::memcmp(record.country_code, "US", 2), 0);
    // Only types 1 and 3 reach the record; 40 and 128 are left out. The empty type-3 value is
    // stored as a null pointer with length 0.
    ASSERT_EQ(record.num_catypes, 2);
    EXPECT_EQ(record.catypes[0].catype, 1);
    EXPECT_EQ(record.catypes[0].len, 2);
    EXPECT_STREQ(reinterpret_cast<char*>(record.catypes[0].u.strvalue), "CA");
    EXPECT_EQ(record.catypes[1].catype, 3);
    EXPECT_EQ(record.catypes[1].u.strvalue, nullptr);
    EXPECT_EQ(record.catypes[1].len, 0);
    freeXdrRecord(record);
    freeXdrRecord(loc);

    // Texts beyond ASCII: the identifier in the local 8-bit encoding, the country code in
    // Latin-1 with a question mark for a character beyond it.
    ASSERT_TRUE(initPsbLocation(loc, QStringLiteral("lo"), QStringLiteral("d\u00e9v"), QStringLiteral("p\u20ac"), 77));
    EXPECT_EQ(QByteArray(loc.id), QStringLiteral("d\u00e9v@p\u20ac").toLocal8Bit());
    freeXdrRecord(loc);
    civic.countryCode = QStringLiteral("\u00dc\u20ac");
    civic.elements.clear();
    ASSERT_TRUE(fillCivicRecord(record, civic));
    EXPECT_EQ(QByteArray(record.country_code, 2), QByteArray("\xdc?"));
    freeXdrRecord(record);
}

} // namespace
