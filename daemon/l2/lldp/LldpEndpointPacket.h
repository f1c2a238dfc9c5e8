#pragma once

// What the endpoint advertises by LLDP: the chassis identity and the optional TLVs taken from
// the [Neighbor] and [LLDP] configuration.
#include "l2/lldp/LldpPacket.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <memory>

namespace kiv {

// Adds System Name, the LLDP-MED inventory, the descriptions and the management addresses;
// true when every one was added. False at once without a configuration. Throws PacketError for
// a description the TLV cannot hold.
bool addOptionalTlvs(LldpPacket& packet, const QNetworkInterface& interface);

// [Neighbor] chassis_name read as an address, a MAC address or a name; without one the
// interface's IPv4 address, its IPv6 address, or its name.
std::unique_ptr<ChassisIdLldpTlv> chassisIdFor(const QNetworkInterface& interface);
std::unique_ptr<ChassisIdLldpTlv> chassisIdFromText(const QString& text);
// [Neighbor] key (fallback without one) cut to max UTF-8 bytes with a log line.
QString neighborString(const QString& key, const QString& fallback, int max);
QByteArray addressBytes(const QHostAddress& address);

} // namespace kiv
