/*
 * Codes an ODP PDU: a version byte, a TTL byte, a 16-bit checksum, then type-length-value
 * elements, each with a 4-byte header whose length includes that header. When decoding, handle()
 * checks the checksum over all remaining input before reading anything. When encoding, it writes a
 * zero checksum, encodes the TLVs with truncation and padding, then patches the computed sum into
 * the buffer. Decoding tolerates bad TLVs: one the factory rejects is logged and skipped by its
 * length. The remaining methods manage the owned TLV list: lookup, removal, application TLVs,
 * downgrade, ordering and a readable dump.
 */
#include "l2/odp/OdpPacket.h"

#include "l2/odp/OdpValueTlvs.h"
#include "log/InputLog.h"
#include "log/Logger.h"

#include <algorithm>

namespace kiv {

namespace {
// The MAC header that precedes the LLC/SNAP header and the PDU in the stream.
constexpr int macHeaderSize = 14;
// The smallest payload after the MAC header; shorter PDUs are padded up to it.
constexpr int minPayload = 64;
} // namespace

OdpPacket::OdpPacket() : created(QDateTime::currentDateTimeUtc()) {}

// Delegates to operator=; created stays a null QDateTime here, because this constructor does not
// set it.
OdpPacket::OdpPacket(const OdpPacket& other) { *this = other; }

OdpPacket& OdpPacket::operator=(const OdpPacket& other)
{
    if (this == &other)
        return *this;
    version = other.version;
    timeToLive = other.timeToLive;
    checksum = other.checksum;
    // TLVs are deep-copied through clone() so both packets own separate objects; the old list is
    // released first.
    tlvs.clear();
    for (const auto& tlv : other.tlvs)
        tlvs.emplace_back(tlv->clone());
    return *this;
}

OdpPacket::~OdpPacket() = default;

// A ones'-complement sum of big-endian 16-bit words, folded and inverted; over a received PDU with
// a correct checksum the result is 0. For example, bytes 01 02 03 sum to 0x0102 + 3 = 0x0105, and
// 0xfefa is returned.
uint16_t OdpPacket::computeChecksum(const char* data, int size)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    int i = 0;
    for (; i + 1 < size; i += 2)
        sum += uint32_t(bytes[i]) << 8 | bytes[i + 1];
    // A lone last byte counts as a signed byte, not as the high half of a word.
    if (i < size)
        sum += uint32_t(int32_t(int8_t(bytes[i])));
    // Folds carries back in until the sum fits in 16 bits.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// start marks where the PDU begins in the encoder's buffer, so the checksum covers the PDU only
// and not the MAC header before it.
void OdpPacket::handle(PacketStream& stream, int maxLength)
{
    const int start = stream.getBytesProcessed();
    const PacketStream::Type kind = stream.getType();
    if (kind == PacketStream::Decoder) {
        const auto& decoder = static_cast<const PacketDecoder&>(stream);
        // The checksum is verified over every remaining byte, padding included, before any field
        // is read.
        const uint16_t sum = computeChecksum(decoder.getCur(), decoder.getRemainingBytes());
        if (sum != 0)
            throw PacketError(QStringLiteral("Invalid ODP checksum: 0x%1!=0x0000").arg(QString::number(sum, 16)));
    } else if (kind == PacketStream::Encoder) {
        // The checksum goes out as 0 so that the sum computed afterwards covers a zero field and
        // can be patched in place.
        checksum = 0;
    }
    stream.handleUInt8(version);
    if (version != 1 && version != 2)
        throw PacketError(QStringLiteral("Unknown ODP version: %1").arg(version));
    stream.handleUInt8(timeToLive);
    stream.handleUInt16(checksum);

    if (kind == PacketStream::Decoder) {
        decodeTlvs(stream);
        return;
    }
    encodeTlvs(stream, maxLength);
    // Only a real encoder patches the checksum; a sizer only counts. The sum is written big-endian
    // at PDU offsets 2 and 3, right after version and TTL.
    if (kind == PacketStream::Encoder) {
        QByteArray& buffer = static_cast<PacketEncoder&>(stream).getBuffer();
        checksum = computeChecksum(buffer.constData() + start, buffer.size() - start);
        buffer[start + 2] = char(checksum >> 8);
        buffer[start + 3] = char(checksum & 0xff);
    }
}

// Each TLV is sized first with a PacketSizer, and its size adds the 4-byte header. A TLV that
// would push the PDU past maxLength (the MAC header is already in the stream) or past the 16-bit
// length field stops encoding, dropping it and every later TLV.
void OdpPacket::encodeTlvs(PacketStream& stream, int maxLength)
{
    for (const auto& tlv : tlvs) {
        PacketSizer sizer;
        tlv->handle(sizer, 0);
        const int size = sizer.getSize() + 4;
        if (stream.getBytesProcessed() + size > maxLength + macHeaderSize || size > 0xffff) {
            log_error(QStringLiteral("ODP packet is truncated (too big) at this TLV: ") + toText(*tlv));
            break;
        }
        uint16_t type = tlv->getType();
        uint16_t length = uint16_t(size);
        stream.handleUInt16(type);
        stream.handleUInt16(length);
        tlv->handle(stream, size - 4);
    }
    // Pads with 4-byte words until the payload after the MAC header reaches 64 bytes; for example,
    // a 50-byte payload gets 4 words and ends at 66.
    while (stream.getBytesProcessed() - macHeaderSize < minPayload) {
        uint32_t padding = 4;
        stream.handleUInt32(padding);
    }
}

// Reads TLVs while at least 2 bytes remain. A header that cannot be read ends decoding, and so
// does a length below 4 with type 0; a length below 4 with any other type throws. A TLV that the
// factory rejects or returns null for is skipped by its value length, and a skip past the end
// stops decoding.
void OdpPacket::decodeTlvs(PacketStream& stream)
{
    while (stream.getRemainingBytes() >= 2) {
        uint16_t type = 0;
        uint16_t length = 0;
        try {
            stream.handleUInt16(type);
            stream.handleUInt16(length);
        } catch (const PacketError& e) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("Cannot decode TLV header: ") + QString::fromUtf8(e.what()));
            return;
        }
        if (length < 4) {
            if (type == 0)
                return;
            throw PacketError(QStringLiteral("Length of a ODP TLV cannot be smaller than 4: %1").arg(length));
        }
        const int valueLength = length - 4;
        OdpTlv* tlv = nullptr;
        try {
            tlv = OdpTlvFactory::decode(type, stream, valueLength);
        } catch (const PacketError& e) {
            KIV_LOG_INPUT_ERROR(QStringLiteral("Ignoring ODP TLV: ") + QString::fromUtf8(e.what()));
        }
        if (tlv) {
            tlvs.emplace_back(tlv);
            continue;
        }
        try {
            stream.jumpBytes(valueLength);
        } catch (const PacketError&) {
            return;
        }
    }
}

