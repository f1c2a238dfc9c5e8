// Ethernet header and ODP PDU as they come off the wire: any bytes decode to a packet or a
// PacketError, and what a decoded packet encodes to is a fixed point.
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
        // Encoding may leave out what does not fit (civic elements, custom pairs).
        const QByteArray once = encodePdu(packet);
        kiv::OdpPacket second;
        kiv::PacketDecoder onceDecoder(once, 0);
        second.handle(onceDecoder, 0);
        const QByteArray twice = encodePdu(second);
        kiv::OdpPacket third;
        kiv::PacketDecoder twiceDecoder(twice, 0);
        third.handle(twiceDecoder, 0);
        if (twice != once || third.compare(second) != 0)
            std::abort();
    } catch (const kiv::PacketError&) {
    }
    return 0;
}
