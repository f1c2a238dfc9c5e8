#pragma once

#include "l2/odp/OdpAddressTlvs.h"
#include "l2/odp/OdpPacket.h"

#include "kiv_internal_records.h"

#include <QString>

#include <cstdint>

namespace kiv {

// The records an ODP neighbour's packet gives the Neighbor and Location services. False, with
// a log line, when memory runs out: the caller drops the report (the record's free pass
// releases what was filled).
bool fillOdpNeighbor(kiv_psb_nghbr_t& record, const QString& netifName, const OdpPacket& packet, uint64_t protocolId);
bool fillOdpLocation(kiv_psb_loc_t& record, const QString& netifName, const OdpPacket& packet, uint64_t protocolId);
bool toNetAddr(const OdpAddressEntry& entry, kiv_netaddr_t& address);
// ODP capability bits into the system's.
uint64_t translateOdpCapabilities(uint32_t odpBits);

} // namespace kiv
