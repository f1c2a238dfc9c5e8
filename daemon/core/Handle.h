#pragma once

#include <QString>

#include <cstdint>

namespace kiv {

// A client object's name towards the client: the object type in the top byte, below it the
// value of one process-wide counter, so handles are never reused while the process runs.
using Handle = uint64_t;

enum HandleType : uint8_t {
    HandleTypeMediaSession = 1,
    HandleTypeFlow = 2,
    HandleTypeMonitor = 3,
    HandleTypeHSSession = 4,
    HandleTypeHSResponderSession = 5,
    HandleTypeThreshold = 6,
};

// Aborts the process when the counter would leave its 56 bits.
Handle generateHandle(uint8_t type);
inline uint8_t getHandleType(Handle handle)
{
    return uint8_t(handle >> 56);
}
// Lower-case hexadecimal without leading zeros, as log lines show handles.
inline QString handleText(Handle handle)
{
    return QString::number(qulonglong(handle), 16);
}

} // namespace kiv
