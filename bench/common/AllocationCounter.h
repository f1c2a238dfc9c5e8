#pragma once

#include <cstddef>

// Counts every heap allocation of the process (the libraries' included) by wrapping the C
// allocator; a bench that links this reads the count before and after its loop.
namespace kiv::bench {

unsigned long allocationCount();

// One call of the C allocator: an allocation of `size` bytes, or the release of `pointer`.
struct AllocationEvent {
    bool release;
    std::size_t size;
    const void* pointer;
};

// Records the allocations and releases made between start and stop into `events` (at most
// `capacity`; later ones are dropped). For one thread: the recording is not synchronised.
void startAllocationTrace(AllocationEvent* events, std::size_t capacity);
// The number of events recorded.
std::size_t stopAllocationTrace();

} // namespace kiv::bench
