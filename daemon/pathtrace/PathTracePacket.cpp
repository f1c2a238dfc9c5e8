/*
 * Encodes and decodes the fixed parts of a path-trace packet: the 12-byte header, the initiator
 * address block and the XML metric-id request. The header is written and read through one shared
 * layout, so a change to headerLayout changes both directions at once. Decoders read from a
 * ByteReader and log a warning on a mismatch, returning false; encoders append to a byte array.
 * The metric-id request's id list is built from the metric tables, so its order follows theirs.
 */
#include "pathtrace/PathTracePacket.h"

#include "pathtrace/MetricTables.h"

#include "log/InputLog.h"
#include "log/Logger.h"

#include <QXmlStreamReader>

#include <netinet/in.h>

#include <cstring>

namespace kiv {

namespace {

// The only version the decoder accepts; any other value rejects the header.
constexpr uint8_t packetVersion = 1;
// Family codes used on the wire, mapped to and from the socket AF_ values by the address-block
// functions.
constexpr uint8_t familyIpv4 = 4;
constexpr uint8_t familyIpv6 = 5;

void warn(const QString& text)
{
    KIV_LOG_INPUT(hsLogger(), Logger::warn, text);
}

// The header's one layout: version, type, length, session id, 0, request number, 0.
template <class Io, class H>
bool headerLayout(Io& io, H& h)
{
    // ByteWriter and ByteReader both provide number(), so this one sequence writes and reads the
    // same 1+1+2+4+1+1+2 = 12 bytes; the && stops at the first field that fails.
    return io.number(h.version) && io.number(h.type) && io.number(h.length) && io.number(h.sessionId)
        && io.number(h.zero8) && io.number(h.requestNumber) && io.number(h.zero16);
}

// The defaults give a version-1 header with both padding fields zero, which is what
// encodePacketHeader sends.
struct Header {
    uint8_t version = packetVersion;
    uint8_t type = 0;
    uint16_t length = 0;
    uint32_t sessionId = 0;
    uint8_t zero8 = 0;
    uint8_t requestNumber = 0;
    uint16_t zero16 = 0;
};

// The metric-id group and id list of a profile type; false when it has none.
bool metricIdGroup(int profileType, QString& group, QString& ids)
{
    // Profiles 6 to 8 carry one fixed id and return at once. Profiles 2 to 5 fall through to build
    // their id list from their table. Profiles 0, 1 and any other number have no group.
    switch (profileType) {
    case 2:
    case 3:
    case 4:
        group = QStringLiteral("SD");
        break;
    case 5:
        group = QStringLiteral("AH");
        break;
    case 6:
        group = QStringLiteral("SA");
        ids = QStringLiteral("a3");
        return true;
    case 7:
        group = QStringLiteral("SA");
        ids = QStringLiteral("a2");
        return true;
    case 8:
        group = QStringLiteral("SA");
        ids = QStringLiteral("a4");
        return true;
    default:
        return false;
    }
    // Concatenates every id of the profile's table in order; profile 4 gives "s1s11".
    for (const MetricDescriptor* r = metricTableForProfile(profileType); r->valueType != metricTableEnd; ++r)
        ids += QLatin1String(r->id);
    return true;
}

} // namespace

Logger& hsLogger()
{
    // Looked up once, on the first call; later calls reuse the same reference.
    static Logger& logger = LoggerRepository::getLogger("server.services.hopscan");
    return logger;
}

void encodePacketHeader(uint8_t type, uint32_t sessionId, uint8_t requestNumber, uint16_t length, QByteArray& array)
{
    Header h;
    h.type = type;
    h.sessionId = sessionId;
    h.requestNumber = requestNumber;
    h.length = length;
    // Reserves exactly the header size, in the same layout decodePacketHeader reads.
    appendWritten(array, pathTraceHeaderSize, [&h](ByteWriter& writer) { headerLayout(writer, h); });
}

bool decodePacketHeader(int expectedSize, bool lengthCountsHeader, uint8_t& type, uint32_t& sessionId,
                        uint8_t& requestNumber, ByteReader& reader)
{
    // Checked first so that headerLayout never reads past the buffer.
    if (reader.remaining() < pathTraceHeaderSize) {
        warn(QStringLiteral("Not enough bytes left in buffer to contain hs packet header"));
        return false;
    }
    Header h;
    headerLayout(reader, h);
    if (h.version != packetVersion) {
        warn(QStringLiteral("Unexpected version number: ") + QString::number(h.version));
        return false;
    }
    // Example: a 40-byte request whose length field is 28 passes, since 28 + 12 = 40. For a
    // response, a length field of 40 must equal a payload length of 40.
    const int expected = lengthCountsHeader ? int(h.length) + pathTraceHeaderSize : int(h.length);
    if (expectedSize != expected) {
        warn(QStringLiteral("Unexpected payload length"));
        return false;
    }
    // The outputs are written only after both checks pass.
    type = h.type;
    sessionId = h.sessionId;
    requestNumber = h.requestNumber;
    return true;
}

uint8_t requestTypeForProfile(int profileType)
{
    switch (profileType) {
    case 2:
    case 3:
    case 4:
        return PT_SYSTEM_REQUEST;
    case 5:
        return PT_APPLICATION_HEALTH_REQUEST;
    case 6:
    case 7:
    case 8:
        return PT_ADMIN_REQUEST;
    // Profiles 0 and 1, and any unknown number, are sent as VM requests.
    default:
        return PT_VM_REQUEST;
    }
}

int encodeAddressBlock(const sockaddr_storage& initiator, uint16_t inactivityTimeout, QByteArray& array)
{
    const char* address = nullptr;
    int size = 0;
    uint8_t family = 0;
    if (initiator.ss_family == AF_INET) {
        address = reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in&>(initiator).sin_addr);
        size = 4;
        family = familyIpv4;
    } else if (initiator.ss_family == AF_INET6) {
        address = reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6&>(initiator).sin6_addr);
        size = 16;
        family = familyIpv6;
    } else {
        warn(QStringLiteral("Invalid initiator address family: ") + QString::number(initiator.ss_family));
        return -1;
    }
    // The block is 7 bytes for IPv4 (1 + 4 + 2) and 19 for IPv6 (1 + 16 + 2): the family code, the
    // raw address as stored in the socket address, then the timeout.
    appendWritten(array, 1 + size + 2, [&](ByteWriter& writer) {
        writer.number(family);
        writer.bytes(address, size);
        writer.number(inactivityTimeout);
    });
    return 0;
}

