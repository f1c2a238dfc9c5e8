#pragma once

// Counts every heap allocation of the process (the libraries' included) by wrapping the C
// allocator; a bench that links this reads the count before and after its loop.
namespace kiv::bench {

unsigned long allocationCount();

} // namespace kiv::bench
