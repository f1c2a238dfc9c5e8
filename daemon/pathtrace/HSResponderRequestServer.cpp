/*
 * Builds and runs the request servers of a responder session. create picks the server class by
 * payload type. The system, application-health and administration servers each decode a metric-id
 * string. The first two collect values into _metrics and encode a hop information block plus a
 * metric block. Their finishingActions clear _metrics so the next request on the same server
 * starts empty.
 */
#include "pathtrace/HSResponderRequestServer.h"

#include "pathtrace/HSResponderProxyRequestServer.h"
#include "pathtrace/HSResponderSession.h"
#include "pathtrace/HSResponderVMRequestServer.h"
#include "pathtrace/HopscanStatistics.h"
#include "pathtrace/MetricTables.h"
#include "pathtrace/PathTracePacket.h"
#include "pathtrace/SystemInfo.h"

#include "log/Logger.h"

namespace kiv {

namespace {

const MetricDescriptor* row(int profileType, const char* id)
{
    // Looks up the row by its id in the metric table of the given profile type.
    return findMetricRow(QLatin1String(id), metricTableForProfile(profileType));
}

} // namespace

HSResponderRequestServer::HSResponderRequestServer(int payloadType, const RequestServerContext& context)
    : _payloadType(payloadType)
    , _context(context)
    , _logger(hsLogger())
{
}

HSResponderRequestServer::~HSResponderRequestServer() = default;

std::unique_ptr<HSResponderRequestServer> HSResponderRequestServer::create(int payloadType,
                                                                           HSResponderSession& session,
                                                                           const RequestServerContext& context)
{
    switch (payloadType) {
    case PT_VM_REQUEST:
        // The VM server gets the session's service client and dispatcher; the proxy server gets
        // the session itself.
        return std::make_unique<HSResponderVMRequestServer>(payloadType, context, session.serviceClient(),
                                                            session.clientDispatcher());
    case PT_SYSTEM_REQUEST:
        return std::make_unique<HSResponderSYSRequestServer>(payloadType, context);
    case PT_APPLICATION_HEALTH_REQUEST:
        return std::make_unique<HSResponderAPPRequestServer>(payloadType, context);
    case PT_ADMIN_REQUEST:
        return std::make_unique<HSResponderAdminRequestServer>(payloadType, context);
    case PT_PROXY_REQUEST:
        return std::make_unique<HSResponderProxyRequestServer>(payloadType, context, session);
    default:
        // An unknown type is counted only when statistics exist; the caller gets null either way.
        if (context.statistics)
            context.statistics->increment(HopscanStatistics::UnknownPayloadRequests);
        return nullptr;
    }
}

// System data ---------------------------------------------------------------------------------

bool HSResponderSYSRequestServer::decodeRequest(ByteReader& reader)
{
    // Kept so finishingActions can count whether the request was answered or failed.
    _decoded = decodeMetricIdRequest(reader, _ids);
    return _decoded;
}

void HSResponderSYSRequestServer::serviceRequest()
{
    SystemInfo& info = SystemInfo::instance();
    SystemInfo::Memory memory;
    // Each group is appended only if its reading succeeds, so a failed reading simply leaves its
    // rows out of the response.
    if (info.memory(memory)) {
        _metrics.emplace_back(row(KIV_HS_PROFILE_SYSTEM_MEMORY, "s1"), ntpTimestampValue(memory.timestamp));
        _metrics.emplace_back(row(KIV_HS_PROFILE_SYSTEM_MEMORY, "s11"), memory.load);
    }
    SystemInfo::InterfaceCounters c;
    // Interface counters are read only when the context has a valid interface.
    if (_context.interface.isValid() && info.interfaceCounters(_context.interface, c)) {
        // The flow's sender reports where the flow leaves, every other hop where it enters.
        const int t = KIV_HS_PROFILE_SYSTEM_INTERFACE;
        if (_context.local) {
            _metrics.emplace_back(row(t, "s3"), c.outOctets);
            _metrics.emplace_back(row(t, "s6"), c.outErrors);
            _metrics.emplace_back(row(t, "s7"), c.outDiscards);
            _metrics.emplace_back(row(t, "s12"), c.transmitSpeed);
        } else {
            _metrics.emplace_back(row(t, "s2"), c.inOctets);
            _metrics.emplace_back(row(t, "s4"), c.inErrors);
            _metrics.emplace_back(row(t, "s5"), c.inDiscards);
            _metrics.emplace_back(row(t, "s8"), c.receiveSpeed);
        }
    }
    SystemInfo::Cpu cpu;
    if (info.cpuUtilization(cpu)) {
        _metrics.emplace_back(row(KIV_HS_PROFILE_SYSTEM_CPU, "s9"), uint64_t(uint32_t(cpu.oneMinute)));
        _metrics.emplace_back(row(KIV_HS_PROFILE_SYSTEM_CPU, "s10"), uint64_t(uint32_t(cpu.fiveMinute)));
    }
}

bool HSResponderSYSRequestServer::encodeResponse(QByteArray& packet)
{
    encodeHopInfoBlock(_context.address, _context.interfaceName, _context.local, RB_HOP_INFORMATION, packet);
    _encoded = encodeMetricBlock(RB_SYSTEM, _ids, _metrics, packet);
    return _encoded;
}

void HSResponderSYSRequestServer::finishingActions()
{
    if (_context.statistics)
        _context.statistics->increment(_decoded && _serviced && _encoded ? HopscanStatistics::SystemDataAnswered
                                                                         : HopscanStatistics::SystemDataFailed);
    // Without this, a second request on the same server would append its values after the first
    // request's values.
    _metrics.clear();
}

// Application health --------------------------------------------------------------------------

bool HSResponderAPPRequestServer::decodeRequest(ByteReader& reader)
{
    _decoded = decodeMetricIdRequest(reader, _ids);
    return _decoded;
}

void HSResponderAPPRequestServer::serviceRequest()
{
    // Without statistics nothing is collected or counted, but encodeResponse still runs with no
    // metric values.
    if (!_context.statistics)
        return;
    const HopscanStatistics& s = *_context.statistics;
    // Table order of the application-health rows, each with its statistics entry.
    static const struct {
        const char* id;
        int entry;
    } rows[] = {{"h2", 6},   {"h3", 7},   {"h4", 8},   {"h5", 9},   {"h6", 4},   {"h7", 1},   {"h9", 10},
                {"h10", 11}, {"h11", 12}, {"h12", 13}, {"h13", 14}, {"h14", 15}, {"h15", 16}, {"h16", 17},
                {"h17", 18}, {"h18", 19}, {"h19", 20}, {"h20", 21}, {"h21", 22}};
    // Values are appended in table order, one per row.
    for (const auto& r : rows) {
        uint64_t value = s.read(r.entry);
        // These two entries are converted to NTP timestamps; a stored 0 stays 0 instead of being
        // converted.
        if (r.entry == HopscanStatistics::LastRequestTime || r.entry == HopscanStatistics::LastLocalRouteChange)
            value = value == 0 ? 0 : ntpTimestampValue(value);
        _metrics.emplace_back(row(KIV_HS_PROFILE_APPLICATION_HEALTH, r.id), value);
    }
    // The counters were read before this increment, so the values reported leave out the current
    // request.
    _context.statistics->increment(HopscanStatistics::ApplicationHealthReceived);
}

bool HSResponderAPPRequestServer::encodeResponse(QByteArray& packet)
{
    encodeHopInfoBlock(_context.address, _context.interfaceName, _context.local, RB_HOP_INFORMATION, packet);
    _encoded = encodeMetricBlock(RB_APPLICATION_HEALTH, _ids, _metrics, packet);
    return _encoded;
}

void HSResponderAPPRequestServer::finishingActions()
{
    _metrics.clear();
}

// Administration ------------------------------------------------------------------------------

bool HSResponderAdminRequestServer::decodeRequest(ByteReader& reader)
{
    _decoded = decodeMetricIdRequest(reader, _ids);
    return _decoded;
}

void HSResponderAdminRequestServer::serviceRequest()
{
    // The whole id string is compared. "a3" is also counted as a hop information request.
    if (_ids == QLatin1String("a3")) {
        if (_context.statistics)
            _context.statistics->increment(HopscanStatistics::HopInformationRequests);
        _hopBlockType = RB_HOP_INFORMATION;
    } else if (_ids == QLatin1String("a4")) {
        // Selects the initiator variant of the hop block; "a4" is not counted.
        _hopBlockType = RB_HOP_INFORMATION_INITIATOR;
    } else {
        // A session tear ("a2") or anything else: no answer now or to later administration.
        _respond = false;
    }
}

bool HSResponderAdminRequestServer::encodeResponse(QByteArray& packet)
{
    // Uses the block type chosen in serviceRequest; before any service it is RB_HOP_INFORMATION.
    encodeHopInfoBlock(_context.address, _context.interfaceName, _context.local, _hopBlockType, packet);
    return true;
}

} // namespace kiv
