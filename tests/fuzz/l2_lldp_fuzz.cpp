// LLDPDUs from anyone on the LAN: a packet or a PacketError; what decodes and encodes decodes
// again to an equal packet.
#include "l2/lldp/LldpPacket.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    std::unique_ptr<kiv::LldpPacket> packet;
    try {
        kiv::PacketDecoder decoder(bytes, 0);
        packet = std::make_unique<kiv::LldpPacket>(decoder);
    } catch (const kiv::PacketError&) {
        return 0;
    }
    kiv::PacketEncoder encoder;
    try {
        packet->encode(encoder);
    } catch (const kiv::PacketError&) {
        // A received TLV longer than its class reads keeps its length: it is not re-encoded.
        return 0;
    }
    kiv::PacketDecoder decoder(encoder.getBuffer(), 0);
    kiv::LldpPacket again(decoder);
    if (again != *packet)
        std::abort();
    return 0;
}
