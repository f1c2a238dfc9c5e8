/*
 * Encodes, decodes, sizes and orders the LLDP TLV classes through one PacketStream whose type
 * picks the direction, so each codec method serves writing, reading and counting alike. handle
 * runs the 16-bit header codec and then the class's handleValue. compare orders by type and length
 * before handing equal headers to compareValue. Identifier TLVs keep a display text next to their
 * raw bytes, rebuilt after decoding according to their subtype. Organisationally specific TLVs
 * read OUI and subtype themselves and pass the rest to handleOrgValue, which subclasses override.
 */
#include "l2/lldp/LldpTlv.h"

#include "log/InputLog.h"
#include "log/Logger.h"

#include <cstring>
#include <typeinfo>

namespace kiv {

// The header packs the type into the top 7 bits and the length into the low 9: word 0x0206 decodes
// to type 1 and length 6. A sizing pass only counts the two bytes and leaves type and length
// untouched.
void LldpTlv::handleTypeLength(PacketStream& stream, uint8_t& type, uint16_t& length)
{
    switch (stream.getType()) {
    case PacketStream::Decoder: {
        uint16_t word = 0;
        stream.handleUInt16(word);
        type = uint8_t(word >> 9);
        length = word & 0x1ff;
        break;
    }
    case PacketStream::Sizer:
        stream.jumpBytes(2);
        break;
    case PacketStream::Encoder: {
        // Checked before packing, as a larger type or length would spill into the other field of
        // the word.
        if (type >= 128 || length > maxLength)
            throw PacketError(QStringLiteral("Out of bounds handling 16-bit typeLength in write mode"));
        uint16_t word = uint16_t(type << 9 | length);
        stream.handleUInt16(word);
        break;
    }
    }
}

void LldpTlv::handle(PacketStream& stream, int size)
{
    // size includes the 2 header bytes, so a TLV whose value is 6 bytes long must arrive with size
    // 8.
    handleTypeLength(stream, type, length);
    // A stored length other than the bytes really produced would make the LLDPDU unreadable.
    if (stream.getType() != PacketStream::Sizer && size != length + 2)
        throw PacketError(QStringLiteral("Error in LldpTlv::handle, expected length of %1 instead of actual %2")
                              .arg(length + 2).arg(size));
    handleValue(stream, length);
}

// Orders by type, then value length, then the class's own value; the first difference decides, so
// a subclass's compareValue only sees a TLV of equal type and length.
int LldpTlv::compare(const LldpTlv& other) const
{
    if (int c = compareValues(type, other.type))
        return c;
    if (int c = compareValues(length, other.length))
        return c;
    return compareValue(other);
}

// TLVs without a value of their own, such as the end marker, are equal once their headers are.
int LldpTlv::compareValue(const LldpTlv&) const { return 0; }

// ---------------------------------------------------------------------------------------------

IdLldpTlv::IdLldpTlv(uint8_t tlvType, uint8_t idSubtype, const QByteArray& bytes)
    : LldpTlv(tlvType, uint16_t(bytes.size() + 1)), subtype(idSubtype), id(bytes)
{
    // The value length given to LldpTlv counts the subtype byte before the identifier: 6
    // identifier bytes make length 7.
    if (invalidArguments(subtype, id, QStringLiteral("IdLldpTlv")))
        throw PacketError(QStringLiteral("Error constructing IdLldpTlv(%1, %2)").arg(tlvType).arg(idSubtype));
    // Objects built here show the hex of their identifier; only decoding replaces it through
    // updateIdString.
    _idString = QString::fromLatin1(id.toHex());
}

// Both checks run, so a pair wrong in both ways logs two lines; subtypes 1 to 7 with 1 to 255
// identifier bytes pass.
bool IdLldpTlv::invalidArguments(uint8_t subtype, const QByteArray& id, const QString& className)
{
    bool invalid = false;
    if (subtype == 0 || subtype >= 8) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Constructing %1 with reserved subType %2").arg(className).arg(subtype));
        invalid = true;
    }
    if (id.isEmpty() || id.size() > 255) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("Constructing %1 with invalid id size %2").arg(className).arg(id.size()));
        invalid = true;
    }
    return invalid;
}