// Returns the first TLV of the type; the packet keeps ownership of it.
OdpTlv* OdpPacket::findTlv(uint16_t type) const
{
    for (const auto& tlv : tlvs)
        if (tlv->getType() == type)
            return tlv.get();
    return nullptr;
}

// Returns how many TLVs were removed.
int OdpPacket::removeTlvs(uint16_t type)
{
    const auto before = tlvs.size();
    tlvs.erase(std::remove_if(tlvs.begin(), tlvs.end(), [type](const auto& t) { return t->getType() == type; }),
               tlvs.end());
    return int(before - tlvs.size());
}

// Takes ownership of tlv; null is ignored.
void OdpPacket::addTlv(OdpTlv* tlv)
{
    if (tlv)
        tlvs.emplace_back(tlv);
}

bool OdpPacket::downgrade(uint8_t newVersion)
{
    // Only versions 1 and 2 are accepted, and the removal below runs for either one.
    if (newVersion != 1 && newVersion != 2) {
        log_error(QStringLiteral("Invalid ODP version to downgrade to: %1").arg(newVersion));
        return false;
    }
    // Version 1 knows only the types 1 to 7.
    tlvs.erase(std::remove_if(tlvs.begin(), tlvs.end(), [](const auto& t) { return t->getType() >= 8; }), tlvs.end());
    version = newVersion;
    return true;
}

// Returns the existing application TLV of this type, or appends a new empty one owned by the
// packet. A type outside the application range is logged and gives null.
AppTlv* OdpPacket::appTlv(uint16_t type)
{
    if (!isOdpAppTlvType(type)) {
        log_error(QStringLiteral("Invalid App TLV type(%1<=type<%2): %3").arg(odpAppTlvFirst).arg(odpAppTlvEnd).arg(type));
        return nullptr;
    }
    if (auto* found = dynamic_cast<AppTlv*>(findTlv(type)))
        return found;
    auto* created = new AppTlv(type);
    tlvs.emplace_back(created);
    return created;
}

void OdpPacket::removeAppTlvs()
{
    tlvs.erase(std::remove_if(tlvs.begin(), tlvs.end(), [](const auto& t) { return isOdpAppTlvType(t->getType()); }),
               tlvs.end());
}

// The pointers stay owned by the packet and are valid only until its TLV list changes.
QList<AppTlv*> OdpPacket::appTlvs() const
{
    QList<AppTlv*> out;
    for (const auto& tlv : tlvs)
        if (isOdpAppTlvType(tlv->getType()))
            if (auto* app = dynamic_cast<AppTlv*>(tlv.get()))
                out.append(app);
    return out;
}

// Orders by version, then TTL, then the TLV lists; the checksum, sender and creation time play no
// part.
int OdpPacket::compare(const OdpPacket& other) const
{
    if (int c = compareValues(version, other.version))
        return c;
    if (int c = compareValues(timeToLive, other.timeToLive))
        return c;
    return compareTlvLists(tlvs, other.tlvs, false);
}

void OdpPacket::sortTlvs()
{
    // stable_sort keeps TLVs that compare equal in their current order.
    std::stable_sort(tlvs.begin(), tlvs.end(), [](const auto& a, const auto& b) { return a->compare(*b) < 0; });
}

QTextStream& operator<<(QTextStream& out, const OdpPacket& p)
{
    out << "ODP {\n  version=" << int(p.version) << "\n  timeToLive=" << int(p.timeToLive) << "\n  checksum=0x"
        << QString::number(p.checksum, 16) << "\n  TLVs [\n";
    for (const auto& tlv : p.tlvs)
        tlv->print(out);
    out << "  ]\n}\n";
    return out;
}

} // namespace kiv
