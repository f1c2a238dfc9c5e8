/*
 * Converts the C API's protocol numbers, millisecond timestamps and socket addresses into the
 * model's enums, date-time strings and address unions, and back. The protocol conversions are
 * switches that answer false for values they don't list; only the C-to-model direction logs. The
 * address conversions pass through QHostAddress in both directions, and the model-to-address side
 * checks the text against the IPv4 and IPv6 restrictions before parsing it.
 */
#include "yang/YangUtils.h"

#include "log/Logger.h"
#include "capi/NetAddr.h"
#include "yang/IetfInetTypes.h"

#include <QNetworkInterface>

#include <netinet/in.h>

namespace kiv {
namespace yangutils {

namespace {
// T and Z are quoted literals; given a UTC time, this produces the model's date-time text.
const QString dateTimeFormat = QStringLiteral("yyyy-MM-dd'T'hh:mm:ss'Z'");

void logInvalidProtocol(kiv_ip_protocol protocol)
{
    log_error(QStringLiteral("Invalid IP protocol: %1").arg(qint64(protocol)));
}
} // namespace

pm::FlowStatsType kivIpProtocolToYangFlowStatsType(kiv_ip_protocol protocol)
{
    // Anything not UDP, including an unknown number, becomes Tcp without logging.
    return protocol == KIV_IP_PROTOCOL_UDP ? pm::FlowStatsType::Rtp : pm::FlowStatsType::Tcp;
}

bool kivIpProtocolToYangIpProtocol(kiv_ip_protocol protocol, zb::IpProtocol& out)
{
    switch (protocol) {
    case KIV_IP_PROTOCOL_TCP:
        out = zb::IpProtocol::Tcp;
        return true;
    case KIV_IP_PROTOCOL_UDP:
        out = zb::IpProtocol::Udp;
        return true;
    }
    // Reached by any value the switch does not list; out keeps whatever it held before.
    logInvalidProtocol(protocol);
    return false;
}

zb::IpProtocol kivIpProtocolToYangIpProtocol(const kiv_ip_protocol& protocol)
{
    // The Tcp preset is what the caller gets when the bool overload refuses the protocol.
    zb::IpProtocol out = zb::IpProtocol::Tcp;
    kivIpProtocolToYangIpProtocol(protocol, out);
    return out;
}

bool yangIpProtocolToKivIpProtocol(zb::IpProtocol protocol, kiv_ip_protocol& out)
{
    switch (protocol) {
    case zb::IpProtocol::Tcp:
        out = KIV_IP_PROTOCOL_TCP;
        return true;
    case zb::IpProtocol::Udp:
        out = KIV_IP_PROTOCOL_UDP;
        return true;
    }
    // An enum value the switch does not list, for example one cast from an integer, returns false
    // without logging and leaves out untouched.
    return false;
}

bool yangFlowStatsTypeToKivIpProtocol(const pm::FlowStatsType& type, kiv_ip_protocol& out)
{
    switch (type) {
    case pm::FlowStatsType::Tcp:
        out = KIV_IP_PROTOCOL_TCP;
        return true;
    case pm::FlowStatsType::Rtp:
        out = KIV_IP_PROTOCOL_UDP;
        return true;
    }
    return false;
}

QString kivTimestampToYangDateTime(const quint64& milliseconds)
{
    // Integer division truncates; for example 1999 ms becomes 1 s.
    const qint64 seconds = qint64(milliseconds / 1000);
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(dateTimeFormat);
}

QString qDateTimeToYangDateTime(const QDateTime& dateTime)
{
    return dateTime.toString(dateTimeFormat);
}

YangIpAddress netaddrToYangIpAddress(const QHostAddress& address)
{
    const auto protocol = address.protocol();
    // Non-IP addresses, including the null address, give the empty union.
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol)
        return YangIpAddress();
    return YangIpAddress(address.toString());
}

YangIpAddress netaddrToYangIpAddress(const sockaddr_storage& address)
{
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
        return YangIpAddress();
    QHostAddress host(reinterpret_cast<const sockaddr*>(&address));
    if (address.ss_family == AF_INET6) {
        // The scope is the interface's name where the host knows it, else its number.
        const quint32 scope = reinterpret_cast<const sockaddr_in6*>(&address)->sin6_scope_id;
        // A scope of 0 means none, so no suffix is added; scope 3 with no known interface name
        // gives "%3".
        if (scope != 0) {
            const QString name = QNetworkInterface::interfaceNameFromIndex(int(scope));
            host.setScopeId(name.isEmpty() ? QString::number(scope) : name);
        }
    }
    return netaddrToYangIpAddress(host);
}

quint16 netaddrToYangIpPort(const sockaddr_storage& address)
{
    return NetAddr(address).getPort();
}

QHostAddress yangIpAddressToQHostAddress(const YangIpAddress& address)
{
    // Only the first alternative is accepted; the second alternative or an empty union gives the
    // null address.
    const QString* text = address.index() == 0 ? address.getPtr<QString>() : nullptr;
    // The text check comes first, so QHostAddress never parses a string that the model's patterns
    // reject.
    if (!text || !(inet::Ipv4AddressPr::check(*text) || inet::Ipv6AddressPr::check(*text)))
        return QHostAddress();
    return QHostAddress(*text);
}

sockaddr_storage yangIpAddressToNetaddr(const YangIpAddress& address, quint16 port)
{
    // An address that fails the check reaches NetAddr as the null QHostAddress, together with the
    // port.
    return NetAddr(port, yangIpAddressToQHostAddress(address)).storage();
}

} // namespace yangutils
} // namespace kiv
