#pragma once

// Conversions between the values of the C API and the daemon and the leaf values of the model.
#include "runtime/KivInfraExport.h"
#include "kiv_records.h"
#include "yang/ZephlaneBase.h"
#include "yang/ZephlanePerformanceMonitoring.h"

#include <QDateTime>
#include <QHostAddress>
#include <QString>

#include <sys/socket.h>

namespace kiv {
namespace yangutils {

using YangIpAddress = kiv::Union<QString, QString>;

// 17 (UDP) is "rtp"; every other protocol "tcp".
KIV_INFRA_EXPORT pm::FlowStatsType kivIpProtocolToYangFlowStatsType(kiv_ip_protocol protocol);
// 6 and 17 only; any other number is logged and answers false, leaving out untouched.
KIV_INFRA_EXPORT bool kivIpProtocolToYangIpProtocol(kiv_ip_protocol protocol, zb::IpProtocol& out);
// As above; a number other than 6 and 17 is logged and gives "tcp".
KIV_INFRA_EXPORT zb::IpProtocol kivIpProtocolToYangIpProtocol(const kiv_ip_protocol& protocol);
KIV_INFRA_EXPORT bool yangIpProtocolToKivIpProtocol(zb::IpProtocol protocol, kiv_ip_protocol& out);
KIV_INFRA_EXPORT bool yangFlowStatsTypeToKivIpProtocol(const pm::FlowStatsType& type, kiv_ip_protocol& out);

// Milliseconds since 1970-01-01 UTC as "yyyy-MM-ddThh:mm:ssZ" (the milliseconds are dropped).
KIV_INFRA_EXPORT QString kivTimestampToYangDateTime(const quint64& milliseconds);
// The date-time's own fields in the same form; callers pass UTC date-times.
KIV_INFRA_EXPORT QString qDateTimeToYangDateTime(const QDateTime& dateTime);

// The usual text of an IPv4 or IPv6 address (IPv6 compressed, with "%scope" where it has one) in
// the first alternative; any other address gives the empty union.
KIV_INFRA_EXPORT YangIpAddress netaddrToYangIpAddress(const QHostAddress& address);
KIV_INFRA_EXPORT YangIpAddress netaddrToYangIpAddress(const sockaddr_storage& address);
KIV_INFRA_EXPORT quint16 netaddrToYangIpPort(const sockaddr_storage& address);
// The address of a text that passes the IPv4 or else the IPv6 address check; the null address
// for anything else.
KIV_INFRA_EXPORT QHostAddress yangIpAddressToQHostAddress(const YangIpAddress& address);
KIV_INFRA_EXPORT sockaddr_storage yangIpAddressToNetaddr(const YangIpAddress& address, quint16 port);

} // namespace yangutils
} // namespace kiv
