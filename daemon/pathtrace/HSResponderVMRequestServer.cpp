/*
 * Answers video-monitoring requests. decodeRequest keeps the flow's addresses, protocol, period
 * and NetFlow template. serviceRequest creates, or creates again once gone, a media session, a
 * flow and a monitor through the client dispatcher. collect turns each monitor report into metric
 * values, using MetricTable to index the report's IP and TCP values by mask bit and to append rows
 * of the protocol's table. encodeResponse writes a hop-information block and those values on the
 * template, and finishingActions counts the outcome and empties the list.
 */
#include "pathtrace/HSResponderVMRequestServer.h"

#include "pathtrace/HopscanStatistics.h"
#include "pathtrace/MetricTables.h"
#include "pathtrace/PathTracePacket.h"
#include "pathtrace/VmRequest.h"

#include "monitoring/Monitor.h"

#include "core/CallDispatcher.h"
#include "core/FiveTuple.h"
#include "core/Flow.h"
#include "core/HandleManager.h"
#include "core/MediaSession.h"

#include "kiv/FunctionIds.h"
#include "kiv/SessionInterface.h"
#include "log/InputLog.h"
#include "log/Logger.h"
#include "xdr/XdrRecord.h"

#include <netinet/in.h>

#include <limits>

namespace kiv {

namespace {

// Mask bits of the parts this server reads.
enum IpBit : uint64_t {
    // Only these bits are read, and a value counts only when the report's mask has its bit.
    IpDscpIn = 0x1,
    IpTtlIn = 0x8,
    IpOctetsIn = 0x40,
    IpOctetsOut = 0x80,
    IpBitRateIn = 0x100,
    IpBitRateOut = 0x200,
    IpPacketsIn = 0x400,
    IpPacketsOut = 0x800,
};
enum TcpBit : uint64_t {
    TcpDataOctetsIn = 0x1,
    TcpDataOctetsOut = 0x8,
    TcpRttSmoothed = 0x100,
    TcpLostEvents = 0x200000,
};
enum RtpBit : uint64_t {
    RtpPackets = 0x8,
    RtpExpected = 0x10,
    RtpOctets = 0x20,
    RtpBitRate = 0x40,
    RtpLost = 0x100,
    RtpFractionLost = 0x200,
    RtpLostEvents = 0x800,
    RtpJitter = 0x2000,
};

// NetFlow v9 field types of the video-monitoring tables.
enum Field : int {
    // Field types appended by collect; any type missing from the chosen table is skipped by
    // MetricTable::append.
    FieldIpByteCount = 1,
    FieldIpPacketCount = 2,
    FieldFlowCounter = 3,
    FieldProtocol = 4,
    FieldSourcePort = 7,
    FieldSourceAddress = 8,
    FieldDestinationPort = 11,
    FieldDestinationAddress = 12,
    FieldFlowDirection = 61,
    FieldDropReason = 89,
    FieldTtl = 192,
    FieldDscp = 195,
    FieldIpDropCount = 37000,
    FieldIpByteRate = 37003,
    FieldMediaByteCount = 37004,
    FieldMediaByteRate = 37006,
    FieldMediaPacketCount = 37007,
    FieldMediaStop = 37011,
    FieldLossOfConfidence = 37012,
    FieldSamplingStart = 37013,
    FieldRtpExpected = 37014,
    FieldTcpRoundTrip = 37016,
    FieldLostEvents = 37017,
    FieldRtpLost = 37019,
    FieldRtpLossPercent = 37021,
    FieldRtpJitter = 37023,
};

// Kilobits per second as bytes per second, rounded.
uint64_t byteRate(uint64_t kbps)
{
    // Since 1000 is 125 × 8, the result is kbps × 125; for example, 8 kbps gives 1000 bytes/s.
    // Above this bound, kbps × 1000 + 4 would overflow, so max/8 is returned instead.
    constexpr uint64_t most = (std::numeric_limits<uint64_t>::max() - 4) / 1000;
    return kbps > most ? std::numeric_limits<uint64_t>::max() / 8 : (kbps * 1000 + 4) / 8;
}

// Only TCP and RTP flow statistics carry an IP part; any other stats type yields null, which
// callers treat as no IP values.
const kiv_vm_stats_ip* ipPart(const kiv_vm_statistics& stats)
{
    if (stats.stats_type == KIV_VM_STATS_TYPE_FLOW_TCP)
        return stats.u.flow_tcp.ip;
    if (stats.stats_type == KIV_VM_STATS_TYPE_FLOW_RTP)
        return stats.u.flow_rtp.ip;
    return nullptr;
}

const kiv_vm_stats_tcp* tcpPart(const kiv_vm_statistics& stats)
{
    return stats.stats_type == KIV_VM_STATS_TYPE_FLOW_TCP ? stats.u.flow_tcp.tcp : nullptr;
}

bool hasRtpPart(const kiv_vm_statistics& stats)
{
    if (stats.stats_type != KIV_VM_STATS_TYPE_FLOW_RTP)
        return false;
    // True once any stream has an RTP block; streams without one are passed over.
    for (size_t i = 0; i < stats.u.flow_rtp.num_ssrcs; ++i)
        if (stats.u.flow_rtp.ssrcs[i].rtp)
            return true;
    return false;
}

// Statistics that hold nothing at all: no confidence, no interval and no part with a value.
bool isEmpty(const kiv_vm_statistics& stats, int protocol)
{
    // Empty needs loss of confidence set and both interval times zero. Even then, a nonzero IP
    // mask makes the stats non-empty, as does a nonzero TCP mask for TCP or any RTP block for UDP.
    // Other protocols count as empty once these first checks pass.
    if (!stats.loss_of_confidence || stats.interval_start != 0 || stats.interval_end != 0)
        return false;
    const kiv_vm_stats_ip* ip = ipPart(stats);
    if (ip && ip->mask != 0)
        return false;
    if (protocol == KIV_IP_PROTOCOL_TCP) {
        const kiv_vm_stats_tcp* tcp = tcpPart(stats);
        return !tcp || tcp->mask == 0;
    }
    if (protocol == KIV_IP_PROTOCOL_UDP)
        return !hasRtpPart(stats);
    return true;
}

uint32_t ipv4Number(const sockaddr_storage& address)
{
    // Any address that is not IPv4 gives 0.
    return address.ss_family == AF_INET ? ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) : 0;
}

uint16_t portNumber(const sockaddr_storage& address)
{
    // Reads the port through the IPv4 layout; sockaddr_in6 keeps its port at the same offset.
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// A running mean over the values counted so far, rounded to the nearest integer.
struct RunningMean {
    uint64_t mean = 0;
    uint64_t count = 0;
    void add(uint64_t value)
    {
        ++count;
        // Works from the previous rounded mean. Adding 1 and then 2 gives (0 + 1 + 0) / 1 = 1,
        // then (1 × 1 + 2 + 1) / 2 = 2.
        mean = ((count - 1) * mean + value + count / 2) / count;
    }
};

} // namespace

MetricTable::MetricTable(CollectedValues& metrics, int protocol, const kiv_vm_statistics& stats)
    : _metrics(metrics)
{
    // Cleared first, so each report replaces the previous report's values instead of adding to
    // them.
    _metrics.clear();
    if (protocol != KIV_IP_PROTOCOL_TCP && protocol != KIV_IP_PROTOCOL_UDP) {
        KIV_LOG(hsLogger(), Logger::error, QStringLiteral("MetricTable: unsupported protocol"));
        return;
    }
    // UDP flows use the RTP profile table.
    _table = metricTableForProfile(protocol == KIV_IP_PROTOCOL_UDP ? KIV_HS_PROFILE_VM_RTP : KIV_HS_PROFILE_VM_TCP);
    if (const kiv_vm_stats_ip* ip = ipPart(stats)) {
        const std::pair<uint64_t, uint64_t> values[] = {
            {IpOctetsIn, ip->octets_in},
            {IpOctetsOut, ip->octets_out},
            {IpPacketsIn, ip->pkt_count_in},
            {IpPacketsOut, ip->pkt_count_out},
            {IpBitRateIn, byteRate(ip->bit_rate_kbps_in)},
            {IpBitRateOut, byteRate(ip->bit_rate_kbps_out)},
            {IpDscpIn, ip->dscp_in},
            {IpTtlIn, ip->ttl_in},
        };
        // Keyed by mask bit; a bit absent from the mask leaves no entry, so ip() returns 0 for it.
        for (const auto& v : values)
            if (ip->mask & v.first)
                _ip.emplace(v);
    }
    const kiv_vm_stats_tcp* tcp = tcpPart(stats);
    // TCP values are taken only for a TCP flow, even when the stats carry a TCP part.
    if (protocol == KIV_IP_PROTOCOL_TCP && tcp) {
        const std::pair<uint64_t, uint64_t> values[] = {
            {TcpDataOctetsIn, tcp->data_octets_in},
            {TcpDataOctetsOut, tcp->data_octets_out},
            {TcpRttSmoothed, tcp->rtt_smoothed_ms},
            {TcpLostEvents, tcp->rcvr_lost_event_count},
        };
        for (const auto& v : values)
            if (tcp->mask & v.first)
                _tcp.emplace(v);
    }
}

uint64_t MetricTable::find(const std::map<uint64_t, uint64_t>& table, uint64_t bit)
{
    auto it = table.find(bit);
    // A missing entry reads as 0, just like a reported zero.
    return it == table.end() ? 0 : it->second;
}

void MetricTable::append(int fieldType, uint64_t value)
{
    // When the table has no row for the type, the value is dropped.
    if (const MetricDescriptor* row = findMetricRowByNFv9Type(_table, fieldType))
        _metrics.emplace_back(row, value);
}

HSResponderVMRequestServer::HSResponderVMRequestServer(int payloadType, const RequestServerContext& context,
                                                       ClientSessionInfo& client, CallDispatcher& clientDispatcher)
    : HSResponderRequestServer(payloadType, context)
    , _client(client)
    , _clientDispatcher(clientDispatcher)
{
}

HSResponderVMRequestServer::~HSResponderVMRequestServer()
{
    // When the service's client is being cleared its session table may be gone already, and
    // the session with it.
    if (_sessionHandle == 0)
        return;
    HandleManager<MediaSession>* sessions = HandleManager<MediaSession>::find(_client);
    // Destroys the session only while the client's session table exists and still holds the
    // handle.
    if (sessions && sessions->get(_sessionHandle))
        MediaSession::destroy(_client, _sessionHandle);
}

bool HSResponderVMRequestServer::decodeRequest(ByteReader& reader)
{
    FiveTuple flow;
    uint32_t interval = 0;
    // _template is filled by the decoder directly. The other fields are kept only on success, and
    // _decoded feeds the count in finishingActions.
    _decoded = decodeVmRequest(reader, flow, interval, _template);
    if (_decoded) {
        _source = flow.getSource();
        _destination = flow.getDestination();
        _protocol = flow.getProtocol();
        // The interval becomes the monitor's period in serviceRequest.
        _period = interval;
    }
    return _decoded;
}

void HSResponderVMRequestServer::serviceRequest()
{
    // Each step skips what an earlier request made, so a failure is tried again next time.
    if (_sessionHandle == 0) {
        const kiv_session_attr_t attributes{};
        Handle handle = 0;
        if (const int r = MediaSession::create(_client, attributes, handle); r < 0) {
            KIV_LOG_INPUT(_logger, Logger::warn,
                          QStringLiteral("HSResponderVMRequestServer::serviceRequest: failed to create new session (")
                              + QString::fromUtf8(kiv_get_strerror(r)) + QLatin1Char(')'));
            return;
        }
        _sessionHandle = handle;
    }

    // The flow is created again whenever the client's flow table no longer holds its handle.
    if (!HandleManager<Flow>::of(_client).get(_flowHandle)) {
        _flowHandle = 0;
        // The local side is the source when the VORP end is local, else the destination, matching
        // how the session chose its local address.
        const sockaddr_storage& local = _context.local ? _source : _destination;
        const sockaddr_storage& remote = _context.local ? _destination : _source;
        const kiv_flow_attr_t attributes{};
        const SessionInterface::FlowCreateParams params(_sessionHandle, local, remote, kiv_ip_protocol(_protocol),
                                                        attributes, false);
        uint64_t handle = 0;
        if (const int r = _clientDispatcher.call(_client, fid::SessionFlowCreate, params, handle); r < 0) {
            KIV_LOG_INPUT(_logger, Logger::error,
                          QStringLiteral("HSResponderVMRequestServer::serviceRequest: failed to create new flow (")
                              + QString::fromUtf8(kiv_get_strerror(r)) + QLatin1Char(')'));
            return;
        }
        _flowHandle = handle;
    }

    HandleManager<Monitor>& monitors = HandleManager<Monitor>::of(_client);
    // An existing monitor keeps its connection, so its reports keep arriving.
    if (monitors.get(_monitorHandle))
        return;
    _monitorHandle = 0;
    // The monitor watches the flow with the period taken from the request.
    const kiv_vm_creation_tuple_t tuple{_flowHandle, 0, _period};
    uint64_t handle = 0;
    if (const int r = _clientDispatcher.call(_client, fid::MonitoringCreateMonitor, tuple, handle); r < 0) {
        KIV_LOG_INPUT(_logger, Logger::error,
                      QStringLiteral("HSResponderVMRequestServer::serviceRequest: failed to create new monitor (")
                          + QString::fromUtf8(kiv_get_strerror(r)) + QLatin1Char(')'));
        return;
    }
    _monitorHandle = handle;
    // Reports reach onReportReady only through this connection, made once for each new monitor.
    if (Monitor* monitor = monitors.get(handle))
        connect(monitor, &Monitor::reportReady, this, &HSResponderVMRequestServer::onReportReady);
}

void HSResponderVMRequestServer::onReportReady(const Monitor& monitor, const kiv_vm_report_info_t& info)
{
    XdrRecord<kiv_vm_statistics> stats;
    // The stats are fetched from the client's monitor table, using the signalling monitor's handle
    // and the report's sequence number.
    Monitor* own = HandleManager<Monitor>::of(_client).get(monitor.getHandle());
    if (!own || own->getStats(info.seq_number, stats.value) < 0) {
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("HSResponderVMRequestServer::onReportReady: failed to retrieve monitor stats"));
        return;
    }
    // An empty report is ignored, so the values of an earlier report stay for the next answer.
    if (isEmpty(stats.value, _protocol)) {
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("HSResponderVMRequestServer::onReportReady: the retrieved monitor stats is empty"));
        return;
    }
    collect(stats.value);
}

