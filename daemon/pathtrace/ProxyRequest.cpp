/*
 * Builds and parses the XML proxy request of a reverse path trace. The encoder writes the target
 * address, the flow's 5-tuple with source and destination swapped, the inner request chosen by
 * profile type, and the four session timings. The parser reads the same elements back and checks
 * each number against the width of its field. Both sides index the tuple children through
 * tupleNames. Only IPv4 is handled: the encoder writes any other family as zero, and the parser
 * rejects anything but an IPv4 target and a tuple of type "in".
 */
#include "pathtrace/ProxyRequest.h"

#include "pathtrace/MetricTables.h"
#include "pathtrace/PathTracePacket.h"
#include "pathtrace/VmRequest.h"

#include "core/FiveTuple.h"
#include "log/InputLog.h"
#include "log/Logger.h"
#include "yang/XmlDocument.h"

#include <QHostAddress>
#include <QXmlStreamWriter>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace kiv {

namespace {

// Shared order of the tuple children; writeTuple and parseProxyRequest match values to names by
// position in this array.
const char* const tupleNames[] = {"sa4", "da4", "sp", "dp", "pr"};

// Host-order address; 0 for any family other than IPv4.
uint32_t ipv4(const sockaddr_storage& s)
{
    return s.ss_family == AF_INET ? ntohl(reinterpret_cast<const sockaddr_in&>(s).sin_addr.s_addr) : 0;
}

uint16_t port(const sockaddr_storage& s)
{
    return s.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port) : 0;
}

void writeTuple(QXmlStreamWriter& w, const QString& name, const FiveTuple& flow)
{
    w.writeStartElement(name);
    w.writeAttribute(QStringLiteral("type"), QStringLiteral("in"));
    // Reversed: the reverse trace runs from the flow's destination back to its source.
    const uint64_t values[] = {ipv4(flow.getDestination()), ipv4(flow.getSource()), port(flow.getDestination()),
                               port(flow.getSource()), uint64_t(flow.getProtocol())};
    for (size_t i = 0; i < std::size(values); ++i)
        writeXmlNumber(w, QLatin1String(tupleNames[i]), values[i]);
    w.writeEndElement();
}

bool fail(const QString& text)
{
    KIV_LOG_INPUT_ERROR(text);
    return false;
}

// A child's decimal text within [0, max]: the flow and the timing are never truncated into
// other values.
bool number(const QMap<QString, const XmlElement*>& children, const char* name, uint64_t max, uint64_t& value)
{
    // A missing child gives empty text and fails. Example: for sp with max 65535, "70000" fails,
    // and so do "-1" and "+1" because the first character must be a digit.
    const XmlElement* e = children.value(QLatin1String(name));
    bool ok = false;
    const QString text = e ? e->getValue().trimmed() : QString();
    value = text.toULongLong(&ok, 10);
    return ok && !text.isEmpty() && text.at(0).isDigit() && value <= max;
}

} // namespace

