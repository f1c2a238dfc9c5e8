#pragma once

#include <QString>

#include <cstdint>

namespace kiv {

// The 28-bit string hash that names a backend (its id) and a type-discovery request (the
// domain's hash) on both sides of the backend contract. It must stay this exact function: ids
// reach clients and travel between the service and its backends.
inline uint32_t textHash(const QString& text)
{
    uint32_t h = 0;
    for (const QChar c : text) {
        h = (h << 4) + c.unicode();
        h ^= (h & 0xF0000000u) >> 23;
        h &= 0x0FFFFFFFu;
    }
    return h;
}

} // namespace kiv
