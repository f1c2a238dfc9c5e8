/*
 * Tests the packet codec, where one visit routine written against PacketStream serves three
 * streams. PacketEncoder appends big-endian bytes to a buffer. PacketDecoder reads them back from
 * a start position and throws PacketError when a read or jump leaves its bounds. PacketSizer only
 * counts bytes. The cases cover fixed widths from 8 to 64 bits, padding jumps, fixed-width Latin-1
 * and variable UTF-8 strings, the decoder's error texts, the copying of viewed memory and the
 * max-size limit.
 */
#include "packet/PacketStream.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kiv;

namespace {

QByteArray hex(const char* h) { return QByteArray::fromHex(h); }

// Runs f and returns the text of the PacketError it throws, or (no error), so a missing throw
// shows up in the comparison. Other exception types pass through.
std::string failureOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const PacketError& e) {
        return e.what();
    }
    return "(no error)";
}

// One record routine run by all three streams, as the daemon's codecs do.
struct Sample {
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    QString name;
    void visit(PacketStream& s)
    {
        s.handleUInt8(a);
        s.handleUInt16(b);
        s.handleUInt24(c);
        s.handleUInt48(d);
        // Two padding bytes, written as zeros by the encoder and skipped by the decoder.
        s.jumpBytes(2);
        s.handleNullString(6, name);
    }
};

} // namespace

TEST(PacketStream, OneRoutineEncodesDecodesAndSizes)
{
    Sample in;
    in.a = 0x01;
    in.b = 0x0203;
    in.c = 0xFF040506; // the top byte is not on the wire
    in.d = 0xAABB0708090A0B0CULL;
    in.name = QStringLiteral("kiv");

    PacketEncoder enc;
    in.visit(enc);
    // The fields in wire order take 1+2+3+6 bytes, then 2 zero padding bytes, then kiv padded with
    // zeros to 6: 20 bytes in all.
    EXPECT_EQ(enc.getBuffer(), hex("01" "0203" "040506" "0708090a0b0c" "0000" "6b6976000000"));

    PacketSizer sizer;
    Sample sized = in;
    sized.visit(sizer);
    EXPECT_EQ(sizer.getSize(), enc.getBuffer().size());
    EXPECT_EQ(sized.c, 0xFF040506u) << "the sizer leaves integers alone";

    Sample out;
    // The output fields start as all ones, so the test sees the decoder clear the bits above each
    // field rather than only fill the low ones.
    out.c = 0xFFFFFFFF;
    out.d = ~0ULL;
    PacketDecoder dec(enc.getBuffer(), 0);
    out.visit(dec);
    EXPECT_EQ(out.a, 0x01);
    EXPECT_EQ(out.b, 0x0203);
    EXPECT_EQ(out.c, 0x040506u) << "decoding clears the bits above the field";
    EXPECT_EQ(out.d, 0x0708090A0B0CULL);
    EXPECT_EQ(out.name, QStringLiteral("kiv"));
    EXPECT_EQ(dec.getRemainingBytes(), 0);
}

TEST(PacketStream, WideIntegersWriteOnlyTheirBytes)
{
    struct Case {
        std::function<void(PacketStream&)> op;
        const char* wire;
    } cases[] = {
        {[](PacketStream& s) { uint32_t v = 0x12345678; s.handleUInt24(v); }, "345678"},
        {[](PacketStream& s) { uint32_t v = 0x12345678; s.handleUInt32(v); }, "12345678"},
        {[](PacketStream& s) { uint64_t v = 0x0000000102030405ULL; s.handleUInt40(v); }, "0102030405"},
        {[](PacketStream& s) { uint64_t v = 0xAABB010203040506ULL; s.handleUInt48(v); }, "010203040506"},
        {[](PacketStream& s) { uint64_t v = 0x0102030405060708ULL; s.handleUInt64(v); }, "0102030405060708"},
    };
    for (const auto& c : cases) {
        PacketEncoder e;
        c.op(e);
        EXPECT_EQ(e.getBuffer(), hex(c.wire));
    }
    uint32_t v = 0xFFFFFFFF;
    // All bits of v start set, so the result shows that a 24-bit read clears the top byte.
    PacketDecoder d(hex("123456"), 0);
    d.handleUInt24(v);
    EXPECT_EQ(v, 0x00123456u);
}

