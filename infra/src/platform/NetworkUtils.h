#pragma once

#include "runtime/KivInfraExport.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QString>

namespace kiv {

// The any-address for binding.
KIV_INFRA_EXPORT QHostAddress getAnyAddress();
// ::1 when an interface carries it, else 127.0.0.1.
KIV_INFRA_EXPORT QHostAddress getLocalAddress();
// The first interface, in the system's order, with an address equal to `address`; invalid if none.
KIV_INFRA_EXPORT QNetworkInterface getIfFromIp(const QHostAddress& address);
// The first address of the interface with the given protocol; null if none.
KIV_INFRA_EXPORT QHostAddress getFirstIpAddr(const QNetworkInterface& interface,
                                             QAbstractSocket::NetworkLayerProtocol protocol);
KIV_INFRA_EXPORT bool hasIpAddr(const QNetworkInterface& interface);
KIV_INFRA_EXPORT bool hasIPv6();
// The host's fully qualified name as seen through the interface; null for loopback, an interface
// that is not running, or when no name can be found.
KIV_INFRA_EXPORT QString getHostFqdnFromInterface(const QNetworkInterface& interface);

} // namespace kiv