void HSResponderVMRequestServer::collect(const kiv_vm_statistics& stats)
{
    // Building the table clears _metrics, so what follows describes only this report.
    MetricTable table(_metrics, _protocol, stats);
    table.append(FieldSourceAddress, ipv4Number(_source));
    table.append(FieldDestinationAddress, ipv4Number(_destination));
    table.append(FieldSourcePort, portNumber(_source));
    table.append(FieldDestinationPort, portNumber(_destination));
    table.append(FieldProtocol, uint64_t(_protocol));
    // Fixed values: one flow, no drop reason and no IP drops.
    table.append(FieldFlowCounter, 1);
    table.append(FieldLossOfConfidence, stats.loss_of_confidence ? 1 : 0);
    table.append(FieldDropReason, 0);
    table.append(FieldIpDropCount, 0);
    // Whole seconds in the high half: the field's first four bytes carry them big-endian.
    table.append(FieldSamplingStart, uint64_t(uint32_t(stats.interval_start / 1000)) << 32);

    const bool tcp = _protocol == KIV_IP_PROTOCOL_TCP;
    // The receiving end reports inbound counters, the received DSCP and TTL, and direction 1. The
    // sending end reports 0 for DSCP and TTL, and direction 2.
    if (_context.local) {
        // The flow's sender sees it leave.
        const uint64_t octets = table.ip(IpOctetsOut), packets = table.ip(IpPacketsOut), rate = table.ip(IpBitRateOut);
        table.append(FieldIpByteCount, octets);
        table.append(FieldIpPacketCount, packets);
        table.append(FieldIpByteRate, rate);
        table.append(FieldDscp, 0);
        table.append(FieldTtl, 0);
        table.append(FieldFlowDirection, 2);
        // Media stop is 1 only when the byte count, packet count and rate are all 0.
        table.append(FieldMediaStop, octets || packets || rate ? 0 : 1);
        if (tcp) {
            table.append(FieldMediaByteCount, table.tcp(TcpDataOctetsOut));
            // Only the sending end reports the smoothed RTT, and only the receiving end reports
            // TCP lost events; each sends 0 for the other.
            table.append(FieldTcpRoundTrip, table.tcp(TcpRttSmoothed));
            table.append(FieldLostEvents, 0);
        }
    } else {
        const uint64_t octets = table.ip(IpOctetsIn), packets = table.ip(IpPacketsIn), rate = table.ip(IpBitRateIn);
        table.append(FieldIpByteCount, octets);
        table.append(FieldIpPacketCount, packets);
        table.append(FieldIpByteRate, rate);
        table.append(FieldDscp, table.ip(IpDscpIn));
        table.append(FieldTtl, table.ip(IpTtlIn));
        table.append(FieldFlowDirection, 1);
        table.append(FieldMediaStop, octets || packets || rate ? 0 : 1);
        if (tcp) {
            table.append(FieldMediaByteCount, table.tcp(TcpDataOctetsIn));
            table.append(FieldTcpRoundTrip, 0);
            table.append(FieldLostEvents, table.tcp(TcpLostEvents));
        }
    }
    if (_protocol == KIV_IP_PROTOCOL_UDP)
        collectRtp(table, stats.stats_type == KIV_VM_STATS_TYPE_FLOW_RTP ? stats.u.flow_rtp : kiv_vm_stats_flow_rtp{});
}