TEST(PacketStream, DecoderBoundsAndMessages)
{
    // Each message names the position and size checked: one byte read at 0 of 0 reports 0>=0, and
    // 2 bytes from position 1 of 2 report 1+2>2.
    EXPECT_EQ(failureOf([] { PacketDecoder d(QByteArray(), 0); uint8_t v; d.handleUInt8(v); }),
              "Reading past the packet size: 0>=0");
    EXPECT_EQ(failureOf([] { PacketDecoder d(hex("0102"), 0); d.jumpBytes(-1); }),
              "Cannot jump: jump_position=-1  maxsize=2");
    EXPECT_EQ(failureOf([] { PacketDecoder d(hex("0102"), 1); QByteArray b; d.handleByteArray(2, b); }),
              "Reading past the packet size: 1+2>2");
    EXPECT_EQ(failureOf([] { PacketDecoder d(hex("0102"), 1); QByteArray b; d.handleByteArray(-1, b); }),
              "Reading past the packet size: 1+-1>2")
        << "a negative count must not read backwards";
    // A negative start position is refused in the constructor with the same message as a negative
    // jump.
    EXPECT_EQ(failureOf([] { PacketDecoder d(hex("0102"), -1); }), "Cannot jump: jump_position=-1  maxsize=2")
        << "a negative start would report more bytes than exist and point before the data";

    // At the end: a zero jump and an empty array are fine; a negative jump within range moves back.
    PacketDecoder d(hex("0102"), 2);
    d.jumpBytes(0);
    QByteArray empty("x");
    d.handleByteArray(0, empty);
    EXPECT_TRUE(empty.isEmpty());
    // From position 2, a jump of -2 lands on 0 and is allowed because it stays inside the data.
    d.jumpBytes(-2);
    EXPECT_EQ(d.getPos(), 0);
}

// The whole data is handed out shared, unless the decoder only views another's memory: then the
// bytes read are a copy that outlives it.
TEST(PacketStream, WholeBytesOfAViewAreCopied)
{
    // fromRawData makes memory a view that is not owned. Changing memory after the decoder is gone
    // must not change whole.
    char memory[4] = {1, 2, 3, 4};
    QByteArray whole;
    {
        PacketDecoder d(QByteArray::fromRawData(memory, 4), 0);
        d.handleByteArray(4, whole);
    }
    memory[0] = 9;
    EXPECT_EQ(whole, hex("01020304"));
    const QByteArray owned = hex("0506");
    PacketDecoder d(owned, 0);
    QByteArray shared;
    d.handleByteArray(2, shared);
    // For owned data, the array read shares its bytes: it has the same constData, so no copy is
    // made.
    EXPECT_EQ(shared.constData(), owned.constData());
    EXPECT_EQ(keptBytes(owned).constData(), owned.constData());
    // keptBytes of an empty view gives an empty array.
    EXPECT_TRUE(keptBytes(QByteArray::fromRawData(memory, 0)).isEmpty());
}

TEST(PacketStream, MaxSizeConfinesAndPartialIntegerKeepsOldValue)
{
    PacketDecoder d(hex("0102030405060708"), 2);
    // setMaxSize cannot reach past the data: asking for 100 of 8 bytes leaves 8. Narrowing it to 4
    // from position 2 leaves 2 bytes to read.
    d.setMaxSize(100);
    EXPECT_EQ(d.getMaxSize(), 8);
    d.setMaxSize(4);
    EXPECT_EQ(d.getRemainingBytes(), 2);

    // The copy keeps the full size of 8, so it can read past d's limit of 4: six bytes from
    // position 2 give 0x030405060708.
    PacketDecoder lookAhead(d);
    EXPECT_EQ(lookAhead.getMaxSize(), 8) << "a copy is not confined";
    uint64_t far = 0;
    lookAhead.handleUInt48(far);
    EXPECT_EQ(far, 0x030405060708ULL);

    uint32_t v = 0xDEADBEEF;
    // A 32-bit read at position 2 with a limit of 4 fails at the third byte. The two bytes before
    // it are consumed, so the position is 4, and v keeps its old value.
    EXPECT_EQ(failureOf([&] { d.handleUInt32(v); }), "Reading past the packet size: 4>=4");
    EXPECT_EQ(v, 0xDEADBEEFu);
    EXPECT_EQ(d.getPos(), 4) << "the bytes that were there are consumed";
    EXPECT_EQ(*d.getCur(), 0x05);
}