void IdLldpTlv::handleValue(PacketStream& stream, int length)
{
    // Needs at least a subtype byte and one identifier byte; the sizing pass is exempt from the
    // check.
    if (stream.getType() != PacketStream::Sizer && length < 2)
        throw PacketError(QStringLiteral("Constructing IdLldpTlv with value string smaller than 2 (%1)").arg(length));
    stream.handleUInt8(subtype);
    stream.handleByteArray(length - 1, id);
    // Checked after the bytes have passed the stream, so a decoded value and an object about to be
    // written face the same rules.
    if (invalidArguments(subtype, id, className()))
        throw PacketError(QStringLiteral("Invalid arguments in IdLldpTlv"));
    // Only decoding changes subtype and id, so only then is the display text rebuilt.
    if (stream.getType() == PacketStream::Decoder)
        updateIdString();
}

int IdLldpTlv::compareValue(const LldpTlv& other) const
{
    // compare reaches this only for an equal type, which the cast relies on.
    const auto& o = static_cast<const IdLldpTlv&>(other);
    if (int c = compareValues(subtype, o.subtype))
        return c;
    return compareValues(id, o.id);
}

QString IdLldpTlv::utf8Text() const
{
    // Text ends at the first NUL byte: identifier bytes 's', 'w', '1', 0, 'x' give "sw1".
    const int zero = id.indexOf('\0');
    return QString::fromUtf8(id.constData(), zero < 0 ? id.size() : zero);
}

QString IdLldpTlv::macText(const QByteArray& bytes)
{
    static const char digits[] = "0123456789abcdef";
    // An empty input gives an empty text; the size formula below would be -1.
    if (bytes.isEmpty())
        return QString(0, QLatin1Char(':'));
    // Written in place: indexing a QString checks for sharing on every character.
    QString text(bytes.size() * 3 - 1, QLatin1Char(':'));
    QChar* out = text.data();
    // Each byte fills two hex digits between separators the constructor already laid down: bytes
    // 0x00 0x1a give "00:1a", 2*3-1 = 5 characters.
    for (int i = 0; i < bytes.size(); ++i) {
        out[3 * i] = QLatin1Char(digits[uint8_t(bytes[i]) >> 4]);
        out[3 * i + 1] = QLatin1Char(digits[uint8_t(bytes[i]) & 15]);
    }
    return text;
}

QByteArray IdLldpTlv::encodeNetworkAddress(const QHostAddress& address)
{
    QByteArray out;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        out.append('\x01');
        const quint32 v4 = address.toIPv4Address();
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(char(v4 >> shift));
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        out.append('\x02');
        const Q_IPV6ADDR v6 = address.toIPv6Address();
        out.append(reinterpret_cast<const char*>(v6.c), 16);
    } else {
        log_error(QStringLiteral("Unknown network layer protocol"));
    }
    return out;
}

QString IdLldpTlv::decodeNetworkAddress(const QByteArray& bytes)
{
    // The inverse of encodeNetworkAddress: family 1 reads 4 bytes, family 2 reads 16, and any
    // other family logs and returns a fixed error text instead of throwing.
    PacketDecoder decoder(bytes, 0);
    uint8_t family = 0;
    decoder.handleUInt8(family);
    if (family == 1) {
        uint32_t v4 = 0;
        decoder.handleUInt32(v4);
        return QHostAddress(v4).toString();
    }
    if (family == 2) {
        QByteArray raw;
        decoder.handleByteArray(16, raw);
        return QHostAddress(reinterpret_cast<const quint8*>(raw.constData())).toString();
    }
    KIV_LOG_INPUT_ERROR(QStringLiteral("Unknown IANA family network address %1").arg(family));
    return QStringLiteral("IP error");
}

