#include "platform/MemoryRelease.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own call (GCC ships no header declaring it).
extern "C" void __sanitizer_purge_allocator();
#endif

namespace kiv {

namespace {

constexpr int delayMs = 1000;
// Answers of a thousand neighbours or flows and the buffers of a read stay below this.
constexpr int workingSetBytes = 4 * 1024 * 1024;

bool pending = false; // touched on the application's thread only
std::atomic<int> releases{0};

} // namespace

void MemoryRelease::soon()
{
    QCoreApplication* app = QCoreApplication::instance();
    if (pending || !app || QThread::currentThread() != app->thread())
        return;
    pending = true;
    QTimer::singleShot(delayMs, app, [] {
        pending = false;
        now();
    });
}

void MemoryRelease::now()
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator serves every allocation here; glibc's trim would find nothing.
    __sanitizer_purge_allocator();
#else
    malloc_trim(0);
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
#endif
}

int MemoryRelease::count()
{
    return releases.load();
}

} // namespace kiv