void kiv_hs_encode_proxy_request(const sockaddr_storage& target, const FiveTuple& flow,
                                 const kiv_hs_profile_conf_t& profile, const kiv_hs_session_conf_t& session,
                                 NFv9::TemplateRecord& templateRecord, QByteArray& array)
{
    QString type;
    QString inner;
    const int profileType = int(profile.profile_type);
    // Other profile types leave type and inner empty, so mp is written with t="" and l="0".
    if (profileType == KIV_HS_PROFILE_VM_TCP || profileType == KIV_HS_PROFILE_VM_RTP) {
        type = QStringLiteral("HS_DP_GET");
        buildVmRequestXml(profile, inner);
        buildVmTemplate(profileType, templateRecord);
    } else if (profileType >= int(KIV_HS_PROFILE_SYSTEM_INTERFACE) && profileType <= int(KIV_HS_PROFILE_SYSTEM_MEMORY)) {
        type = QStringLiteral("HS_SYS_GETDATA");
        buildMetricIdRequest(profileType, inner);
    }
    const QString address = QHostAddress(ipv4(target)).toString();

    QString text;
    QXmlStreamWriter w(&text);
    w.writeStartElement(QStringLiteral("hss"));
    w.writeAttribute(QStringLiteral("ver"), QStringLiteral("1"));
    w.writeAttribute(QStringLiteral("type"), QStringLiteral("proxy"));
    w.writeAttribute(QStringLiteral("tr"), QStringLiteral("false"));
    w.writeStartElement(QStringLiteral("tl"));
    w.writeStartElement(QStringLiteral("hsrv4"));
    w.writeAttribute(QStringLiteral("l"), QString::number(address.size()));
    w.writeCharacters(address);
    w.writeEndElement();
    w.writeEndElement();
    // Both tuple elements carry the same reversed flow; the parser reads ps and falls back to fs
    // only when ps is absent.
    writeTuple(w, QStringLiteral("ps"), flow);
    writeTuple(w, QStringLiteral("fs"), flow);
    w.writeStartElement(QStringLiteral("mp"));
    w.writeAttribute(QStringLiteral("t"), type);
    w.writeAttribute(QStringLiteral("l"), QString::number(inner.toLocal8Bit().size()));
    w.writeCDATA(inner);
    w.writeEndElement();
    w.writeStartElement(QStringLiteral("sesp"));
    // Written as freq, life, iat, rto; the parser looks them up by name, so their order in the
    // string does not matter.
    writeXmlNumber(w, QStringLiteral("freq"), session.collect_period_s);
    writeXmlNumber(w, QStringLiteral("life"), session.session_duration_s);
    writeXmlNumber(w, QStringLiteral("iat"), session.inactivity_timeout_s);
    writeXmlNumber(w, QStringLiteral("rto"), session.response_timeout_s);
    w.writeEndElement();
    w.writeEndElement();

    KIV_LOG(hsLogger(), Logger::debug,
            QStringLiteral("kiv_hs_encode_proxy_request: Proxy request = ") + text + QStringLiteral(" len = ")
                + QString::number(text.size()));
    writeString(array, text);
}

