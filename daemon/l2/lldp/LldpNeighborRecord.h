#pragma once

// The neighbour and location records of an LLDP peer, filled from its last LLDPDU for the
// Neighbor and Location services.
#include "l2/lldp/LldpPacket.h"

#include "kiv_internal_records.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace kiv {

// On a zeroed record. False (logged) when memory ran out: the caller drops the report, and the
// record's free pass releases what was filled.
bool fillLldpNeighbor(kiv_psb_nghbr_t& record, const QString& netifName, const LldpPacket& packet, uint64_t protocolId);
bool fillLldpLocation(kiv_psb_loc_t& record, const QString& netifName, const LldpPacket& packet, uint64_t protocolId);
// Whether the LLDPDU carries a location the Location service takes: one civic or one ELIN.
bool lldpHasLocation(const LldpPacket& packet);
// 4 octets with AF_INET or 16 with AF_INET6 into a zeroed address; false with a log line.
bool fillNetAddr(const QByteArray& octets, int family, kiv_netaddr_t& out);
// The record's capability bits from LLDP's.
uint64_t lldpCapabilitiesToRecord(uint16_t bits);

} // namespace kiv
