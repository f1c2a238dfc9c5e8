/*
 * Builds handles: the type byte shifted above a process-wide counter that aborts past 56 bits.
 */
#include "core/Handle.h"

#include <cstdlib>

namespace kiv {

namespace {
uint64_t handleCounter = 0;
}

Handle generateHandle(uint8_t type)
{
    ++handleCounter;
    if (handleCounter >> 56)
        std::abort();
    return (uint64_t(type) << 56) | handleCounter;
}

} // namespace kiv
