#include "runtime/WakeGroup.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kiv {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word size");

namespace {
std::atomic<uint32_t> g_threads{0};
// A bit per thread rather than per wait: a long wait shares its bit with no other thread's
// until 32 threads wait at once.
uint32_t threadBit()
{
    thread_local const uint32_t bit = 1u << (g_threads.fetch_add(1) % 32u);
    return bit;
}
} // namespace

WakeGroup::Waiter::Waiter() : _bit(threadBit()) {}

bool WakeGroup::wait(Waiter& waiter, QMutex& mutex, uint64_t milliseconds)
{
    // Read under the mutex: a waker that marks this waiter afterwards changes the word before it
    // wakes, and the kernel then refuses to sleep on the old value.
    const uint32_t seen = _word.load();
    waiter._sleeping = true;
    mutex.unlock();
    timespec deadline{};
    const bool limited = milliseconds != forever;
    if (limited) {
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += time_t(milliseconds / 1000);
        deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_nsec -= 1000000000L;
            ++deadline.tv_sec;
        }
    }
    const long rc = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&_word), FUTEX_WAIT_BITSET_PRIVATE, seen,
                              limited ? &deadline : nullptr, nullptr, waiter._bit);
    const bool timedOut = rc != 0 && errno == ETIMEDOUT;
    mutex.lock();
    waiter._sleeping = false;
    return !timedOut;
}

bool WakeGroup::mark(const Waiter& waiter)
{
    if (!waiter._sleeping)
        return false;
    _marked.fetch_or(waiter._bit);
    return true;
}

void WakeGroup::wakeMarked()
{
    const uint32_t bits = _marked.exchange(0);
    if (bits == 0)
        return;
    _word.fetch_add(1);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&_word), FUTEX_WAKE_BITSET_PRIVATE, INT_MAX, nullptr, nullptr,
              bits);
}

} // namespace kiv
