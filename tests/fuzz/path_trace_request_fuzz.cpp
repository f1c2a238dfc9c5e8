// Path-trace requests from any host on the path: header, initiator address block and the
// video-monitoring, metric-id and proxy bodies end with true or false and never read past the
// packet; what decodes encodes back to the same header (its ignored bytes zero) and address
// block, and an accepted video-monitoring request asks for a served interval.
#include "FuzzSupport.h"

#include "pathtrace/PathTracePacket.h"
#include "pathtrace/ProxyRequest.h"
#include "pathtrace/VmRequest.h"

#include "core/FiveTuple.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivfuzz::quietLogs();
    const QByteArray packet = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    kiv::ByteReader reader(packet);
    uint8_t type = 0, number = 0;
    uint32_t session = 0;
    if (!kiv::decodePacketHeader(packet.size(), true, type, session, number, reader))
        return 0;
    QByteArray header;
    kiv::encodePacketHeader(type, session, number, uint16_t(packet.size() - kiv::pathTraceHeaderSize), header);
    QByteArray received = packet.left(kiv::pathTraceHeaderSize);
    received[8] = received[10] = received[11] = 0;
    kivfuzz::check(header == received, "header", header.toHex() + " " + received.toHex());

    const int blockStart = reader.position();
    sockaddr_storage initiator{};
    uint16_t timeout = 0;
    if (!kiv::decodeAddressBlock(initiator, timeout, reader))
        return 0;
    QByteArray block;
    kivfuzz::check(kiv::encodeAddressBlock(initiator, timeout, block) == 0, "address block refused");
    kivfuzz::check(block == packet.mid(blockStart, reader.position() - blockStart), "address block", block.toHex());

    if (type == kiv::PT_SYSTEM_REQUEST || type == kiv::PT_APPLICATION_HEALTH_REQUEST || type == kiv::PT_ADMIN_REQUEST) {
        QString ids;
        kiv::decodeMetricIdRequest(reader, ids);
        kivfuzz::check(reader.remaining() == 0, "the body is read to its end");
    } else if (type == kiv::PT_VM_REQUEST) {
        kiv::FiveTuple flow;
        uint32_t interval = 0;
        kiv::NFv9::TemplateRecord templateRecord;
        if (kiv::decodeVmRequest(reader, flow, interval, templateRecord))
            kivfuzz::check(interval >= 10 && interval <= 120 && interval % 5 == 0, "interval outside the rule");
    } else if (type == kiv::PT_PROXY_REQUEST) {
        sockaddr_storage target{};
        kiv::FiveTuple flow;
        kiv_hs_session_conf_t session{};
        QString innerType, inner;
        kiv::parseProxyRequest(reader, target, flow, session, innerType, inner);
    }
    return 0;
}