bool decodeAddressBlock(sockaddr_storage& initiator, uint16_t& inactivityTimeout, ByteReader& reader)
{
    uint8_t family = 0;
    if (!reader.number(family)) {
        warn(QStringLiteral("failed decode addr_family"));
        return false;
    }
    // Cleared first, so the port and the rest of the storage read as zero.
    std::memset(&initiator, 0, sizeof initiator);
    bool read = false;
    if (family == familyIpv4) {
        auto& a = reinterpret_cast<sockaddr_in&>(initiator);
        a.sin_family = AF_INET;
        read = reader.readBytes(&a.sin_addr, 4);
    } else if (family == familyIpv6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(initiator);
        a.sin6_family = AF_INET6;
        read = reader.readBytes(&a.sin6_addr, 16);
    } else {
        warn(QStringLiteral("Invalid address family: ") + QString::number(family));
        return false;
    }
    // A short buffer fails here, after the family has already been set in initiator.
    if (!read) {
        warn(QStringLiteral("failed decode initiator_ip_addr"));
        return false;
    }
    if (!reader.number(inactivityTimeout)) {
        warn(QStringLiteral("failed decode inactivity_timeout"));
        return false;
    }
    return true;
}

void buildMetricIdRequest(int profileType, QString& text)
{
    QString group, ids;
    text.clear();
    // Profile 3 gives "<SD><sids>s1s9s10</sids></SD>"; a profile without a group leaves text
    // empty.
    if (metricIdGroup(profileType, group, ids))
        text = QStringLiteral("<%1><%2>").arg(group, QStringLiteral("sids")) + ids
            + QStringLiteral("</%1></%2>").arg(QStringLiteral("sids"), group);
}

void encodeMetricIdRequest(int profileType, QByteArray& array)
{
    QString text;
    buildMetricIdRequest(profileType, text);
    writeString(array, text);
}

bool decodeMetricIdRequest(ByteReader& reader, QString& ids)
{
    // The peer's text is data: no DTD, so no entity of its own is ever expanded.
    QXmlStreamReader xml(QStringLiteral("<?xml version=\"1.0\" ?>") + reader.readLatin1(reader.remaining()));
    // Scans every element. Each SD, AH or SA must be followed directly by a sids element holding
    // text, so whitespace between the two tags or an empty list fails. A later group overwrites
    // ids; with no group at all, ids keeps the caller's value.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QStringRef name = xml.name();
        if (name != QLatin1String("SD") && name != QLatin1String("AH") && name != QLatin1String("SA"))
            continue;
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("sids")
            || xml.readNext() != QXmlStreamReader::Characters) {
            warn(QStringLiteral("failed xml parsing"));
            return false;
        }
        ids = xml.text().toString();
    }
    return true;
}

} // namespace kiv