TEST(PacketStream, Strings)
{
    // Fixed-width Latin-1: padded, cut, and the caller's text follows the wire form.
    {
        PacketEncoder e;
        QString s = QStringLiteral("abc");
        e.handleNullString(8, s);
        EXPECT_EQ(e.getBuffer(), hex("6162630000000000"));
        QString longer = QStringLiteral("abcd");
        PacketEncoder e2;
        // The text is cut to the width of 2, and the caller's string is cut to match: abcd becomes
        // ab.
        e2.handleNullString(2, longer);
        EXPECT_EQ(e2.getBuffer(), hex("6162"));
        EXPECT_EQ(longer, QStringLiteral("ab"));
        PacketSizer z;
        QString inner = QString::fromLatin1("a\0b", 3);
        // The sizer also trims the text at the first zero character, leaving a, yet it still
        // counts the full width of 3.
        z.handleNullString(3, inner);
        EXPECT_EQ(inner, QStringLiteral("a"));
        EXPECT_EQ(z.getSize(), 3);
    }
    {
        PacketDecoder d(hex("61620063"), 0);
        QString s;
        // Decoding ends the text at the first zero byte, giving ab, but consumes all 4 bytes, so c
        // is skipped.
        d.handleNullString(4, s);
        EXPECT_EQ(s, QStringLiteral("ab"));
        EXPECT_EQ(d.getPos(), 4);
    }
    // Variable UTF-8: the encoder and sizer ignore n, the decoder reads exactly n.
    {
        QString s = QStringLiteral("abcd");
        PacketEncoder e;
        e.handleString(2, s);
        EXPECT_EQ(e.getBuffer().size(), 4);
        PacketSizer z;
        z.handleString(2, s);
        EXPECT_EQ(z.getSize(), 4);
        PacketDecoder d(QByteArray("h\xc3\xa9llo"), 0);
        QString out;
        // n counts bytes, not characters: 3 bytes give two characters, because the second takes
        // two bytes in UTF-8.
        d.handleString(3, out);
        EXPECT_EQ(out, QString::fromUtf8("h\xc3\xa9"));
    }
    {
        // A zero character from a peer is text like any other: the length read stays the
        // length written, and encoding or sizing leaves the text as it is.
        const QByteArray wire("a\0b", 3);
        PacketDecoder d(wire, 0);
        QString out;
        d.handleString(3, out);
        EXPECT_EQ(out.size(), 3);
        PacketEncoder e;
        e.handleString(0, out);
        EXPECT_EQ(e.getBuffer(), wire);
        EXPECT_EQ(out.size(), 3);
    }
}

TEST(PacketStream, EncoderAndSizerNeverFail)
{
    PacketSizer z;
    z.jumpBytes(5);
    z.jumpBytes(-3);
    EXPECT_EQ(z.getSize(), 2);
    EXPECT_EQ(z.getRemainingBytes(), 0);
    EXPECT_EQ(z.getType(), PacketStream::Sizer);

    PacketEncoder e;
    // The jump of -4 on an empty encoder leaves nothing, and the jump of 3 then appends three zero
    // bytes. The sizer instead moved back: 5-3 = 2.
    e.jumpBytes(-4);
    e.jumpBytes(3);
    EXPECT_EQ(e.getBuffer(), hex("000000"));
    EXPECT_EQ(e.getRemainingBytes(), 0);
    e.handleByteArray(hex("aabb"));
    e.getBuffer()[0] = char(0x7f); // patched in place, as a checksum would be
    EXPECT_EQ(e.getBuffer(), hex("7f0000aabb"));
    // reset starts the count of processed bytes again at zero.
    e.reset();
    EXPECT_EQ(e.getBytesProcessed(), 0);
}
