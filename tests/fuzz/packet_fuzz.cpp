// The packet codec. Input: a start position (signed, 16 bits), a count of field steps, the
// steps (a kind and a width each), then the packet. The steps are decoded from the packet;
// what they decoded is encoded and sized, then decoded again and compared.
#include "FuzzSupport.h"
#include "packet/PacketStream.h"

#include <cstring>
#include <vector>

namespace {

enum Kind { U8, U16, U24, U32, U40, U48, U64, Bytes, Text, NullText, Jump, Limit, Kinds };

struct Field {
    Field(Kind k, int w) : kind(k), width(w) {}
    Kind kind;
    int width;
    std::uint64_t number = 0;
    QByteArray bytes;
    QString text;
};

// One record routine for the three streams, as the protocol codecs have.
void visit(kiv::PacketStream& s, std::vector<Field>& fields)
{
    for (Field& f : fields) {
        switch (f.kind) {
        case U8: {
            std::uint8_t v = std::uint8_t(f.number);
            s.handleUInt8(v);
            f.number = v;
            break;
        }
        case U16: {
            std::uint16_t v = std::uint16_t(f.number);
            s.handleUInt16(v);
            f.number = v;
            break;
        }
        case U24:
        case U32: {
            std::uint32_t v = std::uint32_t(f.number);
            f.kind == U24 ? s.handleUInt24(v) : s.handleUInt32(v);
            f.number = v;
            break;
        }
        case U40: s.handleUInt40(f.number); break;
        case U48: s.handleUInt48(f.number); break;
        case U64: s.handleUInt64(f.number); break;
        case Bytes: s.handleByteArray(f.width, f.bytes); break;
        case Text: s.handleString(f.width, f.text); break;
        case NullText: s.handleNullString(f.width, f.text); break;
        case Jump: s.jumpBytes(f.width); break;
        case Limit:
            if (s.getType() == kiv::PacketStream::Decoder) {
                auto& d = static_cast<kiv::PacketDecoder&>(s);
                d.setMaxSize(d.getPos() + f.width);
                kivfuzz::check(d.getMaxSize() <= d.getPos() + f.width, "the limit was not lowered");
            }
            break;
        case Kinds: break;
        }
        if (s.getType() == kiv::PacketStream::Decoder) {
            const auto& d = static_cast<const kiv::PacketDecoder&>(s);
            kivfuzz::check(d.getPos() >= 0, "the position went before the data");
        }
    }
}

// Bounds of a width: jumps go both ways, everything else reads forwards.
int widthOf(Kind kind, std::uint8_t raw)
{
    if (kind == Jump)
        return int(std::int8_t(raw)) % 32;
    if (kind == Limit)
        return raw % 64;
    return raw % 48;
}

bool decode(const QByteArray& packet, int position, std::vector<Field>& fields)
{
    try {
        kiv::PacketDecoder decoder(packet, position);
        kivfuzz::check(position >= 0, "a negative position was accepted");
        visit(decoder, fields);
        if (decoder.getRemainingBytes() > 0)
            kivfuzz::check(decoder.getCur() >= packet.constData() &&
                               decoder.getCur() < packet.constData() + packet.size(),
                           "the current byte is outside the data");
        return true;
    } catch (const kiv::PacketError& e) {
        kivfuzz::check(std::strlen(e.what()) > 0, "an error without a message");
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    kivfuzz::Input input(data, size);
    const int position = std::int16_t(input.u16());
    const int steps = input.u8() % 32;
    std::vector<Field> fields;
    bool moves = false;     // jumps and limits make the encoded form differ from the packet
    bool backwards = false; // the encoder writes nothing for a jump back; the sizer counts it
    for (int i = 0; i < steps; ++i) {
        const Kind kind = Kind(input.u8() % Kinds);
        fields.emplace_back(kind, widthOf(kind, input.u8()));
        moves = moves || kind == Jump || kind == Limit;
        backwards = backwards || (kind == Jump && fields.back().width < 0);
    }
    const QByteArray packet = input.rest();
    if (!decode(packet, position, fields))
        return 0;

    kiv::PacketEncoder encoder;
    std::vector<Field> encoded = fields;
    visit(encoder, encoded);
    kiv::PacketSizer sizer;
    std::vector<Field> sized = fields;
    visit(sizer, sized);
    kivfuzz::check(backwards || sizer.getSize() == encoder.getBuffer().size(), "the sizer and the encoder disagree");

    std::vector<Field> again = fields;
    for (Field& f : again)
        f = Field(f.kind, f.kind == Text ? int(f.text.toUtf8().size()) : f.width);
    if (!moves) {
        kivfuzz::check(decode(encoder.getBuffer(), 0, again), "the encoded packet does not decode");
        for (std::size_t i = 0; i < fields.size(); ++i)
            kivfuzz::check(again[i].number == fields[i].number && again[i].bytes == fields[i].bytes &&
                               again[i].text == fields[i].text,
                           "a field decodes differently from its encoding");
    }
    return 0;
}
