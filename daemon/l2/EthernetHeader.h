#pragma once

#include "packet/PacketStream.h"

#include <QTextStream>

#include <cstdint>

namespace kiv {

// The link-layer header of a discovery frame: 802.3 addresses, one optional 802.1Q tag, the
// length or ethertype, and the LLC and SNAP headers when the field is a length.
class EthernetHeader {
public:
    // Up to here the field is a length (not 0x0600 as in 802.3: tagged frames stay lengths).
    static constexpr uint16_t maxLength = 1522;
    static constexpr uint16_t vlanTpid = 0x8100;
    static constexpr int size = 14;

    uint64_t destination = 0;
    uint64_t source = 0;
    bool hasVlanTag = false;
    uint16_t vlanTag = 0;
    uint16_t lengthOrType = 0;
    uint16_t llcSaps = 0;
    uint8_t llcControl = 0;
    uint32_t snapOui = 0;
    uint16_t snapProtocolId = 0;

    void reset() { *this = EthernetHeader(); }
    void handle(PacketStream& stream);
    bool hasLlc() const { return lengthOrType <= maxLength; }
    bool isSnap() const { return hasLlc() && llcSaps == 0xAAAA && llcControl == 3; }
    int payloadLength() const { return isSnap() ? lengthOrType - 8 : lengthOrType - 3; }
};

QTextStream& operator<<(QTextStream& out, const EthernetHeader& header);

} // namespace kiv
