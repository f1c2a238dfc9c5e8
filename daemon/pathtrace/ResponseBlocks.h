#pragma once

// The blocks of a path-trace response: hop information, metric blocks, video-monitoring
// statistics as NetFlow v9, the tunneled hop and the proxy acknowledgement.
#include "pathtrace/MetricTables.h"

#include "flowrecord/ByteReader.h"
#include "flowrecord/FlowRecord.h"

#include <QByteArray>
#include <QString>
#include <QVariantList>

#include <sys/socket.h>

#include <utility>
#include <vector>

namespace kiv {

enum ResponseBlockType : uint8_t {
    RB_VIDEO_MONITORING = 0,
    RB_SYSTEM = 4,
    RB_APPLICATION_HEALTH = 6,
    RB_HOP_INFORMATION = 9,
    RB_PROXY_ACK = 12,
    RB_TUNNELED_HOP = 13,
    RB_HOP_INFORMATION_INITIATOR = 14,
    RB_TRACE_ROUTE = 15,
};

// What a responder collected: each value under the table row it was collected for (by identity),
// as a host-order number (an IPv4 address as its 32-bit number, a timestamp as NTP seconds in
// the high and the fraction in the low 32 bits; the sampling start in Unix seconds, high 32).
using CollectedValues = std::vector<std::pair<const MetricDescriptor*, uint64_t>>;

// blockType 9, or 14 with the initiator flag; local selects which interface text is the name.
void encodeHopInfoBlock(const sockaddr_storage& reachability, const QString& interfaceName, bool local,
                        uint8_t blockType, QByteArray& array);
// requestType 4 (system) or 6 (application health); false (logged) for an id list of more than
// 255 items or a value that no block carries.
bool encodeMetricBlock(uint8_t requestType, const QString& ids, const CollectedValues& values, QByteArray& array);
// protocol 17 selects the RTP table, anything else the TCP one.
bool kiv_hs_encode_response_vm_content(int protocol, const NFv9::TemplateRecord& templateRecord,
                                       const CollectedValues& values, QByteArray& array);
// The proxy acknowledgement: flag 1 when the proxy session runs, 26 when it could not start.
void encodeProxyAckBlock(bool serviced, QByteArray& array);
void encodeTunneledHopBlock(uint8_t hopNumber, uint8_t hopTtl, const QString& hostName, QByteArray& array);

// Reads one block: its elements are appended to report, its values to the list. The next block
// starts right behind this one's content, however much of it was read.
bool decodeResponseBlock(int profileType, const NFv9::TemplateRecord& templateRecord, ByteReader& reader,
                         uint8_t& blockType, QString& report, QVariantList& values);
bool decodeMetricBlock(QString& report, QVariantList& values, const MetricDescriptor* table, ByteReader& reader);
bool decodeVmBlock(const MetricDescriptor* table, const NFv9::TemplateRecord& templateRecord, int contentLength,
                   int protocol, ByteReader& reader, QString& report, QVariantList& values);
bool decodeTunneledHopBlock(ByteReader& reader, QVariantList& values);

// The text with every character XML 1.0 forbids replaced by U+FFFD.
QString xmlSafeText(QString text);

} // namespace kiv