void ChassisIdLldpTlv::updateIdString()
{
    // Chassis subtype 5 holds an encoded network address and 4 a MAC; every other subtype is shown
    // as UTF-8 text.
    if (subtype == 5)
        _idString = decodeNetworkAddress(id);
    else if (subtype == 4)
        _idString = macText(id);
    else
        _idString = utf8Text();
}

void PortIdLldpTlv::updateIdString()
{
    // Port IDs number their subtypes differently: 3 is the MAC and 4 the network address.
    if (subtype == 3)
        _idString = macText(id);
    else if (subtype == 4)
        _idString = decodeNetworkAddress(id);
    else
        _idString = utf8Text();
}

// ---------------------------------------------------------------------------------------------

StringLldpTlv::StringLldpTlv(uint8_t tlvType, const QString& text) : SimpleLldpTlv(tlvType, 0)
{
    // The TLV length counts UTF-8 bytes, not characters: "é" is one character but gives length 2.
    const int size = text.toUtf8().size();
    if (size > maxBytes)
        throw PacketError(QStringLiteral("Trying to construct StringLldpTlv with too big an array"));
    length = uint16_t(size);
    value = text;
}

void StringLldpTlv::handleValue(PacketStream& stream, int length)
{
    // Guards decoding too, where the 9-bit header can announce up to 511 bytes.
    if (length > maxBytes)
        throw PacketError(QStringLiteral("Calling handleValue with too long of an array (%1)").arg(length));
    stream.handleString(length, value);
}

void SysCapLldpTlv::handleValue(PacketStream& stream, int length)
{
    // Two 16-bit bitmaps; bytes past the first four are left unread here.
    if (length < 4)
        throw PacketError(QStringLiteral("Length (%1) wrong in SysCapLldpTlv").arg(length));
    stream.handleUInt16(capabilities);
    stream.handleUInt16(enabledCapabilities);
    // Only bits 0 to 10 are checked: enabled must be a subset of capabilities, so capabilities
    // 0x0004 with enabled 0x0014 throws for bit 4.
    for (int bit = 0; bit <= 10; ++bit)
        if ((enabledCapabilities >> bit & 1) && !(capabilities >> bit & 1))
            throw PacketError(QStringLiteral("If a capability is enabled, it has to exist: %1").arg(bit));
}

int SysCapLldpTlv::compareValue(const LldpTlv& other) const
{
    const auto& o = static_cast<const SysCapLldpTlv&>(other);
    if (int c = compareValues(capabilities, o.capabilities))
        return c;
    return compareValues(enabledCapabilities, o.enabledCapabilities);
}

// The 8 fixed bytes are the address length, address subtype, interface numbering subtype, 4-byte
// interface number and OID length.
MgmtAddrLldpTlv::MgmtAddrLldpTlv(uint8_t addrSubtype, const QByteArray& addr, uint8_t numberingSubtype,
                                 uint32_t number, const QByteArray& objectId)
    : LldpTlv(8, uint16_t(addr.size() + objectId.size() + 8)), addressSubtype(addrSubtype), address(addr),
      interfaceNumberingSubtype(numberingSubtype), interfaceNumber(number), oid(objectId)
{
}

