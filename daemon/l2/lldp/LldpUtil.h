#pragma once

#include <QByteArray>
#include <QNetworkInterface>
#include <QString>

#include <cstdint>

namespace kiv {

// The Management Address form of an interface's first IPv4 (family 1 and 4 octets) or IPv6
// (family 2 and 16 octets) address; empty when it has none.
QByteArray lldpManagementAddressIpv4(const QNetworkInterface& interface);
QByteArray lldpManagementAddressIpv6(const QNetworkInterface& interface);
// Six octet pairs separated by colons or hyphens, or eight separated by hyphens; any case.
bool isMacAddressText(const QString& text);
bool isIpv6AddressText(const QString& text);
// Exactly four dot-separated parts that parse as an IPv4 address.
bool isIpv4Text(const QString& text);
QByteArray interfaceMacBytes(const QNetworkInterface& interface);
// [LLDP] key as an unsigned 32-bit value; def while no configuration exists.
uint32_t lldpSettingUInt32(const QString& key, uint32_t def);
// Shortens text in place to at most max UTF-8 bytes, never inside a character; true when it
// was shortened. A max of 0 leaves it.
bool truncateUtf8(QString& text, int max);

} // namespace kiv
