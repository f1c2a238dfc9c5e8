/*
 * Tests InterruptHelper, which takes over SIGINT, SIGQUIT, SIGTERM and SIGHUP when a recipient
 * registers and delivers a single termination request. The first registered recipient must get
 * onTermination exactly once, on the thread that pumps events, after which every signal is back at
 * its default. Calling unregister, or deleting the parent of a helper, also restores the defaults.
 * The fixture resets the signals before each test and unregisters after it.
 */
#include "platform/InterruptHelper.h"
#include "TestSupport.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <unistd.h>

using kiv::InterruptHelper;

namespace {

// The signals a registration takes over; each test checks all four.
const int terminationSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

struct CountingRecipient : kiv::InterruptRecipient {
    std::atomic<int> calls{0};
    QThread* thread = nullptr;
    void onTermination() override
    {
        ++calls;
        thread = QThread::currentThread();
    }
};

// Passing a null new action only reads the current disposition and changes nothing.
bool isDefault(int signalNumber)
{
    struct sigaction action = {};
    sigaction(signalNumber, nullptr, &action);
    return action.sa_handler == SIG_DFL;
}

// Pumps events for 50 ms with a predicate that never holds, so late deliveries arrive before the
// counts are checked.
void settle()
{
    kivtest::pumpUntil([] { return false; }, 50);
}

class InterruptHelperTest : public testing::Test {
protected:
    void SetUp() override
    {
        // However the test runner was started, the signals begin at their default course.
        for (int s : terminationSignals)
            std::signal(s, SIG_DFL);
    }
    void TearDown() override
    {
        InterruptHelper::unregister();
        // Settling after unregister lets any queued delivery finish before the next test creates
        // its recipients.
        settle();
    }
};

TEST_F(InterruptHelperTest, FirstRequestReachesTheFirstRecipientOnce)
{
    for (int s : terminationSignals) {
        SCOPED_TRACE(s);
        CountingRecipient first;
        CountingRecipient second;
        InterruptHelper::registerForNext(first, nullptr);
        // The second registration must not replace the first: only first is expected to be called.
        InterruptHelper::registerForNext(second, nullptr);
        for (int t : terminationSignals)
            EXPECT_FALSE(isDefault(t));

        raise(s);
        // A repeated request is still delivered only once.
        raise(s);
        EXPECT_TRUE(kivtest::pumpUntil([&] { return first.calls > 0; }));
        settle();
        EXPECT_EQ(first.calls, 1);
        EXPECT_EQ(second.calls, 0);
        // Delivery happens on the thread that pumps events, which here is the test's own thread.
        EXPECT_EQ(first.thread, QThread::currentThread());
        for (int t : terminationSignals)
            EXPECT_TRUE(isDefault(t));
    }
}

TEST_F(InterruptHelperTest, UnregisterAndParentDeletionRestoreDefaults)
{
    CountingRecipient recipient;
    InterruptHelper::registerForNext(recipient, nullptr);
    InterruptHelper::unregister();
    for (int s : terminationSignals)
        EXPECT_TRUE(isDefault(s));

    // A helper deleted with its parent is forgotten: the next registration takes effect.
    {
        QObject parent;
        // With a parent given, the helper is deleted when parent leaves the scope at the closing
        // brace.
        InterruptHelper::registerForNext(recipient, &parent);
        EXPECT_FALSE(isDefault(SIGTERM));
    }
    EXPECT_TRUE(isDefault(SIGTERM));
    CountingRecipient next;
    InterruptHelper::registerForNext(next, nullptr);
    raise(SIGHUP);
    EXPECT_TRUE(kivtest::pumpUntil([&] { return next.calls > 0; }));
    // The forgotten helper's recipient is not reached by the later signal.
    EXPECT_EQ(recipient.calls, 0);
}

TEST_F(InterruptHelperTest, LaterSignalsTakeTheDefaultCourse)
{
    // The threadsafe style re-executes the test binary for each child, which suits a process that
    // may already run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // After unregister, SIGTERM takes its default course and kills the child before it reaches
    // _exit(0).
    EXPECT_EXIT(
        {
            CountingRecipient recipient;
            InterruptHelper::registerForNext(recipient, nullptr);
            InterruptHelper::unregister();
            raise(SIGTERM);
            _exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    // Once one request has been delivered the handlers are back at their defaults, so the second
    // signal kills the child; _exit(3) marks a request that was not delivered within the pump's
    // time.
    EXPECT_EXIT(
        {
            CountingRecipient recipient;
            InterruptHelper::registerForNext(recipient, nullptr);
            raise(SIGINT);
            if (!kivtest::pumpUntil([&] { return recipient.calls > 0; }))
                _exit(3);
            raise(SIGTERM);
            _exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
}

} // namespace
