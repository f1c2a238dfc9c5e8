/*
 * Encodes, decodes, compares and prints the two location formats of ODP location TLVs: geographic
 * coordinates and civic addresses. Each handle method drives one PacketStream whose type decides
 * the direction: a decoder fills the fields from the wire, and other stream types write them, with
 * fields passed by reference in both cases. Geo packs each coordinate into 40 bits, as a 6-bit
 * resolution above a two's-complement fixed-point value, and then reads back what was packed, so
 * encoding also quantises the object's own fields. Civic lays out an LCI length, a what byte, a
 * two-byte country code and type/length/value elements, dropping elements that do not fit.
 */
#include "l2/LocationFormat.h"

#include "l2/PacketStreamable.h"
#include "log/Logger.h"

#include <algorithm>
#include <cmath>

namespace kiv {

LocationFormat::~LocationFormat() = default;

namespace {

// floor(x + 0.5) as an integer; values no field can hold (infinities, NaN, huge) are clamped so
// that a nonsense field never becomes undefined behaviour.
int64_t roundClamped(double x)
{
    // Half-way values round up: 2.5 gives 3 and -2.5 gives -2.
    const double r = std::floor(x + 0.5);
    if (std::isnan(r))
        return 0;
    // 4e18 lies inside int64_t's range, so the casts below stay defined.
    const double limit = 4.0e18;
    if (r > limit)
        return int64_t(limit);
    if (r < -limit)
        return -int64_t(limit);
    return int64_t(r);
}

uint64_t modPow2(int64_t v, int bits)
{
    // Keeps the low bits of the two's-complement form; for example, -1 with 6 bits gives 63.
    return uint64_t(v) & ((uint64_t(1) << bits) - 1);
}

int64_t signExtend(uint64_t v, int bits)
{
    // XOR with the sign bit and then subtracting it sign-extends the value; in 6 bits, 63 gives -1
    // and 31 stays 31.
    const uint64_t sign = uint64_t(1) << (bits - 1);
    return int64_t((v ^ sign) - sign);
}

// One resolution/value pair: resolution bits above valueBits value bits.
void handleFixedPoint(PacketStream& stream, int resBase, int fraction, int valueBits, uint64_t prefix,
                      double& value, double& uncertainty, uint64_t* prefixOut)
{
    // The resolution takes 6 bits, so the prefix starts at bit valueBits+6; for latitude that is
    // bit 40, and its prefix is 0.
    const int valueAndRes = valueBits + 6;
    uint64_t field = 0;
    // A decoder overwrites the field: its encoded form is only worked out for the other streams.
    if (stream.getType() != PacketStream::Decoder) {
        // For example, a latitude uncertainty of 0.25 gives log2(0.5) = -1 and res 9+1 = 10;
        // reading back gives 0.5*2^(9-10) = 0.25.
        const uint64_t res = modPow2(resBase - roundClamped(std::log2(2 * uncertainty)), 6);
        // The value is scaled by 2^fraction and wrapped to valueBits; for example, latitude 1.5
        // with 25 fraction bits becomes 1.5*2^25 = 50331648.
        const uint64_t fixed = modPow2(roundClamped(std::ldexp(value, fraction)), valueBits);
        field = prefix << valueAndRes | res << valueBits | fixed;
    }
    stream.handleUInt40(field);
    // The caller gets the bits above value and resolution, so for a decoder this is what the wire
    // said.
    if (prefixOut)
        *prefixOut = field >> valueAndRes;
    const uint64_t gotRes = (field >> valueBits) & 63;
    // Value and uncertainty are recomputed from the field for every stream type, so after encoding
    // they hold the quantised values actually sent.
    value = std::ldexp(double(signExtend(field & ((uint64_t(1) << valueBits) - 1), valueBits)), -fraction);
    uncertainty = std::ldexp(0.5, resBase - int(gotRes));
}

QString tidy(double v)
{
    QString s;
    QTextStream(&s) << v;
    return s;
}

} // namespace

// The returned 17 equals the 16 bytes handled here (three 5-byte fields and the datum) plus the
// one-byte size that handleWithLength puts in front.
int Geo::handle(PacketStream& stream, int)
{
    handleFixedPoint(stream, 9, 25, 34, 0, lat, latUncertainty, nullptr);
    handleFixedPoint(stream, 9, 25, 34, 0, lon, lonUncertainty, nullptr);
    uint64_t at = 0;
    // Only altitude has a prefix: the low two bits of altType go above its 36 bits, and the wire's
    // top bits come back in at.
    handleFixedPoint(stream, 22, 8, 30, uint64_t(altType) & 3, alt, altUncertainty, &at);
    // Only types 1 and 2 are accepted; any other value throws, also when encoding an object whose
    // altType holds it.
    if (at != 1 && at != 2)
        throw PacketError(QStringLiteral("Unknown altitude type in geo location TLV: %1").arg(at));
    altType = int(at);
    stream.handleUInt8(datum);
    return 17;
}

int Geo::handleWithLength(PacketStream& stream, int length)
{
    // Preset to 16 so that an encoder writes it; a decoder replaces it with the received size.
    uint8_t size = 16;
    stream.handleUInt8(size);
    if (size != 16)
        throw PacketError(QStringLiteral("ODP geo location, invalid length=%1").arg(size));
    return handle(stream, length - 1);
}

int Geo::compare(const LocationFormat& other) const
{
    const Geo& o = static_cast<const Geo&>(other);
    if (int c = compareValues(datum, o.datum))
        return c;
    // Fields compare in a fixed order with the datum first, and the first difference decides;
    // altType is compared as a double.
    for (auto pair : {std::make_pair(lat, o.lat), std::make_pair(latUncertainty, o.latUncertainty),
                      std::make_pair(lon, o.lon), std::make_pair(lonUncertainty, o.lonUncertainty),
                      std::make_pair(double(altType), double(o.altType)), std::make_pair(alt, o.alt),
                      std::make_pair(altUncertainty, o.altUncertainty)})
        if (int c = compareValues(pair.first, pair.second))
            return c;
    return 0;
}

void Geo::print(QTextStream& out) const
{
    out << "      Geo {\n";
    out << "        datum=" << int(datum) << "\n";
    out << "        lat=" << tidy(lat) << " +- " << tidy(latUncertainty) << "\n";
    out << "        lon=" << tidy(lon) << " +- " << tidy(lonUncertainty) << "\n";
    out << "        alt=" << tidy(alt) << (altType == 1 ? "meters" : "floors") << " +- " << tidy(altUncertainty) << "\n";
    out << "      }\n";
}

// ---------------------------------------------------------------------------------------------

int Civic::handle(PacketStream& stream, int length)
{
    // Decoding has its own path; the rest serves encoders and any other stream type.
    if (stream.getType() == PacketStream::Decoder)
        return decode(stream, length);

    const bool encoding = stream.getType() == PacketStream::Encoder;
    std::vector<QByteArray> values;
    values.reserve(elements.size());
    // The 3 counts the what byte and the two country-code bytes.
    int lci = 3;
    size_t fitting = 0;
    for (const CivicElement& e : elements) {
        QByteArray bytes = e.value.toUtf8();
        // An element over maxElementValue bytes counts as size 0 and is skipped below, not
        // truncated.
        const int size = bytes.size() > maxElementValue ? 0 : bytes.size() + 2;
        // Elements are kept in order until the first one that would push the LCI past
        // maxLciLength; that one and all later ones are dropped, even if a later one would fit.
        if (lci + size > maxLciLength)
            break;
        lci += size;
        values.push_back(bytes);
        ++fitting;
    }
    // Two characters on the wire, padded with spaces; the common cases allocate nothing.
    if (countryCode.isEmpty())
        countryCode = QStringLiteral("  ");
    else if (countryCode.size() != 2)
        countryCode = (countryCode + QStringLiteral("  ")).left(2);
    // One byte per character: a received pair of any bytes goes out again as it came.
    const auto latin1 = [](QChar c) { return c.unicode() > 0xff ? uint16_t('?') : c.unicode(); };
    // Characters above 0xff become '?', and the first character goes into the high byte.
    uint16_t cc = uint16_t(latin1(countryCode[0]) << 8 | latin1(countryCode[1]));

    uint8_t lciLength = uint8_t(lci);
    stream.handleUInt8(lciLength);
    stream.handleUInt8(what);
    stream.handleUInt16(cc);
    for (size_t i = 0; i < fitting; ++i) {
        QByteArray& bytes = values[i];
        uint8_t type = elements[i].caType;
        if (bytes.size() > maxElementValue) {
            if (encoding)
                log_error(QStringLiteral("ODP: civic address entry %1 too big: %2").arg(type).arg(bytes.size()));
            continue;
        }
        uint8_t len = uint8_t(bytes.size());
        stream.handleUInt8(type);
        stream.handleUInt8(len);
        stream.handleByteArray(len, bytes);
    }
    if (fitting < elements.size() && encoding)
        log_error(QStringLiteral("ODP: dropping a few civic address fields to fit the limitations of the protocol"));
    // The extra 1 is the LCI length byte itself.
    return lci + 1;
}

int Civic::decode(PacketStream& stream, int length)
{
    uint8_t lciLength = 0;
    stream.handleUInt8(lciLength);
    // The LCI must fit in the length left after its own length byte.
    if (lciLength > length - 1)
        throw PacketError(QStringLiteral("ODP civic location, invalid lciLength=%1>%2-1").arg(lciLength).arg(length));
    // Below 3 the what and country code bytes would be read beyond the LCI.
    if (lciLength < 3)
        throw PacketError(QStringLiteral("ODP civic location, invalid lciLength=%1<3").arg(lciLength));
    stream.handleUInt8(what);
    uint16_t cc = 0;
    stream.handleUInt16(cc);
    // Each byte becomes the character with that Latin-1 code, matching how the encoder writes
    // characters up to 0xff.
    const QChar pair[2] = {QLatin1Char(char(cc >> 8)), QLatin1Char(char(cc & 0xff))};
    countryCode = QString(pair, 2);
    elements.clear();
    int left = lciLength - 3;
    // Each element takes two bytes at least; an address rarely has more than eight.
    elements.reserve(size_t(std::min(left / 2, 8)));
    // Elements are read until the LCI is used up; a single leftover byte cannot hold a type and a
    // length, so it throws.
    while (left >= 1) {
        if (left < 2)
            throw PacketError(QStringLiteral("ODP civic location, invalid CA element length=%1").arg(left));
        CivicElement e;
        uint8_t len = 0;
        stream.handleUInt8(e.caType);
        stream.handleUInt8(len);
        // An element reaching beyond the LCI is refused instead of being read out of the following
        // data.
        if (len + 2 > left)
            throw PacketError(QStringLiteral("ODP civic location, CA element too big: %1>%2").arg(len + 2).arg(left));
        stream.handleString(len, e.value);
        elements.push_back(std::move(e));
        left -= len + 2;
    }
    return lciLength + 1;
}

int Civic::compare(const LocationFormat& other) const
{
    const Civic& o = static_cast<const Civic&>(other);
    if (int c = compareValues(what, o.what))
        return c;
    if (int c = compareValues(countryCode, o.countryCode))
        return c;
    const auto cmp = [](const CivicElement& a, const CivicElement& b) {
        if (int c = compareValues(a.caType, b.caType))
            return c;
        return compareValues(a.value, b.value);
    };
    // Element lists are compared by type and then by value; the same comparison is also passed in
    // less-than form.
    return compareValueLists(elements, o.elements, [&](const CivicElement& a, const CivicElement& b) { return cmp(a, b) < 0; }, cmp);
}

void Civic::print(QTextStream& out) const
{
    out << "      Civic {\n";
    out << "        what=" << int(what) << "\n";
    // The country code and element values are escaped, because decoded values can hold any byte.
    out << "        countryCode=" << LogText::escaped(countryCode) << "\n";
    out << "        tlvs [\n";
    for (const CivicElement& e : elements)
        out << "          {\n            type=" << int(e.caType) << "\n            value=" << LogText::escaped(e.value) << "\n          }\n";
    out << "        ]\n";
    out << "      }\n";
}

} // namespace kiv
