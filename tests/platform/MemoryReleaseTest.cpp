#include "platform/MemoryRelease.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using kiv::MemoryRelease;

// While clients keep calling the release waits (it would stall their calls); once they stop it
// runs, once for all the requests made meanwhile.
TEST(MemoryRelease, WaitsWhileClientsCallThenRunsOnce)
{
    const int before = MemoryRelease::count();
    MemoryRelease::soon();
    MemoryRelease::soon();
    QElapsedTimer clock, sinceCall;
    clock.start();
    sinceCall.start();
    qint64 longestGap = 0;
    while (clock.elapsed() < 2500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        longestGap = std::max(longestGap, sinceCall.restart());
        MemoryRelease::busy();
        MemoryRelease::soon();
    }
    // A host too busy to call every 150 ms gives the release its quiet moment.
    if (longestGap < 150) {
        EXPECT_EQ(MemoryRelease::count(), before) << "released while clients were calling";
    }

    clock.restart();
    while (clock.elapsed() < 5000 && MemoryRelease::count() == before)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(MemoryRelease::count(), before + 1);
    clock.restart();
    while (clock.elapsed() < 1500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_LE(MemoryRelease::count(), before + 1);
}

} // namespace
