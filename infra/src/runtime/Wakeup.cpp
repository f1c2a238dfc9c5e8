#include "runtime/Wakeup.h"

#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kiv {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word size");

bool Wakeup::wait(QMutex& mutex, uint64_t milliseconds)
{
    _sleeping = true;
    mutex.unlock();
    timespec relative{};
    const bool limited = milliseconds != forever;
    if (limited) {
        relative.tv_sec = time_t(milliseconds / 1000);
        relative.tv_nsec = long(milliseconds % 1000) * 1000000L;
    }
    // A mark made after the unlock changed the word: the kernel then refuses to sleep.
    const long rc = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&_word), FUTEX_WAIT_PRIVATE, 0u,
                              limited ? &relative : nullptr, nullptr, 0);
    const bool timedOut = rc != 0 && errno == ETIMEDOUT;
    mutex.lock();
    _sleeping = false;
    return !timedOut;
}

const void* Wakeup::signal()
{
    _word.store(1, std::memory_order_release);
    return _sleeping ? static_cast<const void*>(&_word) : nullptr;
}

void Wakeup::wake(const void* address)
{
    // The word may belong to a waiter that has gone: a wake on a stale address costs a spurious
    // wake-up at most, which every waiter checks for.
    if (address)
        ::syscall(SYS_futex, const_cast<void*>(address), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace kiv
