#pragma once

#include "runtime/KivInfraExport.h"

#include <QHostAddress>
#include <QString>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// Ordering of network addresses as the C API defines it: family first, then port, then address.
// Ports and IPv4 addresses compare as the raw stored 16/32-bit words, so the order is stable but
// not numeric.
extern "C" {
KIV_INFRA_EXPORT int kiv_netaddr_cmp(const struct sockaddr_storage* a, const struct sockaddr_storage* b);
KIV_INFRA_EXPORT bool kiv_netaddr_eq(const struct sockaddr_storage* a, const struct sockaddr_storage* b);
}

namespace kiv {

// The same address with port 0 (addresses as path trace carries them: hosts, not sockets).
inline sockaddr_storage withoutPort(sockaddr_storage address)
{
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in&>(address).sin_port = 0;
    else if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = 0;
    return address;
}

// An IPv4 address held in network byte order (the bytes of in_addr).
class KIV_INFRA_EXPORT InAddr {
public:
    InAddr() = default;
    explicit InAddr(uint32_t networkOrder) : _addr(networkOrder) {}
    explicit InAddr(const QString& text);
    InAddr(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
    InAddr(const in_addr& addr) : _addr(addr.s_addr) {}

    InAddr& operator=(const in_addr& addr)
    {
        _addr = addr.s_addr;
        return *this;
    }
    operator in_addr() const
    {
        in_addr a;
        a.s_addr = _addr;
        return a;
    }
    uint32_t value() const { return _addr; }
    QString toString() const;

private:
    uint32_t _addr = 0;
};

// An IPv6 address, 16 bytes in network order (the bytes of in6_addr).
class KIV_INFRA_EXPORT In6Addr {
public:
    In6Addr();
    explicit In6Addr(const unsigned char* bytes);
    explicit In6Addr(const QString& text);
    In6Addr(const in6_addr& addr);

    operator in6_addr() const;
    const unsigned char* bytes() const { return _addr; }
    QString toString() const;

private:
    unsigned char _addr[16];
};

// An IPv4 or IPv6 address with a port, stored as the socket address structure itself so that it
// converts to and from the C API's address record without work.
class KIV_INFRA_EXPORT NetAddr {
public:
    NetAddr();
    NetAddr(uint16_t port, const InAddr& addr);
    NetAddr(uint16_t port, const In6Addr& addr);
    NetAddr(uint16_t port, const QHostAddress& addr);
    NetAddr(uint16_t port, const QString& text);
    NetAddr(const sockaddr_storage& storage);
    NetAddr& operator=(const sockaddr_storage& storage);

    bool operator==(const NetAddr& other) const { return kiv_netaddr_eq(&_ss, &other._ss); }
    bool operator!=(const NetAddr& other) const { return !(*this == other); }

    operator sockaddr_storage() const { return _ss; }
    void toCtype(sockaddr_storage& out) const { out = _ss; }
    const sockaddr_storage& storage() const { return _ss; }

    int family() const { return _ss.ss_family; }
    uint16_t getPort() const;
    QString toString() const;

private:
    void fromQHostAddress(uint16_t port, const QHostAddress& addr);

    sockaddr_storage _ss;
};

} // namespace kiv
