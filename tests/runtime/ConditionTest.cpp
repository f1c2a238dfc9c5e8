#include "runtime/Condition.h"

#include <QElapsedTimer>
#include <QMutex>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Condition, WaitTimesOutWithoutNotification)
{
    QMutex mutex;
    kiv::Condition condition(mutex);
    QMutexLocker lock(&mutex);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(condition.wait(uint64_t(60)));
    EXPECT_GE(clock.elapsed(), 55);
}

TEST(Condition, NotifyAllWakesEveryWaiter)
{
    QMutex mutex;
    kiv::Condition condition(mutex);
    bool go = false;
    int woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 6; ++i)
        waiters.emplace_back([&] {
            QMutexLocker lock(&mutex);
            while (!go)
                if (!condition.wait(uint64_t(10000)))
                    return;
            ++woken;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        QMutexLocker lock(&mutex);
        go = true;
    }
    condition.notifyAll();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken, 6);
}

// Two threads hand a turn back and forth, each notifying after its mutex is released, the way the
// transport wakes its callers. A notification lost between a check and the sleep would show as a
// time-out.
TEST(Condition, NoNotificationIsLostBetweenCheckAndSleep)
{
    QMutex mutex;
    kiv::Condition condition(mutex);
    int turn = 0;
    int timeouts = 0;
    constexpr int Rounds = 20000;
    auto player = [&](int me) {
        for (int r = 0; r < Rounds; ++r) {
            {
                QMutexLocker lock(&mutex);
                while (turn % 2 != me)
                    if (!condition.wait(uint64_t(5000))) {
                        ++timeouts;
                        return;
                    }
                ++turn;
            }
            condition.notify();
        }
    };
    std::thread a(player, 0), b(player, 1);
    a.join();
    b.join();
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(turn, 2 * Rounds);
}

} // namespace