bool parseProxyRequest(ByteReader& reader, sockaddr_storage& target, FiveTuple& flow, kiv_hs_session_conf_t& session,
                       QString& innerType, QString& innerRequest)
{
    // The rest of the packet is read as Latin-1 text.
    XmlDocument document;
    if (!document.loadXml(reader.readLatin1(reader.remaining())))
        return fail(QStringLiteral("Hopscan: could not parse proxy request string: ") + document.getLastError());
    // Children are looked up by name; only tl, mp, sesp and ps or fs are used.
    const auto children = document.rootElement().getAllChildren();
    const XmlElement* tl = children.value(QStringLiteral("tl"));
    const XmlElement* mp = children.value(QStringLiteral("mp"));
    const XmlElement* sesp = children.value(QStringLiteral("sesp"));
    const XmlElement* ps = children.value(QStringLiteral("ps"));
    const XmlElement* tuple = ps ? ps : children.value(QStringLiteral("fs"));
    if (!tl || !mp || !sesp || !tuple)
        return fail(QStringLiteral("Hopscan: proxy request string is missing elements"));
    // tl must hold exactly one child, named hsrv4, and its text must parse as an IPv4 address.
    if (tl->childNodesCount() != 1 || tl->getChild(0).name() != QLatin1String("hsrv4"))
        return fail(QStringLiteral("Hopscan: proxy request string \"tl\" element should contain exactly 1 \"hsrv4\" "
                                   "element"));
    const QHostAddress targetAddress(tl->getChild(0).getValue().trimmed());
    if (targetAddress.protocol() != QAbstractSocket::IPv4Protocol)
        return fail(QStringLiteral("Hopscan: proxy request string \"hsrv4\" element does not hold an IPv4 address"));

    const QString tupleName = ps ? QStringLiteral("ps") : QStringLiteral("fs");
    QString type;
    if (!tuple->getAttribute(QStringLiteral("type"), type) || type != QLatin1String("in"))
        return fail(QStringLiteral("Hopscan: proxy request string \"%1\" element should contain a type attribute set "
                                   "to \"in\" (IPv4 support only)")
                        .arg(tupleName));
    const auto parts = tuple->getAllChildren();
    // All five names must be present before any is parsed, so a missing name gets its own message.
    for (const char* name : tupleNames)
        if (!parts.contains(QLatin1String(name)))
            return fail(QStringLiteral("Hopscan: proxy request string \"%1\" element should contain the flow 5-tuple")
                            .arg(tupleName));
    uint64_t sa = 0, da = 0, sp = 0, dp = 0, pr = 0;
    // The widths of the fields the values land in: 32-bit addresses, 16-bit ports and an 8-bit
    // protocol.
    const uint64_t maxima[] = {0xFFFFFFFFull, 0xFFFFFFFFull, 0xFFFF, 0xFFFF, 0xFF};
    uint64_t* values[] = {&sa, &da, &sp, &dp, &pr};
    for (size_t i = 0; i < std::size(tupleNames); ++i)
        if (!number(parts, tupleNames[i], maxima[i], *values[i]))
            return fail(QStringLiteral("Hopscan: proxy request string \"%1\" holds no number in range [0,%2]")
                            .arg(QLatin1String(tupleNames[i]))
                            .arg(maxima[i]));

    QString t;
    if (!mp->getAttribute(QStringLiteral("t"), t))
        return fail(QStringLiteral("Hopscan: proxy request string has no type attribute in the \"mp\" element"));

    const auto timing = sesp->getAllChildren();
    // The order matches timingValues below: response timeout, inactivity timeout, duration,
    // collection period.
    const char* const timingNames[] = {"rto", "iat", "life", "freq"};
    for (const char* name : timingNames)
        if (!timing.contains(QLatin1String(name)))
            return fail(QStringLiteral("Hopscan: proxy request string is missing sub-elements of \"sesp\""));
    uint64_t timingValues[4] = {};
    for (size_t i = 0; i < std::size(timingNames); ++i)
        if (!number(timing, timingNames[i], 0xFFFFFFFFull, timingValues[i]))
            return fail(QStringLiteral("Hopscan: proxy request string \"%1\" holds no number in range [0,4294967295]")
                            .arg(QLatin1String(timingNames[i])));

    // Outputs are written only from here on, after every check has passed, so a failed parse
    // leaves target, flow, session and the inner strings as they were.
    std::memset(&target, 0, sizeof target);
    auto& t4 = reinterpret_cast<sockaddr_in&>(target);
    t4.sin_family = AF_INET;
    t4.sin_addr.s_addr = htonl(targetAddress.toIPv4Address());
    sockaddr_storage source{}, destination{};
    auto& s4 = reinterpret_cast<sockaddr_in&>(source);
    auto& d4 = reinterpret_cast<sockaddr_in&>(destination);
    s4.sin_family = d4.sin_family = AF_INET;
    s4.sin_addr.s_addr = htonl(uint32_t(sa));
    d4.sin_addr.s_addr = htonl(uint32_t(da));
    s4.sin_port = htons(uint16_t(sp));
    d4.sin_port = htons(uint16_t(dp));
    // The tuple is taken as written, so a string from kiv_hs_encode_proxy_request yields its flow
    // with source and destination swapped.
    flow = FiveTuple(source, destination, kiv_ip_protocol(pr));
    innerType = t;
    innerRequest = mp->getValue();
    // Every session field other than the four timings is zero.
    std::memset(&session, 0, sizeof session);
    session.response_timeout_s = uint32_t(timingValues[0]);
    session.inactivity_timeout_s = uint32_t(timingValues[1]);
    session.session_duration_s = uint32_t(timingValues[2]);
    session.collect_period_s = uint32_t(timingValues[3]);
    return true;
}

} // namespace kiv