void HSResponderVMRequestServer::collectRtp(MetricTable& table, const kiv_vm_stats_flow_rtp& rtp)
{
    // Only streams going in this end's direction are counted.
    const int direction = _context.local ? KIV_FLOW_DIRECTION_OUTBOUND : KIV_FLOW_DIRECTION_INBOUND;
    uint64_t bitRate = 0, octets = 0, packets = 0, lost = 0, expected = 0, lostEvents = 0;
    // Each mean counts the streams that reported its field.
    RunningMean jitter, fractionLost;
    for (size_t i = 0; i < rtp.num_ssrcs; ++i) {
        const kiv_vm_stats_rtp_ssrc& ssrc = rtp.ssrcs[i];
        if (int(ssrc.direction) != direction || !ssrc.rtp)
            continue;
        const kiv_vm_stats_rtp& r = *ssrc.rtp;
        // Each field takes values only from streams whose mask has its bit, and the counts are
        // summed across streams.
        if (r.mask & RtpBitRate)
            bitRate += r.bit_rate_kbps;
        if (r.mask & RtpOctets)
            octets += r.octets_count;
        if (r.mask & RtpPackets)
            packets += r.pkt_count;
        if (r.mask & RtpLost)
            lost += r.lost_pkt_count;
        if (r.mask & RtpExpected)
            expected += r.pkt_expected_count;
        if (r.mask & RtpLostEvents)
            lostEvents += r.lost_event_count;
        if (r.mask & RtpJitter)
            jitter.add(r.jitter_us);
        // A stream's fraction lost is averaged, not summed. A mean of 64 later becomes 64 × 10000
        // / 256 = 2500 hundredths, that is 25%.
        if (r.mask & RtpFractionLost)
            fractionLost.add(r.fraction_lost);
    }
    // The summed kbps is converted once; for example, 64 + 32 kbps becomes 96 × 125 = 12000
    // bytes/s.
    table.append(FieldMediaByteRate, byteRate(bitRate));
    table.append(FieldMediaByteCount, octets);
    table.append(FieldMediaPacketCount, packets);
    table.append(FieldRtpJitter, jitter.mean);
    table.append(FieldRtpLost, lost);
    table.append(FieldRtpExpected, expected);
    table.append(FieldLostEvents, lostEvents);
    // The fraction lost is in 256ths; the field carries hundredths of a percent.
    table.append(FieldRtpLossPercent, (fractionLost.mean % 256) * 10000 / 256);
}

bool HSResponderVMRequestServer::encodeResponse(QByteArray& packet)
{
    // The hop block comes first, with the address and interface name from the context the session
    // built.
    encodeHopInfoBlock(_context.address, _context.interfaceName, _context.local, RB_HOP_INFORMATION, packet);
    // The result is kept for the count in finishingActions; _metrics is empty when no report has
    // arrived since the last answer.
    _encoded = kiv_hs_encode_response_vm_content(_protocol, _template, _metrics, packet);
    return _encoded;
}

void HSResponderVMRequestServer::finishingActions()
{
    // Counts as answered only when the request decoded and the response encoded, whether or not a
    // report had arrived.
    if (_context.statistics)
        _context.statistics->increment(_decoded && _encoded ? HopscanStatistics::VideoMonitoringAnswered
                                                            : HopscanStatistics::VideoMonitoringFailed);
    // A request without a report since the last answer gets no statistics.
    _metrics.clear();
}

} // namespace kiv
