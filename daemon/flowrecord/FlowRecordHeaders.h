#pragma once

#include "flowrecord/ByteReader.h"

#include <QByteArray>

#include <cstdint>

namespace kiv {

namespace NFv9 {

// The NetFlow v9 message header (RFC 3954). The message size is ours, never on the wire.
class Header {
public:
    static constexpr uint16_t templateSetId = 0;
    static constexpr int size = 20;

    // Version 9, uptime and export time now, sequence number 1, source id 0.
    Header();

    int decodeMsgHeader(ByteReader& reader);
    void encodeMsgHeader(ByteWriter& writer) const;
    // Counts a set added to the message; 5 (logged) when the message would grow too large.
    int addSet(uint16_t setLength);

    uint16_t version = 9;
    uint16_t count = 0;
    uint32_t uptime = 0;
    uint32_t exportTime = 0;
    uint32_t sequenceNumber = 1;
    uint32_t sourceId = 0;
    uint16_t messageSize = size;

private:
    template <class Io, class Self>
    static bool layout(Io& io, Self& h)
    {
        return io.number(h.version) && io.number(h.count) && io.number(h.uptime) && io.number(h.exportTime)
            && io.number(h.sequenceNumber) && io.number(h.sourceId);
    }
};

} // namespace NFv9

namespace IPFIX {

// The IPFIX message header (RFC 7011). The set count is ours, never on the wire.
class Header {
public:
    static constexpr uint16_t templateSetId = 2;
    static constexpr int size = 16;

    // Version 10, export time now, sequence number 1.
    explicit Header(uint32_t observationDomainId);

    void encodeMsgHeader(ByteWriter& writer) const;
    int addSet(uint16_t setLength);

    uint16_t version = 10;
    uint16_t length = size;
    uint32_t exportTime = 0;
    uint32_t sequenceNumber = 1;
    uint32_t observationDomainId;
    uint16_t setCount = 0;
};

} // namespace IPFIX

} // namespace kiv
