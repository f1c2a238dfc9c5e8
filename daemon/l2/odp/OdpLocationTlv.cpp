/*
 * Encodes and decodes the ODP Location TLV, whose value is a run of sub-elements, each led by a
 * one-byte type: civic, coordinate, custom name-value pairs and a trailing text or ELIN. handle()
 * encodes the parts in a fixed order (civic, geo, custom, then text) and hands decoding to
 * decode(). decode() loops over the sub-elements and subtracts each one's consumed size from the
 * TLV length. Custom pairs have their own framing, a one-byte total and a pair type, which
 * decodeCustom() reads and encodeCustom() writes. compare() orders two Location TLVs field by
 * field, and print() writes a readable form.
 */
#include "l2/odp/OdpLocationTlv.h"

#include "log/InputLog.h"
#include "log/Logger.h"

namespace kiv {

namespace {

// The one-byte sub-element types that lead each element of the value.
enum : uint8_t { typeString = 0, typeCustom = 1, typeCivic = 2, typeGeo = 3, typeElin = 4 };

// Orders two optional parts. Two present parts use their own compare(), two absent parts are
// equal, and a present part comes before an absent one (-1 when only a is set).
template <class T>
int compareOptional(const T* a, const T* b)
{
    if (a && b)
        return a->compare(*b);
    if (!a && !b)
        return 0;
    return a ? -1 : 1;
}

} // namespace

// Deep copy, which clone() relies on: each part held by unique_ptr is cloned, so the copy owns its
// own civic, geo and custom data, and an absent part stays null.
LocationTlv::LocationTlv(const LocationTlv& other)
    : OdpTlv(other), string(other.string), elin(other.elin)
{
    if (other.civic)
        civic = std::make_unique<Civic>(*other.civic);
    if (other.geo)
        geo = std::make_unique<Geo>(*other.geo);
    if (other.custom)
        custom = std::make_unique<QMap<QString, QString>>(*other.custom);
}

// When encoding or sizing, each present part is written as a type byte followed by its body, so a
// sizer pass and the encoder count the same bytes.
void LocationTlv::handle(PacketStream& stream, int length)
{
    if (stream.getType() == PacketStream::Decoder) {
        decode(stream, length);
        return;
    }
    // type starts as civic so the civic branch can write it as is; each later branch sets its own
    // value first.
    uint8_t type = typeCivic;
    if (civic) {
        stream.handleUInt8(type);
        civic->handle(stream, 0);
    }
    if (geo) {
        type = typeGeo;
        stream.handleUInt8(type);
        geo->handleWithLength(stream, 0);
    }
    if (custom) {
        type = typeCustom;
        stream.handleUInt8(type);
        encodeCustom(stream);
    }
    // The text goes last: it runs to the end of the value.
    QString* text = !elin.isEmpty() ? &elin : (!string.isEmpty() ? &string : nullptr);
    if (text) {
        type = text == &elin ? typeElin : typeString;
        stream.handleUInt8(type);
        stream.handleString(0, *text);
    }
}

// Reads sub-elements until the value length is used up. Each branch reports the bytes it consumed,
// including its type byte, and a count above what is left throws. For example, length 20 with a
// 12-byte civic body gives count 13 and leaves 7 for the next element.
void LocationTlv::decode(PacketStream& stream, int length)
{
    int left = length;
    while (left > 0) {
        uint8_t type = 0;
        stream.handleUInt8(type);
        int count = 0;
        switch (type) {
        case typeString:
        case typeElin: {
            // The bytes read count, not the decoded text's length: invalid UTF-8 changes the latter.
            (type == typeString ? string : elin).clear();
            // A text element takes all remaining bytes minus its type byte, so count becomes left
            // and the loop ends after it.
            stream.handleString(left - 1, type == typeString ? string : elin);
            count = left;
            break;
        }
        case typeCustom:
            // A later custom element adds into the same map rather than replacing it; a duplicate
            // name keeps the later value through QMap::insert.
            if (!custom)
                custom = std::make_unique<QMap<QString, QString>>();
            count = decodeCustom(stream) + 1;
            break;
        case typeCivic:
            if (!civic)
                civic = std::make_unique<Civic>();
            // left - 1 bounds the civic parser to the bytes after the type byte, and the + 1
            // counts that byte back in.
            count = civic->handle(stream, left - 1) + 1;
            break;
        case typeGeo:
            if (!geo)
                geo = std::make_unique<Geo>();
            count = geo->handleWithLength(stream, left - 1) + 1;
            break;
        default:
            // An unknown type aborts the whole TLV, because the size of that element cannot be
            // learned.
            throw PacketError(QStringLiteral("Unknown ODP location type: %1").arg(type));
        }
        if (count > left)
            throw PacketError(QStringLiteral("ODP location sub-TLV is too big: %1>%2").arg(count).arg(left));
        left -= count;
    }
}

// Reads a total byte, a pair type that must be 1, then pairs made of a 1-byte name length, a
// 2-byte value length, a reserved byte, the name and the value. Returns 2 header bytes plus the
// pair bytes; for example, one pair 'a'='bc' counts 4+1+2 = 7 and returns 9.
int LocationTlv::decodeCustom(PacketStream& stream)
{
    uint8_t total = 0;
    uint8_t pairType = 0;
    stream.handleUInt8(total);
    stream.handleUInt8(pairType);
    if (pairType != 1) {
        const QString text = QStringLiteral("Unknown ODP custom location nameValuePairType: %1").arg(pairType);
        KIV_LOG_INPUT_ERROR(text);
        throw PacketError(text);
    }
    int bytes = 0;
    // The loop stops once total is reached or passed, so a pair that runs past total is still read
    // in full; decode() then checks the returned count against what is left.
    while (bytes < total) {
        uint8_t nameLength = 0;
        uint16_t valueLength = 0;
        uint8_t reserved = 0;
        QString name;
        QString value;
        stream.handleUInt8(nameLength);
        stream.handleUInt16(valueLength);
        stream.handleUInt8(reserved);
        stream.handleString(nameLength, name);
        stream.handleString(valueLength, value);
        custom->insert(name, value);
        bytes += 4 + nameLength + valueLength;
    }
    return 2 + bytes;
}

// Keeps pairs in map order while their encoded size (4 header bytes plus the UTF-8 name and value)
// fits maxCustomTotal, so the sum fits the one-byte total. The first pair that would overflow ends
// the list, and all later pairs are dropped with it.
void LocationTlv::encodeCustom(PacketStream& stream)
{
    struct Pair {
        QByteArray name;
        QByteArray value;
    };
    std::vector<Pair> pairs;
    int total = 0;
    for (auto it = custom->constBegin(); it != custom->constEnd(); ++it) {
        Pair p{it.key().toUtf8(), it.value().toUtf8()};
        const int size = 4 + p.name.size() + p.value.size();
        if (total + size > maxCustomTotal) {
            log_error(QStringLiteral("Dropping a few ODP custom location pairs (size too big)"));
            break;
        }
        total += size;
        pairs.push_back(p);
    }
    uint8_t totalByte = uint8_t(total);
    uint8_t pairType = 1;
    stream.handleUInt8(totalByte);
    stream.handleUInt8(pairType);
    for (Pair& p : pairs) {
        uint8_t nameLength = uint8_t(p.name.size());
        uint16_t valueLength = uint16_t(p.value.size());
        uint8_t reserved = 0;
        stream.handleUInt8(nameLength);
        stream.handleUInt16(valueLength);
        stream.handleUInt8(reserved);
        // The UTF-8 bytes are written, so both lengths count bytes, not characters.
        stream.handleByteArray(nameLength, p.name);
        stream.handleByteArray(valueLength, p.value);
    }
}

// Orders by TLV type first, so the cast is made only when other is also a Location TLV. Then it
// compares string, elin, civic and geo, and finally the custom maps by presence, size, and each
// key's value in this map's order.
int LocationTlv::compare(const OdpTlv& other) const
{
    if (int c = compareValues(getType(), other.getType()))
        return c;
    const auto& o = static_cast<const LocationTlv&>(other);
    if (int c = compareValues(string, o.string))
        return c;
    if (int c = compareValues(elin, o.elin))
        return c;
    if (int c = compareOptional(civic.get(), o.civic.get()))
        return c;
    if (int c = compareOptional(geo.get(), o.geo.get()))
        return c;
    // A present custom map orders before an absent one, matching compareOptional.
    if (!custom || !o.custom)
        return custom ? -1 : (o.custom ? 1 : 0);
    if (int c = compareValues(custom->size(), o.custom->size()))
        return c;
    for (auto it = custom->constBegin(); it != custom->constEnd(); ++it) {
        auto found = o.custom->constFind(it.key());
        // With equal sizes, a key missing from the other map ranks this TLV after it.
        if (found == o.custom->constEnd())
            return 1;
        if (int c = compareValues(it.value(), found.value()))
            return c;
    }
    return 0;
}

// Readable dump for logs. Texts pass through LogText::escaped, and empty texts and absent parts
// are left out.
void LocationTlv::print(QTextStream& out) const
{
    out << "    Location {\n";
    if (!string.isEmpty())
        out << "      string=" << LogText::escaped(string) << "\n";
    if (custom) {
        out << "      Custom {\n";
        for (auto it = custom->constBegin(); it != custom->constEnd(); ++it)
            out << "        " << LogText::escaped(it.key()) << " = " << LogText::escaped(it.value()) << "\n";
        out << "      }\n";
    }
    if (civic)
        civic->print(out);
    if (geo)
        geo->print(out);
    if (!elin.isEmpty())
        out << "      elin=" << LogText::escaped(elin) << "\n";
    out << "    }\n";
}

} // namespace kiv
