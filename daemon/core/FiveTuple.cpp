/*
 * Implements the 5-tuple's address helpers, validity checks, text form and conversions to and from
 * YANG flow descriptors. The address helpers read a sockaddr_storage by its family and handle only
 * AF_INET and AF_INET6. Validity refuses mixed families, unusable or reserved addresses, and
 * multicast for TCP. Comparison is lexicographic over source, destination and protocol.
 */
#include "core/FiveTuple.h"

#include "log/Logger.h"
#include "yang/YangUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kiv {

namespace {

sockaddr_storage zeroAddress()
{
    sockaddr_storage address;
    std::memset(&address, 0, sizeof address);
    return address;
}

// Only family, port and address bytes are copied into a zeroed record, so IPv6 flow info and scope
// id are dropped. An address of another family keeps only its family and the two bytes read as a
// port.
sockaddr_storage normalizedAddress(const sockaddr_storage& from)
{
    sockaddr_storage to = zeroAddress();
    to.ss_family = from.ss_family;
    // The port sits at the same place for both families.
    reinterpret_cast<sockaddr_in&>(to).sin_port = reinterpret_cast<const sockaddr_in&>(from).sin_port;
    if (from.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(to).sin_addr = reinterpret_cast<const sockaddr_in&>(from).sin_addr;
    else if (from.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(to).sin6_addr = reinterpret_cast<const sockaddr_in6&>(from).sin6_addr;
    return to;
}

QHostAddress hostAddress(const sockaddr_storage& address)
{
    // QHostAddress takes the IPv4 value in host order, hence ntohl. An unknown family gives a null
    // QHostAddress.
    if (address.ss_family == AF_INET)
        return QHostAddress(ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr));
    if (address.ss_family == AF_INET6)
        return QHostAddress(reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr);
    return QHostAddress();
}

quint16 port(const sockaddr_storage& address)
{
    // Reads sin_port for IPv6 as well. For example, a stored network-order 0x1388 gives 5000.
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

uint32_t ipv4(const sockaddr_storage& address)
{
    return ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
}

const unsigned char* ipv6(const sockaddr_storage& address)
{
    return reinterpret_cast<const sockaddr_in6&>(address).sin6_addr.s6_addr;
}

// 0.0.0.0/8 and fe80::/64 (the link-local prefix proper, not all of fe80::/10).
bool isUnusable(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return (ipv4(address) >> 24) == 0;
    if (address.ss_family == AF_INET6) {
        static const unsigned char prefix[8] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};
        return std::memcmp(ipv6(address), prefix, 8) == 0;
    }
    return false;
}

bool isReserved(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET && (ipv4(address) >> 28) == 0xF;
}

bool isMulticast(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return (ipv4(address) >> 28) == 0xE;
    if (address.ss_family == AF_INET6)
        return ipv6(address)[0] == 0xff;
    return false;
}

} // namespace

QString ipProtocolName(kiv_ip_protocol protocol)
{
    switch (protocol) {
    case KIV_IP_PROTOCOL_TCP:
        return QStringLiteral("tcp");
    case KIV_IP_PROTOCOL_UDP:
        return QStringLiteral("udp");
    default:
        return QString();
    }
}

FiveTuple::FiveTuple()
    : _source(zeroAddress())
    , _destination(zeroAddress())
    , _protocol(kiv_ip_protocol(0))
{
}

FiveTuple::FiveTuple(const sockaddr_storage& source, const sockaddr_storage& destination, kiv_ip_protocol protocol)
    : _source(source)
    , _destination(destination)
    , _protocol(protocol)
{
}

FiveTuple::FiveTuple(const NetAddr& source, const NetAddr& destination, kiv_ip_protocol protocol)
    : FiveTuple(source.storage(), destination.storage(), protocol)
{
}

FiveTuple FiveTuple::normalized(const FiveTuple& other)
{
    return FiveTuple(normalizedAddress(other._source), normalizedAddress(other._destination), other._protocol);
}

QHostAddress FiveTuple::getSourceAddress() const
{
    return hostAddress(_source);
}

QHostAddress FiveTuple::getDestinationAddress() const
{
    return hostAddress(_destination);
}

quint16 FiveTuple::getSourcePort() const
{
    return port(_source);
}

quint16 FiveTuple::getDestinationPort() const
{
    return port(_destination);
}

bool FiveTuple::isIpv4() const
{
    // Both ends must be IPv4, so a mixed pair gives false.
    return _source.ss_family == AF_INET && _destination.ss_family == AF_INET;
}

bool FiveTuple::hasMulticastAddress() const
{
    return isMulticast(_source) || isMulticast(_destination);
}

bool FiveTuple::isValid() const
{
    // The address text is built first so that both refusal messages can show it.
    const QString addresses = QStringLiteral("local=") + getSourceAddress().toString() + QStringLiteral(" remote=")
                              + getDestinationAddress().toString();
    // A pair mixing IPv4 and IPv6 is refused before any range check.
    if (_source.ss_family != _destination.ss_family) {
        log_error(QStringLiteral("Flow addresses are incompatible: ") + addresses);
        return false;
    }
    const bool unusable = isUnusable(_source) || isUnusable(_destination);
    const bool reserved = isReserved(_source) || isReserved(_destination);
    bool valid = false;
    if (_protocol == KIV_IP_PROTOCOL_TCP)
        valid = !unusable && !reserved && !hasMulticastAddress();
    else if (_protocol == KIV_IP_PROTOCOL_UDP)
        valid = !unusable && !reserved;
    if (!valid)
        log_error(QStringLiteral("Flow addresses are invalid: ") + addresses);
    return valid;
}

bool FiveTuple::isValidForAcquisition(const kiv_flow_attr_t& attributes) const
{
    if (!isValid())
        return false;
    const int type = attributes.vm_type;
    // TCP_RAW pairs only with TCP, and both RTP types pair only with UDP. Any other type is
    // refused, with the protocol and type numbers logged.
    if ((type == KIV_FLOW_TCP_RAW && _protocol == KIV_IP_PROTOCOL_TCP)
        || ((type == KIV_FLOW_RTP_COOKED || type == KIV_FLOW_RTP_RAW) && _protocol == KIV_IP_PROTOCOL_UDP))
        return true;
    log_error(QStringLiteral("Flow protocol %1 is not compatible with VM type %2").arg(int(_protocol)).arg(type));
    return false;
}

bool FiveTuple::toYangFlowDescriptor(zb::FlowDescriptorGrouping& descriptor) const
{
    // The ports are written before the addresses, so a failed address or protocol conversion
    // returns false with the ports already set.
    descriptor.setSourcePort(getSourcePort());
    descriptor.setDestinationPort(getDestinationPort());
    if (!descriptor.setSourceIp(yangutils::netaddrToYangIpAddress(_source))
        || !descriptor.setDestinationIp(yangutils::netaddrToYangIpAddress(_destination)))
        return false;
    zb::IpProtocol protocol;
    return yangutils::kivIpProtocolToYangIpProtocol(_protocol, protocol) && descriptor.setIpProtocol(protocol);
}

int yangFlowDescriptorToTuple(const zb::FlowDescriptorGrouping& descriptor, sockaddr_storage& source,
                              sockaddr_storage& destination, kiv_ip_protocol& protocol)
{
    source = yangutils::yangIpAddressToNetaddr(descriptor.getSourceIp(), descriptor.getSourcePort());
    destination = yangutils::yangIpAddressToNetaddr(descriptor.getDestinationIp(), descriptor.getDestinationPort());
    protocol = descriptor.getIpProtocol() == zb::IpProtocol::Tcp ? KIV_IP_PROTOCOL_TCP : KIV_IP_PROTOCOL_UDP;
    return 0;
}

QString FiveTuple::toString() const
{
    return ipProtocolName(_protocol).toUpper() + QLatin1Char(' ') + getSourceAddress().toString() + QLatin1Char(':')
           + QString::number(getSourcePort()) + QStringLiteral(" - ") + getDestinationAddress().toString()
           + QLatin1Char(':') + QString::number(getDestinationPort());
}

int FiveTuple::compare(const FiveTuple& other) const
{
    // The first differing part decides the order: source address, then destination, then protocol.
    if (int c = kiv_netaddr_cmp(&_source, &other._source))
        return c;
    if (int c = kiv_netaddr_cmp(&_destination, &other._destination))
        return c;
    if (_protocol != other._protocol)
        return _protocol < other._protocol ? -1 : 1;
    return 0;
}

} // namespace kiv
