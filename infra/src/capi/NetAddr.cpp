/*
 * Converts addresses between text, Qt host addresses and the socket address structures, and orders
 * them for the C API. kiv_netaddr_cmp gives one order over possibly null records: null first, then
 * family, port and address; kiv_netaddr_eq and NetAddr's equality rest on it. InAddr and In6Addr
 * keep their bytes in network order and go through QHostAddress to parse and print. NetAddr starts
 * from a zeroed sockaddr_storage and fills in only the fields of one family, so all other bytes
 * stay zero.
 */
#include "capi/NetAddr.h"

#include <arpa/inet.h>

#include <cstring>

extern "C" int kiv_netaddr_cmp(const struct sockaddr_storage* a, const struct sockaddr_storage* b)
{
    // The same pointer, both null included, is equal before anything is read.
    if (a == b)
        return 0;
    // A null record sorts before any address.
    if (!a)
        return -1;
    if (!b)
        return 1;
    if (a->ss_family != b->ss_family)
        return a->ss_family < b->ss_family ? -1 : 1;
    if (a->ss_family == AF_INET) {
        auto* a4 = reinterpret_cast<const sockaddr_in*>(a);
        auto* b4 = reinterpret_cast<const sockaddr_in*>(b);
        // The raw word of a port depends on host byte order: on a little-endian host port 256
        // (bytes 01 00) reads as 1 and port 1 reads as 256, so 256 sorts first.
        if (a4->sin_port != b4->sin_port)
            return a4->sin_port < b4->sin_port ? -1 : 1;
        if (a4->sin_addr.s_addr == b4->sin_addr.s_addr)
            return 0;
        return a4->sin_addr.s_addr < b4->sin_addr.s_addr ? -1 : 1;
    }
    if (a->ss_family == AF_INET6) {
        auto* a6 = reinterpret_cast<const sockaddr_in6*>(a);
        auto* b6 = reinterpret_cast<const sockaddr_in6*>(b);
        if (a6->sin6_port != b6->sin6_port)
            return a6->sin6_port < b6->sin6_port ? -1 : 1;
        // memcmp goes byte by byte, so IPv6 addresses do sort numerically. Its result is any
        // negative or positive value, not only -1 or 1, so callers must test the sign.
        return std::memcmp(&a6->sin6_addr, &b6->sin6_addr, 16);
    }
    // Families other than these two, such as the 0 of a default NetAddr, compare equal once the
    // families match, whatever the other bytes hold.
    return 0;
}

extern "C" bool kiv_netaddr_eq(const struct sockaddr_storage* a, const struct sockaddr_storage* b)
{
    return kiv_netaddr_cmp(a, b) == 0;
}

namespace kiv {

// QHostAddress gives the address in host order and htonl turns it into network order. Text that is
// not IPv4, such as an IPv6 address or a bad string, leaves _addr at 0.
InAddr::InAddr(const QString& text)
{
    QHostAddress host;
    if (host.setAddress(text) && host.protocol() == QAbstractSocket::IPv4Protocol)
        _addr = htonl(host.toIPv4Address());
}

InAddr::InAddr(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
    : InAddr(QStringLiteral("%1.%2.%3.%4").arg(a).arg(b).arg(c).arg(d))
{
}

QString InAddr::toString() const
{
    // ntohl turns the value back into the host order that QHostAddress's integer constructor
    // expects.
    return QHostAddress(ntohl(_addr)).toString();
}

In6Addr::In6Addr()
{
    std::memset(_addr, 0, sizeof _addr);
}

// Reads exactly 16 bytes, so the caller must supply that many.
In6Addr::In6Addr(const unsigned char* bytes)
{
    std::memcpy(_addr, bytes, sizeof _addr);
}

In6Addr::In6Addr(const QString& text)
{
    // IPv4 text comes out as the IPv4-mapped IPv6 form.
    Q_IPV6ADDR v6 = QHostAddress(text).toIPv6Address();
    std::memcpy(_addr, v6.c, sizeof _addr);
}

In6Addr::In6Addr(const in6_addr& addr)
{
    std::memcpy(_addr, &addr, sizeof _addr);
}

In6Addr::operator in6_addr() const
{
    in6_addr a;
    std::memcpy(&a, _addr, sizeof _addr);
    return a;
}

QString In6Addr::toString() const
{
    return QHostAddress(_addr).toString();
}

NetAddr::NetAddr()
{
    // Family 0 makes getPort return 0 and toString return a null string until another constructor
    // fills the record.
    std::memset(&_ss, 0, sizeof _ss);
}

// Delegating to the default constructor first leaves the padding and the unused tail of the
// storage zeroed.
NetAddr::NetAddr(uint16_t port, const InAddr& addr) : NetAddr()
{
    auto* s = reinterpret_cast<sockaddr_in*>(&_ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    s->sin_addr = addr;
}

NetAddr::NetAddr(uint16_t port, const In6Addr& addr) : NetAddr()
{
    auto* s = reinterpret_cast<sockaddr_in6*>(&_ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    s->sin6_addr = addr;
}

NetAddr::NetAddr(uint16_t port, const QHostAddress& addr) : NetAddr()
{
    fromQHostAddress(port, addr);
}

NetAddr::NetAddr(uint16_t port, const QString& text) : NetAddr()
{
    fromQHostAddress(port, QHostAddress(text));
}

// Copied as given, with no check of the family.
NetAddr::NetAddr(const sockaddr_storage& storage) : _ss(storage) {}

NetAddr& NetAddr::operator=(const sockaddr_storage& storage)
{
    _ss = storage;
    return *this;
}

void NetAddr::fromQHostAddress(uint16_t port, const QHostAddress& addr)
{
    // QHostAddress hands out host order, so htonl produces the network order that InAddr expects.
    // A null address or one of any other protocol zeroes the record to family 0.
    if (addr.protocol() == QAbstractSocket::IPv4Protocol)
        *this = NetAddr(port, InAddr(htonl(addr.toIPv4Address())));
    else if (addr.protocol() == QAbstractSocket::IPv6Protocol)
        *this = NetAddr(port, In6Addr(addr.toIPv6Address().c));
    else
        std::memset(&_ss, 0, sizeof _ss);
}

uint16_t NetAddr::getPort() const
{
    if (_ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&_ss)->sin_port);
    if (_ss.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&_ss)->sin6_port);
    return 0;
}

// The port is not part of the text.
QString NetAddr::toString() const
{
    if (_ss.ss_family == AF_INET)
        return InAddr(reinterpret_cast<const sockaddr_in*>(&_ss)->sin_addr).toString();
    if (_ss.ss_family == AF_INET6)
        return In6Addr(reinterpret_cast<const sockaddr_in6*>(&_ss)->sin6_addr).toString();
    return QString();
}

} // namespace kiv
