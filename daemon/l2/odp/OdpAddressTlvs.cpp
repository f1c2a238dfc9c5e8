/*
 * Turns host addresses into ODP address entries and moves them to and from the wire, alone or as a
 * list. An OdpAddressEntry holds a protocol type, protocol bytes and address bytes; the
 * constructor fills them from a QHostAddress, and isIpv4 and isIpv6 recognise an entry by the type
 * and protocol pair. One handle method per class serves the encoder, the sizer and the decoder
 * alike. BaseAddressTlv owns its entries through unique_ptr, skips duplicates, keeps IPv4 entries
 * first, and refuses a decoded count its value cannot hold before allocating anything.
 */
#include "l2/odp/OdpAddressTlvs.h"

#include "log/Logger.h"

namespace kiv {

const QByteArray& OdpAddressEntry::nlpidIpv4()
{
    // A function-local static is built once, on first call, and handed out by reference to the
    // constructor and to isIpv4 and isIpv6.
    static const QByteArray bytes = QByteArray::fromHex("CC");
    return bytes;
}

const QByteArray& OdpAddressEntry::snapIpv4()
{
    static const QByteArray bytes = QByteArray::fromHex("AAAA030000000800");
    return bytes;
}

const QByteArray& OdpAddressEntry::snapIpv6()
{
    static const QByteArray bytes = QByteArray::fromHex("AAAA0300000086DD");
    return bytes;
}

OdpAddressEntry::OdpAddressEntry(const QHostAddress& host)
{
    if (host.protocol() == QAbstractSocket::IPv4Protocol) {
        protoType = 1;
        protocol = nlpidIpv4();
        const quint32 v4 = host.toIPv4Address();
        // Shifts of 24, 16, 8 and 0 put the most significant byte first; for example 0x0A000001
        // becomes the bytes 0A 00 00 01.
        for (int shift = 24; shift >= 0; shift -= 8)
            address.append(char(v4 >> shift));
    } else if (host.protocol() == QAbstractSocket::IPv6Protocol) {
        protoType = 2;
        protocol = snapIpv6();
        const Q_IPV6ADDR v6 = host.toIPv6Address();
        // Q_IPV6ADDR already holds the 16 bytes in network order, so they are copied as they are.
        address = QByteArray(reinterpret_cast<const char*>(v6.c), 16);
    } else {
        log_error(QStringLiteral("Unknown address type: %1").arg(int(host.protocol())));
        // Protocol and address stay empty; isValid then reports false, and addLocalTlvs in
        // OdpIfController deletes such an entry instead of adding it.
        protoType = 0;
    }
}

bool OdpAddressEntry::isIpv4() const
{
    // Two encodings count as IPv4 when read, while the constructor only ever produces the NLPID
    // form.
    return (protoType == 1 && protocol == nlpidIpv4()) || (protoType == 2 && protocol == snapIpv4());
}

bool OdpAddressEntry::isIpv6() const { return protoType == 2 && protocol == snapIpv6(); }

int OdpAddressEntry::compare(const OdpAddressEntry& other) const
{
    // Entries are ordered by type, then protocol bytes, then address bytes; 0 means all three
    // match, which addAddress takes as a duplicate.
    if (int c = compareValues(protoType, other.protoType))
        return c;
    if (int c = compareValues(protocol, other.protocol))
        return c;
    return compareValues(address, other.address);
}

void OdpAddressEntry::handle(PacketStream& stream)
{
    // The length fields are one and two bytes wide: longer values are cut to what they announce.
    if (stream.getType() != PacketStream::Decoder) {
        protocol.truncate(0xff);
        address.truncate(0xffff);
    }
    stream.handleUInt8(protoType);
    // One variable serves both directions: an encoder writes its initial value, and a decoder
    // overwrites it with the length read, which then sets how many bytes handleByteArray takes.
    uint8_t protocolLength = uint8_t(protocol.size());
    stream.handleUInt8(protocolLength);
    stream.handleByteArray(protocolLength, protocol);
    uint16_t addressLength = uint16_t(address.size());
    stream.handleUInt16(addressLength);
    stream.handleByteArray(addressLength, address);
}

BaseAddressTlv::BaseAddressTlv(const BaseAddressTlv& other) : OdpTlv(other)
{
    // Each entry is cloned, so the copy owns entries of its own rather than sharing them.
    for (const auto& entry : other.addresses)
        addresses.push_back(std::make_unique<OdpAddressEntry>(*entry));
}

void BaseAddressTlv::addAddress(OdpAddressEntry* entry)
{
    // Ownership is taken at once, so the entry is freed on every early return, the duplicate case
    // included.
    std::unique_ptr<OdpAddressEntry> owned(entry);
    if (!owned)
        return;
    for (const auto& present : addresses)
        if (present->compare(*owned) == 0)
            return;
    // Each IPv4 entry goes before all earlier ones: adding IPv4 A, IPv6 B and then IPv4 C gives C,
    // A, B.
    if (owned->isIpv4())
        addresses.insert(addresses.begin(), std::move(owned));
    else
        addresses.push_back(std::move(owned));
}

void BaseAddressTlv::handle(PacketStream& stream, int length)
{
    // On encode the count is the list size; on decode handleUInt32 replaces it with the count
    // read.
    uint32_t count = uint32_t(addresses.size());
    stream.handleUInt32(count);
    if (stream.getType() != PacketStream::Decoder) {
        for (auto& entry : addresses)
            entry->handle(stream);
        return;
    }
    // Every entry takes at least four bytes: a count the value cannot hold is refused before
    // anything is allocated for it.
    const int64_t room = std::min<int64_t>(length - 4, stream.getRemainingBytes());
    if (int64_t(count) * 4 > room)
        throw PacketError(QStringLiteral("ODP address list of %1 entries in %2 bytes").arg(count).arg(room));
    // The old entries are dropped only after the count has passed the check.
    addresses.clear();
    for (uint32_t i = 0; i < count; ++i) {
        auto entry = std::make_unique<OdpAddressEntry>();
        entry->handle(stream);
        addresses.push_back(std::move(entry));
    }
}

int BaseAddressTlv::compare(const OdpTlv& other) const
{
    if (int c = compareValues(getType(), other.getType()))
        return c;
    // compare reaches this cast only when the types are equal, so the other TLV is read as an
    // address list too.
    const auto& o = static_cast<const BaseAddressTlv&>(other);
    // A shorter list orders first whatever it holds. Entries are then compared position by
    // position, so the same addresses in another order do not compare equal.
    if (int c = compareValues(addresses.size(), o.addresses.size()))
        return c;
    for (size_t i = 0; i < addresses.size(); ++i)
        if (int c = addresses[i]->compare(*o.addresses[i]))
            return c;
    return 0;
}

void BaseAddressTlv::print(QTextStream& out) const
{
    out << "    " << label() << " [\n";
    for (const auto& e : addresses)
        out << "      Address {\n        protoType=" << int(e->protoType) << "\n        protocol=0x"
            << QString::fromLatin1(e->protocol.toHex()) << "\n        address=0x"
            << QString::fromLatin1(e->address.toHex()) << "\n      }\n";
    out << "    ]\n";
}

} // namespace kiv
