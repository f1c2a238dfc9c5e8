/*
 * Encodes and decodes the body of a video-monitoring request. The body is a fixed binary flow
 * header, then a length-prefixed XML text, then a NetFlow v9 message carrying one template.
 * encodeVmRequest appends the header and XML to the caller's array, builds a template under a
 * fresh id and appends it as an encoded NFv9 message; when no XML is given it builds one from the
 * profile with buildVmRequestXml. decodeVmRequest reads the same fields in the same order, so both
 * sides must agree on field widths and order. It accepts only IPv4 TCP or UDP flows whose interval
 * passes isServedInterval, and takes the template from the trailing message.
 */
#include "pathtrace/VmRequest.h"

#include "pathtrace/MetricTables.h"
#include "pathtrace/PathTracePacket.h"

#include "core/FiveTuple.h"
#include "log/InputLog.h"
#include "log/Logger.h"

#include <QXmlStreamReader>

#include <netinet/in.h>

#include <cstring>

namespace kiv {

namespace {

// Wire values of the family field: encodeVmRequest writes one of the two and decodeVmRequest
// accepts only familyIpv4, so they must stay in step with every peer's encoder.
constexpr uint32_t familyIpv4 = 4;
constexpr uint32_t familyIpv6 = 5;

void warn(const QString& text)
{
    KIV_LOG_INPUT(hsLogger(), Logger::warn, text);
}

// Logs the text as a warning and returns false, so each failed read in decodeVmRequest is a single
// return statement.
bool refuse(const char* text)
{
    warn(QLatin1String(text));
    return false;
}

// The interval rule of session configurations: no peer makes a responder run shorter monitors.
bool isServedInterval(uint32_t interval)
{
    // Example: 15 and 120 pass; 12 fails the multiple-of-5 test; 5 and 125 fail the range. The
    // same bounds appear in the warning text in decodeVmRequest.
    return interval >= 10 && interval <= 120 && interval % 5 == 0;
}

} // namespace

void writeXmlNumber(QXmlStreamWriter& writer, const QString& name, uint64_t value)
{
    // The qulonglong cast selects the unsigned 64-bit overload of QString::number.
    writer.writeTextElement(name, QString::number(qulonglong(value)));
}

// Clears text first so the writer starts on an empty string, and writes no XML declaration, which
// decodeVmRequest prepends itself. Only the interval and, for RTP profiles, the msq, mxd, mxr and
// clkr values come from the profile; every other number is fixed here.
void buildVmRequestXml(const kiv_hs_profile_conf_t& profile, QString& text)
{
    text.clear();
    QXmlStreamWriter w(&text);
    const bool rtp = profile.profile_type == KIV_HS_PROFILE_VM_RTP;
    // The interval is read from whichever union member matches the profile type; any other type
    // writes 0, which decodeVmRequest would refuse as outside 10 to 120.
    const uint32_t interval = profile.profile_type == KIV_HS_PROFILE_VM_TCP ? profile.u.vm_tcp.monitoring_interval_s
        : rtp                                                               ? profile.u.vm_rtp.monitoring_interval_s
                                                                            : 0;
    w.writeStartElement(QStringLiteral("vm"));
    w.writeStartElement(QStringLiteral("mpms"));
    writeXmlNumber(w, QStringLiteral("fls"), 100);
    writeXmlNumber(w, QStringLiteral("int"), interval);
    writeXmlNumber(w, QStringLiteral("fto"), 2);
    writeXmlNumber(w, QStringLiteral("his"), 1);
    w.writeEndElement();
    if (rtp) {
        const kiv_hs_vm_rtp_conf_t& c = profile.u.vm_rtp;
        w.writeStartElement(QStringLiteral("mrtp"));
        writeXmlNumber(w, QStringLiteral("msq"), c.min_sequence);
        writeXmlNumber(w, QStringLiteral("mxd"), c.max_dropout);
        writeXmlNumber(w, QStringLiteral("mxr"), c.max_reorder);
        // clock_freq is read as a NUL-terminated string; an empty one omits the clkr element
        // instead of writing it empty.
        const QString clock = QString::fromUtf8(reinterpret_cast<const char*>(c.clock_freq));
        if (!clock.isEmpty())
            w.writeTextElement(QStringLiteral("clkr"), clock);
        writeXmlNumber(w, QStringLiteral("ssrcmx"), 20);
        w.writeEndElement();
    }
    w.writeStartElement(QStringLiteral("mcbr"));
    writeXmlNumber(w, QStringLiteral("cpr"), 20);
    w.writeEndElement();
    w.writeStartElement(QStringLiteral("frcrd"));
    w.writeTextElement(QStringLiteral("frmnp"), QStringLiteral("m1m2m3m4m5"));
    w.writeEndElement();
    w.writeEndElement();
}

int encodeVmRequest(const sockaddr_storage& source, const sockaddr_storage& destination,
                    const kiv_hs_profile_conf_t& profile, NFv9::TemplateRecord& templateRecord, QByteArray& array,
                    const QString& xml)
{
    const char* src = nullptr;
    const char* dst = nullptr;
    int size = 0;
    uint32_t family = 0;
    uint16_t srcPort = 0, dstPort = 0;
    // Both addresses must share one family; a mixed IPv4/IPv6 pair takes the error branch and
    // nothing is appended to array.
    if (source.ss_family == AF_INET && destination.ss_family == AF_INET) {
        const auto& s = reinterpret_cast<const sockaddr_in&>(source);
        const auto& d = reinterpret_cast<const sockaddr_in&>(destination);
        src = reinterpret_cast<const char*>(&s.sin_addr);
        dst = reinterpret_cast<const char*>(&d.sin_addr);
        // Ports are converted to host order here; decodeVmRequest converts them back with htons
        // when it rebuilds the sockaddr.
        srcPort = ntohs(s.sin_port);
        dstPort = ntohs(d.sin_port);
        size = 4;
        family = familyIpv4;
    } else if (source.ss_family == AF_INET6 && destination.ss_family == AF_INET6) {
        const auto& s = reinterpret_cast<const sockaddr_in6&>(source);
        const auto& d = reinterpret_cast<const sockaddr_in6&>(destination);
        src = reinterpret_cast<const char*>(&s.sin6_addr);
        dst = reinterpret_cast<const char*>(&d.sin6_addr);
        srcPort = ntohs(s.sin6_port);
        dstPort = ntohs(d.sin6_port);
        size = 16;
        family = familyIpv6;
    } else {
        warn(QStringLiteral("Invalid source address family: ") + QString::number(source.ss_family));
        return -1;
    }
    QString text = xml;
    if (text.isEmpty())
        buildVmRequestXml(profile, text);
    // Converted to 8-bit before sizing, so the length field counts bytes, not QString characters.
    const QByteArray xmlBytes = text.toLocal8Bit();
    const uint16_t protocol = profile.profile_type == KIV_HS_PROFILE_VM_TCP ? 6 : 17;
    // Reserved size: 4 for the family, two addresses, 8 for the two ports, protocol and padding,
    // then 2 for the XML length plus the XML bytes. Example with IPv4 and a 200-byte XML: 4 + 8 +
    // 8 + 2 + 200 = 222.
    appendWritten(array, 4 + 2 * size + 8 + 2 + xmlBytes.size(), [&](ByteWriter& writer) {
        writer.number(family);
        writer.bytes(src, size);
        writer.bytes(dst, size);
        writer.number(srcPort);
        writer.number(dstPort);
        writer.number(protocol);
        writer.number(uint16_t(0));
        writer.number(uint16_t(xmlBytes.size()));
        writer.bytes(xmlBytes.constData(), xmlBytes.size());
    });
    // On any failure after this point, templateRecord already holds the fresh id and array already
    // holds the header and XML.
    templateRecord = NFv9::TemplateRecord(nextNFv9TemplateId());
    // TCP profiles select template kind 0 and every other profile kind 1, matching the protocol
    // choice of 6 or 17 above.
    if (!buildVmTemplate(profile.profile_type == KIV_HS_PROFILE_VM_TCP ? 0 : 1, templateRecord)) {
        log_error(QStringLiteral("error in create netflow template for the vm request"));
        return -1;
    }
    NFv9::Message message;
    if (const int code = message.addTemplate(templateRecord); code != FR_OK) {
        log_error(QStringLiteral("error in adding template to netflow message. code (") + QString::number(code)
                  + QStringLiteral(")."));
        return -1;
    }
    // The NFv9 message follows the XML directly; decodeVmRequest reads it from whatever remains
    // after the XML.
    message.encode(array);
    return 0;
}

bool decodeVmRequest(ByteReader& reader, FiveTuple& flow, uint32_t& interval, NFv9::TemplateRecord& templateRecord)
{
    uint32_t family = 0;
    if (!reader.number(family))
        return refuse("failed decode addr_family");
    // Checked before any address is read, so an IPv6 body is refused without consuming its
    // addresses.
    if (family != familyIpv4)
        return refuse("IPV6 not supported yet");
    sockaddr_storage source{}, destination{};
    auto& src = reinterpret_cast<sockaddr_in&>(source);
    auto& dst = reinterpret_cast<sockaddr_in&>(destination);
    src.sin_family = dst.sin_family = AF_INET;
    uint16_t srcPort = 0, dstPort = 0, protocol = 0;
    if (!reader.readBytes(&src.sin_addr, 4))
        return refuse("failed decode src_ip_addr");
    if (!reader.readBytes(&dst.sin_addr, 4))
        return refuse("failed decode dst_ip_addr");
    if (!reader.number(srcPort))
        return refuse("failed decode src_port");
    if (!reader.number(dstPort))
        return refuse("failed decode dst_port");
    if (!reader.number(protocol))
        return refuse("failed decode protocol");
    if (protocol != 6 && protocol != 17)
        return refuse("unsupported VM profile");
    // Skips the two padding bytes that mirror the zero uint16 written by encodeVmRequest.
    if (!reader.skip(2))
        return refuse("failed decode padding");
    src.sin_port = htons(srcPort);
    dst.sin_port = htons(dstPort);
    flow = FiveTuple(source, destination, kiv_ip_protocol(protocol));

    uint16_t xmlLength = 0;
    if (!reader.number(xmlLength))
        return refuse("failed decode xml_length");
    // Guards against a length field larger than the bytes left. On success readLatin1 consumes
    // exactly xmlLength bytes and leaves the reader at the NFv9 message.
    if (xmlLength > reader.remaining())
        return refuse("bogus xml length");
    // The declaration is prepended because buildVmRequestXml writes none.
    QXmlStreamReader xml(QStringLiteral("<?xml version=\"1.0\" ?>") + reader.readLatin1(xmlLength));
    bool found = false;
    // Takes the first int start element at any depth. Its very next token must be text, so an
    // empty int element fails parsing.
    while (!found && !xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement || xml.name() != QLatin1String("int"))
            continue;
        if (xml.readNext() != QXmlStreamReader::Characters)
            return refuse("failed xml parsing");
        // toUInt yields 0 for non-numeric text, which the interval check then refuses. interval is
        // written even when the request is rejected afterwards.
        interval = xml.text().toUInt();
        found = true;
    }
    if (!found)
        return refuse("monitor interval not found");
    if (!isServedInterval(interval)) {
        warn(QStringLiteral("monitor interval (%1) should be at least 10s, at most 120s and a multiple of 5s")
                 .arg(interval));
        return false;
    }

    NFv9::Message message;
    if (const int code = message.decode(reader, reader.remaining()); code != FR_OK) {
        KIV_LOG_INPUT_ERROR(QStringLiteral("error in decoding netflow message. code (") + QString::number(code)
                            + QStringLiteral(")."));
        return false;
    }
    // The template is fetched with arguments 0, 0; any result other than FR_OK returns false with
    // no log line here.
    return message.getTemplateRecord(0, 0, templateRecord) == FR_OK;
}

} // namespace kiv
