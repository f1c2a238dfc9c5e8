/*
 * Checks that SlowTurnLog times event-delivery turns marked by Turn guards and writes one line for
 * each outermost turn of its own thread that exceeds the threshold in milliseconds, naming the
 * event and receiver. Output is captured and counted. A second test shows fromEnvironment returns
 * a log only for a plain number in KIV_SLOW_TURN_MS.
 */
#include "core/SlowTurnLog.h"

#include "OutputCapture.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QTimerEvent>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace {

using kiv::SlowTurnLog;

// Busy-waits instead of sleeping, so the turn spends CPU time as well as wall time.
void spin(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
    }
}

// A turn over the threshold is logged once however many deliveries nest in it, with what ran and
// where its time went; a turn of another thread is not timed.
TEST(SlowTurnLog, LogsTheSlowOuterTurnOfItsOwnThreadWithWhatRan)
{
    kivtest::OutputCapture capture;
    SlowTurnLog log(20);
    QObject parent;
    QTimer timer(&parent);
    QTimerEvent tick(7);
    {
        // The nested turn inside the 30 ms outer one adds no second line; the line names the outer
        // timer event.
        SlowTurnLog::Turn outer(log, &timer, &tick);
        SlowTurnLog::Turn nested(log, &parent, &tick);
        spin(30);
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
        QEvent activation(QEvent::SockAct);
        SlowTurnLog::Turn turn(log, &notifier, &activation);
        spin(25);
    }
    // A 25 ms turn on another thread stays unlogged, so two lines are expected in all.
    std::thread([&log, &timer, &tick] {
        SlowTurnLog::Turn elsewhere(log, &timer, &tick);
        spin(25);
    }).join();
    ::close(fds[0]);
    ::close(fds[1]);

    EXPECT_EQ(capture.count("Slow event-loop turn: "), 2) << capture.text();
    EXPECT_EQ(capture.count(": timer 7 to QTimer < QObject\n"), 1) << capture.text();
    EXPECT_EQ(capture.count(": socket notifier (fd " + std::to_string(fds[0]) + ", read) to QSocketNotifier\n"), 1)
        << capture.text();
    EXPECT_TRUE(capture.contains(" s (monotonic): cpu ")) << capture.text();
}

TEST(SlowTurnLog, OffUnlessTheEnvironmentAsksForIt)
{
    ::unsetenv("KIV_SLOW_TURN_MS");
    // Unset and "20ms" both give nullptr; "20" gives a log.
    EXPECT_EQ(SlowTurnLog::fromEnvironment(), nullptr);
    ::setenv("KIV_SLOW_TURN_MS", "20ms", 1);
    EXPECT_EQ(SlowTurnLog::fromEnvironment(), nullptr);
    ::setenv("KIV_SLOW_TURN_MS", "20", 1);
    EXPECT_NE(SlowTurnLog::fromEnvironment(), nullptr);
    ::unsetenv("KIV_SLOW_TURN_MS");
}

} // namespace