void MgmtAddrLldpTlv::handleValue(PacketStream& stream, int length)
{
    if (length < 8)
        throw PacketError(QStringLiteral("Length (%1) wrong in MgmtAddrLldpTlv").arg(length));
    // The one-byte length fields cannot announce more.
    if (stream.getType() != PacketStream::Decoder && (address.size() > 254 || oid.size() > 255))
        throw PacketError(QStringLiteral("Invalid size of mgmtAddr (%1) in MgmtAddrLldpTlv").arg(address.size()));
    // When writing, the length is the address plus its subtype byte; when decoding, handleUInt8
    // replaces it with the received byte.
    uint8_t addressLength = uint8_t(address.size() + 1);
    stream.handleUInt8(addressLength);
    // The length counts the subtype byte: 0 announces a subtype it does not carry.
    if (addressLength == 0)
        throw PacketError(QStringLiteral("Invalid address string length 0 in MgmtAddrLldpTlv"));
    stream.handleUInt8(addressSubtype);
    stream.handleByteArray(addressLength - 1, address);
    // Subtype 1 must carry 4 address bytes and subtype 2 must carry 16; other subtypes take any
    // size.
    if ((addressSubtype == 1 && address.size() != 4) || (addressSubtype == 2 && address.size() != 16))
        throw PacketError(QStringLiteral("Invalid size of mgmtAddr (%1) for protocol %2 in MgmtAddrLldpTlv")
                              .arg(address.size())
                              .arg(addressSubtype == 1 ? QStringLiteral("IPV4") : QStringLiteral("IPV6")));
    stream.handleUInt8(interfaceNumberingSubtype);
    stream.handleUInt32(interfaceNumber);
    // Same pattern for the OID: its size is written when encoding and replaced by the received
    // byte when decoding.
    uint8_t oidLength = uint8_t(oid.size());
    stream.handleUInt8(oidLength);
    stream.handleByteArray(oidLength, oid);
}

int MgmtAddrLldpTlv::compareValue(const LldpTlv& other) const
{
    const auto& o = static_cast<const MgmtAddrLldpTlv&>(other);
    if (int c = compareValues(addressSubtype, o.addressSubtype))
        return c;
    if (int c = compareValues(address, o.address))
        return c;
    if (int c = compareValues(interfaceNumberingSubtype, o.interfaceNumberingSubtype))
        return c;
    if (int c = compareValues(interfaceNumber, o.interfaceNumber))
        return c;
    return compareValues(oid, o.oid);
}

// ---------------------------------------------------------------------------------------------

OrgSpecLldpTlv::OrgSpecLldpTlv(uint32_t tlvOui, uint8_t tlvSubtype, const QByteArray& information)
    : LldpTlv(127, uint16_t(information.size() + 4)), oui(tlvOui), subtype(tlvSubtype), info(information)
{
}

// info stays empty and the length comes from informationLength, for a subclass that produces the
// information through its own handleOrgValue.
OrgSpecLldpTlv::OrgSpecLldpTlv(uint32_t tlvOui, uint8_t tlvSubtype, int informationLength)
    : LldpTlv(127, uint16_t(informationLength + 4)), oui(tlvOui), subtype(tlvSubtype)
{
}

void OrgSpecLldpTlv::handleValue(PacketStream& stream, int length)
{
    // Four bytes go to OUI and subtype, so at least one information byte is required: length 5
    // leaves 1 byte for handleOrgValue.
    if (length <= 4)
        throw PacketError(QStringLiteral("Not enough bytes in OrgSpecLldpTlv. Length (%1) <= 4").arg(length));
    if (length > maxLength)
        throw PacketError(QStringLiteral("Too many bytes in OrgSpecLldpTlv. length (%1) > %2").arg(length).arg(maxLength));
    stream.handleUInt24(oui);
    stream.handleUInt8(subtype);
    handleOrgValue(stream, length - 4);
}

void OrgSpecLldpTlv::handleOrgValue(PacketStream& stream, int length) { stream.handleByteArray(length, info); }

int OrgSpecLldpTlv::compareValue(const LldpTlv& other) const
{
    // A TLV without an organisational view counts as equal.
    const OrgSpecLldpTlv* o = other.org();
    if (!o)
        return 0;
    if (int c = compareValues(oui, o->oui))
        return c;
    if (int c = compareValues(subtype, o->subtype))
        return c;
    // Same key, different classes (location formats of one length): any fixed order will do.
    if (typeid(*this) != typeid(*o)) {
        const int c = std::strcmp(typeid(*this).name(), typeid(*o).name());
        return c < 0 ? -1 : 1;
    }
    // Same class, OUI and subtype: the per-class comparison decides.
    return compareOrgValue(*o);
}

// The generic class orders by its raw information bytes.
int OrgSpecLldpTlv::compareOrgValue(const OrgSpecLldpTlv& other) const { return compareValues(info, other.info); }

} // namespace kiv
