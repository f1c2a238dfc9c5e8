#include "platform/MemoryRelease.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own call (GCC ships no header declaring it).
extern "C" void __sanitizer_purge_allocator();
#endif

namespace kiv {

namespace {

constexpr int delayMs = 1000;
// Answers of a thousand neighbours or flows and the buffers of a read stay below this.
constexpr int workingSetBytes = 4 * 1024 * 1024;
// glibc's trim holds the event loop for 100-300 ms on a busy host (every free page handed back
// on its own, the arena locked meanwhile, so a thread of its own would not spare the loop): the
// release waits until no client has called for this long, and a minute at the most.
constexpr int quietMs = 200;
constexpr qint64 latestMs = 60000;

// Touched on the application's thread only.
bool pending = false;
QElapsedTimer requested;
QElapsedTimer lastCall;
std::atomic<int> releases{0};
std::atomic<bool> keeping{false};

#if !defined(__SANITIZE_ADDRESS__)
// Faults the working set's pages in ahead, in one call where the kernel can (MADV_POPULATE_WRITE),
// and leaves them free at the heap's top, where the top pad keeps them: a burst of small
// allocations then finds its pages present instead of faulting each in on first touch.
void warmReserve()
{
    // Below the mapping threshold, so that the block comes from the heap.
    const size_t bytes = size_t(workingSetBytes) - 64 * 1024;
    auto* block = static_cast<char*>(std::malloc(bytes));
    if (!block)
        return;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t first = (uintptr_t(block) + page - 1) & ~(page - 1);
    const uintptr_t last = (uintptr_t(block) + bytes) & ~(page - 1);
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    if (last <= first || madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) != 0)
        for (uintptr_t at = first; at < last; at += page)
            *reinterpret_cast<volatile char*>(at) = 0;
    std::free(block);
}
#endif

// No client has called for a while, or the release has waited long enough.
bool mayRelease()
{
    return !lastCall.isValid() || lastCall.elapsed() >= quietMs || requested.elapsed() >= latestMs;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's purge recycles its whole quarantine (256 MB by default) chunk by chunk and then
// hands the free pages back: half a second to a second of CPU on a loaded host, which on the
// event loop every client calling meanwhile waits out. Its allocator is safe to use from any
// thread, so the purge runs on threads of its own. What a purge recycles lands in its thread's
// cache, which only the thread's end gives back: a second thread's purge hands that back. The
// loop's own thread keeps up to a megabyte of recent frees, which only its own purge recycles:
// that one runs on the loop afterwards, but only once no client has called for a while (never
// on the minute's deadline), as it recycles whatever other threads freed meanwhile too.
class Purge {
public:
    ~Purge()
    {
        if (_thread.joinable())
            _thread.join();
    }
    void start()
    {
        _done = false;
        _thread = std::thread([this] {
            for (int pass = 0; pass < 2; ++pass)
                std::thread([] { __sanitizer_purge_allocator(); }).join();
            _done = true;
        });
    }
    bool ended()
    {
        if (_thread.joinable()) {
            if (!_done)
                return false;
            _thread.join();
        }
        return true;
    }

private:
    std::thread _thread;
    std::atomic<bool> _done{false};
};

Purge& purge()
{
    static Purge purge;
    return purge;
}

bool tidying = false;

void tidyWhenQuiet(QCoreApplication* app)
{
    if (lastCall.isValid() && lastCall.elapsed() < quietMs) {
        QTimer::singleShot(quietMs, app, [app] { tidyWhenQuiet(app); });
        return;
    }
    tidying = false;
    __sanitizer_purge_allocator();
}

void finishRelease(QCoreApplication* app)
{
    if (!purge().ended()) {
        QTimer::singleShot(20, app, [app] { finishRelease(app); });
        return;
    }
    pending = false;
    ++releases;
    if (!tidying) {
        tidying = true;
        tidyWhenQuiet(app);
    }
}
#endif

void releaseWhenQuiet(QCoreApplication* app)
{
    if (!mayRelease()) {
        QTimer::singleShot(quietMs, app, [app] { releaseWhenQuiet(app); });
        return;
    }
#if defined(__SANITIZE_ADDRESS__)
    purge().start();
    finishRelease(app);
#else
    pending = false;
    MemoryRelease::now();
#endif
}

} // namespace

void MemoryRelease::soon()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (pending || !app || QThread::currentThread() != app->thread())
        return;
    pending = true;
    requested.start();
    QTimer::singleShot(delayMs, app, [app] { releaseWhenQuiet(app); });
}

void MemoryRelease::busy()
{
    lastCall.start();
}

void MemoryRelease::now()
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator serves every allocation here; glibc's trim would find nothing.
    __sanitizer_purge_allocator();
#else
    malloc_trim(0);
    // Everything free went back; the daemon's working set is made again.
    if (keeping)
        warmReserve();
#endif
    ++releases;
}

void MemoryRelease::keepWorkingSet()
{
#if !defined(__SANITIZE_ADDRESS__)
    // Without these the allocator maps each block above 128 KiB afresh and trims the heap's top
    // once 128 KiB lie free there, so every large answer faults its pages in again.
    mallopt(M_MMAP_THRESHOLD, workingSetBytes);
    mallopt(M_TOP_PAD, workingSetBytes);
    // Small blocks freed beyond the thread's cache merge with their free neighbours at once
    // instead of waiting in per-size lists: a burst of departures leaves thousands of them spread
    // over the heap, and the next burst's allocations would walk those lists block by block.
    mallopt(M_MXFAST, 0);
    keeping = true;
    warmReserve();
#endif
}

int MemoryRelease::count()
{
    return releases.load();
}

} // namespace kiv
