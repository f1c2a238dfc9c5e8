#pragma once

// The path-trace packet: its 12-byte header, the request types, the initiator address block
// and the metric-id requests. Free functions over byte arrays and readers; no state.
#include "flowrecord/ByteReader.h"

#include <QByteArray>
#include <QString>

#include <sys/socket.h>

#include <cstdint>

namespace kiv {

class Logger;

enum PathTracePacketType : uint8_t {
    PT_VM_REQUEST = 0,
    PT_SYSTEM_REQUEST = 4,
    PT_APPLICATION_HEALTH_REQUEST = 6,
    PT_ADMIN_REQUEST = 7,
    PT_RESPONSE = 8,
    PT_PROXY_REQUEST = 12,
};

constexpr int pathTraceHeaderSize = 12;
// Senders reserve this much; a responder never sends more.
constexpr int pathTraceMaxPacket = 760;

// The path trace's logger, "server.services.hopscan".
Logger& hsLogger();

// A request's length counts the bytes after the header, a response's the whole packet.
void encodePacketHeader(uint8_t type, uint32_t sessionId, uint8_t requestNumber, uint16_t length, QByteArray& array);
// lengthCountsHeader: a responder reading a request (expectedSize is the packet's size, which
// must be length + 12); clear: an initiator reading a response (expectedSize, the VORP payload
// length, must equal length).
bool decodePacketHeader(int expectedSize, bool lengthCountsHeader, uint8_t& type, uint32_t& sessionId,
                        uint8_t& requestNumber, ByteReader& reader);

uint8_t requestTypeForProfile(int profileType);

// 0, or -1 (logged, nothing written) for a family other than IPv4 and IPv6.
int encodeAddressBlock(const sockaddr_storage& initiator, uint16_t inactivityTimeout, QByteArray& array);
// The address comes back with port 0.
bool decodeAddressBlock(sockaddr_storage& initiator, uint16_t& inactivityTimeout, ByteReader& reader);

// "<SD><sids>s1s9s10</sids></SD>" and the like; empty for a profile without one.
void buildMetricIdRequest(int profileType, QString& text);
void encodeMetricIdRequest(int profileType, QByteArray& array);
// The id list of the rest of the packet (empty when it names none); false when a group holds
// no id list.
bool decodeMetricIdRequest(ByteReader& reader, QString& ids);

} // namespace kiv
