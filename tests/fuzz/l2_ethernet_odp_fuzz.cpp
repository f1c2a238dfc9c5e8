// Ethernet header and ODP PDU as they come off the wire: any bytes decode to a packet or a
// PacketError, and a decoded packet re-encodes to a fixed point.
#include "l2/EthernetHeader.h"
#include "l2/odp/OdpPacket.h"

#include <cstdint>
#include <cstdlib>

namespace {

QByteArray encodePdu(kiv::OdpPacket& packet)
{
    kiv::PacketEncoder encoder;
    packet.handle(encoder, 0xffff);
    return encoder.getBuffer();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    try {
        kiv::PacketDecoder decoder(bytes, 0);
        kiv::EthernetHeader header;
        header.handle(decoder);
        if (!header.isSnap())
            return 0;
        kiv::OdpPacket packet;
        packet.handle(decoder, 0);
        const QByteArray first = encodePdu(packet);
        kiv::OdpPacket again;
        kiv::PacketDecoder second(first, 0);
        again.handle(second, 0);
        if (again.compare(packet) != 0 || encodePdu(again) != first)
            std::abort();
    } catch (const kiv::PacketError&) {
    }
    return 0;
}
