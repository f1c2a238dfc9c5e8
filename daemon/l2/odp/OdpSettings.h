#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace kiv {

// ODP has no assigned numbers of its own: its group MAC address and SNAP OUI are settings
// ([ODP] group_address, snap_oui) whose defaults are locally administered values.
constexpr uint16_t odpSnapProtocolId = 0x2000;
extern const char* const odpDefaultGroupAddress; // "03:4b:49:56:00:01"
extern const char* const odpDefaultSnapOui;      // "0a4b49"

// Six bytes. A configured value that is not a locally administered multicast address is
// logged and the default used.
QByteArray odpGroupAddress();
// A configured value that is not three bytes with the local bit set is logged and the default used.
uint32_t odpSnapOui();

// The parsers behind them: false for anything but a valid locally administered value.
bool parseOdpGroupAddress(const QString& text, QByteArray& address);
bool parseOdpSnapOui(const QString& text, uint32_t& oui);

} // namespace kiv
