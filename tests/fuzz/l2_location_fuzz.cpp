// Coordinate and civic location payloads: the first byte picks the format, the rest is the
// payload; what a decoded payload encodes to is a fixed point.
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
    const auto decode = [&](const QByteArray& in) {
        auto format = make();
        kiv::PacketDecoder decoder(in, 0);
        format->handle(decoder, in.size());
        return format;
    };
    const auto encode = [](kiv::LocationFormat& format) {
        kiv::PacketEncoder encoder;
        format.handle(encoder, 0);
        return encoder.getBuffer();
    };
    std::unique_ptr<kiv::LocationFormat> first;
    try {
        first = decode(bytes);
    } catch (const kiv::PacketError&) {
        return 0;
    }
    // Encoding may leave out what does not fit; what it writes is a fixed point.
    const QByteArray once = encode(*first);
    auto second = decode(once);
    const QByteArray twice = encode(*second);
    auto third = decode(twice);
    if (twice != once || third->compare(*second) != 0)
        std::abort();
    return 0;
}
