/*
 * Tests that one handle() call per visitor decodes, encodes, sizes and prints an Ethernet header.
 * Decoding is checked at the length/type boundary (1522 is a length, 1523 a type), with and
 * without a VLAN tag, and with LLC and SNAP. Each decode that succeeds must encode back to its
 * header bytes. Bad input must throw a PacketError.
 */
#include "L2TestSupport.h"
#include "l2/EthernetHeader.h"

#include <gtest/gtest.h>

using kiv::EthernetHeader;
using kiv::PacketDecoder;
using kiv::PacketEncoder;
using kiv::PacketError;
using kiv::PacketSizer;
using l2test::hex;

namespace {

// Destination and source shared by every case; each hex() call puts them first, so a case's bytes
// start at the length/type field.
const char* const addresses = "0180c200000e 001b2c3d4e5f";

// One expected outcome; when error is set, decoding must throw a PacketError whose text contains
// it, and the other fields go unchecked.
struct DecodeCase {
    const char* name;
    QByteArray bytes;
    bool tagged;
    uint16_t lengthOrType;
    bool llc;
    bool snap;
    int size;
    const char* error;
};

TEST(EthernetHeaderTest, DecodesTheLengthTypeBoundaryTagsAndHeaders)
{
    // Sizes trace the layout: 14 for the addresses and length/type, 3 more for LLC, 5 more for
    // SNAP (22), and 4 more for a tag (26). "LLC too short" fails because length 2 cannot hold
    // LLC's 3 bytes; "SNAP too short" fails because 7 cannot hold LLC plus SNAP's 8.
    const DecodeCase cases[] = {
        {"1522 is a length", hex({addresses, "05f2 4242 03"}), false, 1522, true, false, 17, nullptr},
        {"1523 is a type", hex({addresses, "05f3"}), false, 1523, false, false, 14, nullptr},
        {"0x0600 is a type", hex({addresses, "0600"}), false, 0x0600, false, false, 14, nullptr},
        {"LLDP", hex({addresses, "88cc 0207"}), false, 0x88cc, false, false, 14, nullptr},
        {"SNAP", hex({addresses, "0040 aaaa03 0a0b0c 2000"}), false, 64, true, true, 22, nullptr},
        {"tagged", hex({addresses, "8100 a064 0040 aaaa03 0a0b0c 2000"}), true, 64, true, true, 26, nullptr},
        {"second tag is a type", hex({addresses, "8100 0064 8100"}), true, 0x8100, false, false, 18, nullptr},
        {"LLC too short", hex({addresses, "0002 aaaa03"}), false, 2, true, false, 0, "Packet too small to have LLC"},
        {"SNAP too short", hex({addresses, "0007 aaaa03 0a0b0c 2000"}), false, 7, true, true, 0, "Packet too small to have SNAP"},
        {"frame ends in LLC", hex({addresses, "0040 aa"}), false, 64, true, false, 0, "Reading past the packet size"},
        {"13 bytes", hex({addresses, "00"}), false, 0, false, false, 0, "Reading past the packet size"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EthernetHeader h;
        PacketDecoder decoder(c.bytes, 0);
        if (c.error) {
            try {
                h.handle(decoder);
                ADD_FAILURE() << "no error";
            } catch (const PacketError& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        h.handle(decoder);
        EXPECT_EQ(decoder.getPos(), c.size);
        EXPECT_EQ(h.destination, 0x0180c200000eu);
        EXPECT_EQ(h.source, 0x001b2c3d4e5fu);
        EXPECT_EQ(h.hasVlanTag, c.tagged);
        EXPECT_EQ(h.lengthOrType, c.lengthOrType);
        EXPECT_EQ(h.hasLlc(), c.llc);
        EXPECT_EQ(h.isSnap(), c.snap);
        if (c.snap) {
            EXPECT_EQ(h.snapOui, 0x0a0b0cu);
            EXPECT_EQ(h.snapProtocolId, 0x2000);
            // The length 64 minus 3 LLC and 5 SNAP bytes leaves 56.
            EXPECT_EQ(h.payloadLength(), 56);
        }
        // What was decoded encodes to the same bytes.
        PacketEncoder encoder;
        h.handle(encoder);
        // Only the header is encoded, so the comparison drops trailing payload, as in "LLDP",
        // where 14 of 16 bytes remain.
        EXPECT_EQ(encoder.getBuffer().toHex(), c.bytes.left(c.size).toHex());
    }
}

TEST(EthernetHeaderTest, EncodingRefusesAShortLengthButSizingCountsIt)
{
    EthernetHeader h;
    h.lengthOrType = 2;
    PacketSizer sizer;
    h.handle(sizer);
    // A length of 2 (at most 1522) implies LLC, so the sizer counts 14 + 3; the encoder refuses
    // the same length as too small for LLC.
    EXPECT_EQ(sizer.getSize(), 17);
    PacketEncoder encoder;
    EXPECT_THROW(h.handle(encoder), PacketError);
}

TEST(EthernetHeaderTest, DumpsTheFieldsOfATaggedSnapHeader)
{
    EthernetHeader h;
    PacketDecoder decoder(hex({addresses, "8100 a064 0040 aaaa03 0a0b0c 2000"}), 0);
    h.handle(decoder);
    QString text;
    {
        QTextStream out(&text);
        out << h;
    }
    EXPECT_EQ(text, QStringLiteral("Ethernet {\n  destAddr=0x180c200000e\n  srcAddr=0x1b2c3d4e5f\n  vlan=0xa064\n"
                                   "  len=64\n  llc {\n    sap=0xaaaa\n    control=0x3\n  }\n"
                                   "  snap {\n    oid=0xa0b0c\n    val=0x2000\n  }\n}\n"));
    // After reset the addresses and tag read zero, and 0x88cc, above 1522, prints as proto with no
    // llc block.
    h.reset();
    h.lengthOrType = 0x88cc;
    text.clear();
    {
        QTextStream out(&text);
        out << h;
    }
    EXPECT_EQ(text, QStringLiteral("Ethernet {\n  destAddr=0x0\n  srcAddr=0x0\n  proto=0x88cc\n}\n"));
}

} // namespace
