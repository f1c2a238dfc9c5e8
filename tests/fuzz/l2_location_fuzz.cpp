// Coordinate and civic location payloads: the first byte picks the format, the rest is the
// payload; a decoded payload re-encodes to a fixed point.
#include "l2/LocationFormat.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    const auto make = [&]() -> std::unique_ptr<kiv::LocationFormat> {
        if (data[0] & 1)
            return std::make_unique<kiv::Civic>();
        return std::make_unique<kiv::Geo>();
    };
    auto format = make();
    try {
        kiv::PacketDecoder decoder(bytes, 0);
        format->handle(decoder, bytes.size());
    } catch (const kiv::PacketError&) {
        return 0;
    }
    kiv::PacketEncoder first;
    format->handle(first, 0);
    auto again = make();
    kiv::PacketDecoder decoder(first.getBuffer(), 0);
    again->handle(decoder, first.getBuffer().size());
    kiv::PacketEncoder second;
    again->handle(second, 0);
    if (again->compare(*format) != 0 || second.getBuffer() != first.getBuffer())
        std::abort();
    return 0;
}
