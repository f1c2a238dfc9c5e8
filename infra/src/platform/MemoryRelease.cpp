#include "platform/MemoryRelease.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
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

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's purge recycles its whole quarantine (256 MB by default) chunk by chunk and then
// hands the free pages back: half a second to a second of CPU on a loaded host, which on the
// event loop every client calling meanwhile waits out. Its allocator is safe to use from any
// thread and locks each size class only for a moment, so the purge runs on a thread of its own;
// a request while one runs is served by it.
class Purger {
public:
    ~Purger()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopping = true;
        }
        _wake.notify_one();
        if (_thread.joinable())
            _thread.join();
    }
    void request()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_thread.joinable())
            _thread = std::thread([this] { run(); });
        _requested = true;
        _wake.notify_one();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return _stopping || _requested; });
            if (_stopping)
                return;
            _requested = false;
            lock.unlock();
            MemoryRelease::now();
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    bool _requested = false;
    bool _stopping = false;
    std::thread _thread;
};

void release()
{
    static Purger purger;
    purger.request();
}
#else
void release()
{
    MemoryRelease::now();
}
#endif

void releaseWhenQuiet(QCoreApplication* app)
{
    if (lastCall.isValid() && lastCall.elapsed() < quietMs && requested.elapsed() < latestMs) {
        QTimer::singleShot(quietMs, app, [app] { releaseWhenQuiet(app); });
        return;
    }
    pending = false;
    release();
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
    keeping = true;
    warmReserve();
#endif
}

int MemoryRelease::count()
{
    return releases.load();
}

} // namespace kiv
