/*
 * Small lookups over the system's interface list through QNetworkInterface, plus a host-name
 * search that tries the configured host name first and then reverse DNS of an interface's routable
 * addresses. Each call re-reads the interface list; the only things kept between calls are two
 * parsed subnets.
 */
#include "platform/NetworkUtils.h"

#include <QPair>

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiv {

QHostAddress getAnyAddress()
{
    return QHostAddress(QHostAddress::Any);
}

QHostAddress getLocalAddress()
{
    QHostAddress v6(QHostAddress::LocalHostIPv6);
    // ::1 is chosen only when some interface lists it as an address; otherwise the IPv4 loopback
    // is returned.
    if (getIfFromIp(v6).isValid())
        return v6;
    return QHostAddress(QHostAddress::LocalHost);
}

QNetworkInterface getIfFromIp(const QHostAddress& address)
{
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            if (entry.ip().isEqual(address))
                return interface;
        }
    }
    // A default-constructed interface reports isValid() false, which is what getLocalAddress
    // tests.
    return QNetworkInterface();
}

QHostAddress getFirstIpAddr(const QNetworkInterface& interface, QAbstractSocket::NetworkLayerProtocol protocol)
{
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
        if (entry.ip().protocol() == protocol)
            return entry.ip();
    }
    return QHostAddress();
}

bool hasIpAddr(const QNetworkInterface& interface)
{
    return !getFirstIpAddr(interface, QAbstractSocket::IPv4Protocol).isNull()
           || !getFirstIpAddr(interface, QAbstractSocket::IPv6Protocol).isNull();
}

bool hasIPv6()
{
    // Any IPv6 address counts, including ::1 and link-local ones, so a host whose only IPv6
    // address is loopback still returns true.
    for (const QHostAddress& address : QNetworkInterface::allAddresses()) {
        if (address.protocol() == QAbstractSocket::IPv6Protocol)
            return true;
    }
    return false;
}

QString getHostFqdnFromInterface(const QNetworkInterface& interface)
{
    const auto flags = interface.flags();
    if (flags.testFlag(QNetworkInterface::IsLoopBack) || !flags.testFlag(QNetworkInterface::IsRunning))
        return QString();

    char host[256] = {};
    // One byte less than the zeroed buffer is passed, so the text stays terminated even when the
    // name fills it. A name containing a dot is taken as already qualified, whichever interface
    // was asked about.
    if (::gethostname(host, sizeof host - 1) == 0) {
        QString name = QString::fromLocal8Bit(host);
        if (name.contains(QLatin1Char('.')))
            return name;
    }

    // Parsed once per process on first use. Addresses inside these ranges are skipped, as are
    // entries that are neither IPv4 nor IPv6.
    static const QPair<QHostAddress, int> linkLocal4 = QHostAddress::parseSubnet(QStringLiteral("169.254.0.0/16"));
    static const QPair<QHostAddress, int> linkLocal6 = QHostAddress::parseSubnet(QStringLiteral("fe80::/10"));
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
        QHostAddress ip = entry.ip();
        if (ip.protocol() == QAbstractSocket::IPv4Protocol) {
            if (ip.isInSubnet(linkLocal4))
                continue;
        } else if (ip.protocol() == QAbstractSocket::IPv6Protocol) {
            if (ip.isInSubnet(linkLocal6))
                continue;
        } else {
            continue;
        }
        sockaddr_storage storage = {};
        socklen_t length = 0;
        if (ip.protocol() == QAbstractSocket::IPv4Protocol) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
            sin->sin_family = AF_INET;
            // toIPv4Address gives host byte order, while sockaddr_in expects network order.
            sin->sin_addr.s_addr = htonl(ip.toIPv4Address());
            length = sizeof(sockaddr_in);
        } else {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
            sin6->sin6_family = AF_INET6;
            Q_IPV6ADDR bytes = ip.toIPv6Address();
            memcpy(&sin6->sin6_addr, bytes.c, sizeof bytes.c);
            length = sizeof(sockaddr_in6);
        }
        char name[NI_MAXHOST] = {};
        // NI_NAMEREQD makes the call fail when no name exists instead of returning the numeric
        // address, so the loop moves on; the first name found is returned.
        if (::getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, name, sizeof name, nullptr, 0, NI_NAMEREQD) == 0)
            return QString::fromLocal8Bit(name);
    }
    return QString();
}

} // namespace kiv
