#include "runtime/Condition.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kiv {

namespace {

// std::atomic<uint32_t> has the size and alignment of the kernel's futex word.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word size");

uint32_t* futexWord(std::atomic<uint32_t>& word)
{
    return reinterpret_cast<uint32_t*>(&word);
}

} // namespace

Condition::Condition(QMutex& mutex)
    : _mutex(mutex)
{
}

void Condition::wait()
{
    waitFor(nullptr);
}

bool Condition::wait(uint64_t milliseconds)
{
    return milliseconds >= forever ? waitFor(nullptr) : waitFor(&milliseconds);
}

bool Condition::waitFor(const uint64_t* milliseconds)
{
    // Read before the mutex is released: a notification made after the caller's check changes
    // the word, and the kernel then refuses to sleep on the old value.
    const uint32_t seen = _sequence.load();
    _waiters.fetch_add(1);
    _mutex.unlock();
    timespec relative{};
    if (milliseconds) {
        relative.tv_sec = time_t(*milliseconds / 1000);
        relative.tv_nsec = long(*milliseconds % 1000) * 1000000L;
    }
    const long rc = ::syscall(SYS_futex, futexWord(_sequence), FUTEX_WAIT_PRIVATE, seen,
                              milliseconds ? &relative : nullptr, nullptr, 0);
    const bool timedOut = rc != 0 && errno == ETIMEDOUT;
    _waiters.fetch_sub(1);
    _mutex.lock();
    return !timedOut;
}

void Condition::wake(int count)
{
    _sequence.fetch_add(1);
    // Nobody asleep: no system call.
    if (_waiters.load() != 0)
        ::syscall(SYS_futex, futexWord(_sequence), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

void Condition::notify()
{
    wake(1);
}

void Condition::notifyAll()
{
    wake(INT_MAX);
}

} // namespace kiv
