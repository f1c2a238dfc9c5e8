/*
 * Replaces malloc, calloc, realloc and free with versions that forward to glibc's __libc_ entry
 * points, so every allocation of the process passes through here. Each malloc, calloc and realloc
 * adds one to a relaxed atomic counter; free does not. While a trace buffer is set, each call also
 * appends events to it, and realloc appends the release of the old pointer before the allocation
 * of the new one.
 */
#include "AllocationCounter.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
// Relaxed order is enough because only the total is read; it orders nothing else.
std::atomic<unsigned long> allocations{0};

kiv::bench::AllocationEvent* traceEvents = nullptr;
std::size_t traceCapacity = 0;
std::size_t traceCount = 0;

void trace(bool release, std::size_t size, const void* pointer)
{
    // Once the buffer is full, further events are dropped and traceCount stays at the capacity.
    if (traceEvents != nullptr && traceCount < traceCapacity)
        traceEvents[traceCount++] = {release, size, pointer};
}
} // namespace

extern "C" void* malloc(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = __libc_malloc(n);
    if (__builtin_expect(traceEvents != nullptr, 0))
        trace(false, n, p);
    return p;
}
extern "C" void* calloc(size_t n, size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = __libc_calloc(n, size);
    if (__builtin_expect(traceEvents != nullptr, 0))
        trace(false, n * size, p);
    return p;
}
extern "C" void* realloc(void* p, size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    // realloc of a null pointer records only the allocation.
    if (__builtin_expect(traceEvents != nullptr, 0) && p != nullptr)
        trace(true, 0, p);
    void* q = __libc_realloc(p, n);
    if (__builtin_expect(traceEvents != nullptr, 0))
        trace(false, n, q);
    return q;
}
extern "C" void free(void* p)
{
    if (__builtin_expect(traceEvents != nullptr, 0) && p != nullptr)
        trace(true, 0, p);
    __libc_free(p);
}

namespace kiv::bench {

unsigned long allocationCount() { return allocations.load(std::memory_order_relaxed); }

void startAllocationTrace(AllocationEvent* events, std::size_t capacity)
{
    // The pointer is set last, so trace never runs with an old count or capacity.
    traceCount = 0;
    traceCapacity = capacity;
    traceEvents = events;
}

std::size_t stopAllocationTrace()
{
    // Clearing the pointer stops recording; traceCount stays so the caller can read how many
    // events were filled.
    traceEvents = nullptr;
    return traceCount;
}

} // namespace kiv::bench
