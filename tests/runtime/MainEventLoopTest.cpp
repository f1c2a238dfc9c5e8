/*
 * Tests MainEventLoop, which runs work on a single loop thread: either its own thread, whose
 * starts and stops are counted, or the application's main thread when adopted.
 * runInEventLoopThread waits for the work to finish, runLater queues it and takes ownership, and
 * waited work given from inside the loop thread runs at once. Also covered are moving objects and
 * deferred deletions, callInEventLoopThread with results and exceptions, an error recorded while
 * another exception is in flight, the process exit on an escaping exception, and safeConnect and
 * safeDisconnect, which end the process on a failed connection.
 */
#include "log/Logger.h"
#include "runtime/MainEventLoop.h"
#include "runtime/Runner.h"
#include "runtime/SafeConnect.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using kiv::MainEventLoop;
using kivtest::captureLog;
using kivtest::FunctionRunnable;
using testing::HasSubstr;

namespace {

// Leaves no loop behind whatever a test did.
class MainEventLoopTest : public testing::Test {
protected:
    // Stops up to eight times to undo unbalanced starts, then leaves an adopted main thread, so
    // the next test begins with no loop at all.
    void TearDown() override
    {
        for (int i = 0; i < 8 && MainEventLoop::getThread() && !MainEventLoop::usesMainThread(); ++i)
            MainEventLoop::stopThread();
        if (MainEventLoop::usesMainThread())
            MainEventLoop::switchToUsingMainThread(false);
        ASSERT_EQ(MainEventLoop::getThread(), nullptr);
    }
};

// Counters bumped from the hand-over threads and from the loop thread, hence atomic.
struct HandOverCounts {
    std::atomic<int> waitedRun{0};
    std::atomic<int> waitedNotDoneOnReturn{0};
    std::atomic<int> queuedRun{0};
    std::atomic<int> queuedDeleted{0};
    std::atomic<int> wrongThread{0};
};

// 8 threads times 40 rounds gives 320 waited and 320 queued runnables.
constexpr int handOverThreads = 8;
constexpr int handOverPerThread = 40;

// Eight threads hand waiting and queued work to the loop at the same time.
std::vector<std::thread> startHandOver(HandOverCounts& counts)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < handOverThreads; ++t) {
        threads.emplace_back([&counts] {
            for (int i = 0; i < handOverPerThread; ++i) {
                bool done = false;
                // A stack object captured by reference; the call must return only after run, and
                // waitedNotDoneOnReturn counts any call that did not.
                FunctionRunnable waited([&] {
                    if (QThread::currentThread() != MainEventLoop::getThread())
                        ++counts.wrongThread;
                    done = true;
                    ++counts.waitedRun;
                });
                MainEventLoop::runInEventLoopThread(waited);
                if (!done)
                    ++counts.waitedNotDoneOnReturn;
                // runLater takes ownership and deletes the runnable after running it; the second
                // function counts that deletion.
                MainEventLoop::runLater(new FunctionRunnable(
                    [&counts] {
                        if (QThread::currentThread() != MainEventLoop::getThread())
                            ++counts.wrongThread;
                        ++counts.queuedRun;
                    },
                    [&counts] { ++counts.queuedDeleted; }));
            }
        });
    }
    return threads;
}

void expectHandOverComplete(const HandOverCounts& counts)
{
    // All 320 of each kind must have run, every queued one must have been deleted, none may have
    // run on the wrong thread, and no waited call may have returned early.
    const int total = handOverThreads * handOverPerThread;
    EXPECT_EQ(counts.waitedRun, total);
    EXPECT_EQ(counts.waitedNotDoneOnReturn, 0);
    EXPECT_EQ(counts.queuedRun, total);
    EXPECT_EQ(counts.queuedDeleted, total);
    EXPECT_EQ(counts.wrongThread, 0);
}

// From inside the loop thread: waiting work runs within the call, queued work only later.
void expectLoopThreadSemantics(const std::function<void()>& pump)
{
    bool ranAtOnce = false;
    bool queuedRanWithinCall = false;
    std::atomic<bool> queuedRan{false};
    std::atomic<bool> queuedDeleted{false};
    // outer runs on the loop thread, so the calls inside it take the in-loop paths.
    FunctionRunnable outer([&] {
        FunctionRunnable inner([&] { ranAtOnce = true; });
        MainEventLoop::runInEventLoopThread(inner);
        EXPECT_TRUE(ranAtOnce);
        MainEventLoop::runLater(new FunctionRunnable([&] { queuedRan = true; }, [&] { queuedDeleted = true; }));
        // Read right after queuing: the queued work must not have run within runLater.
        queuedRanWithinCall = queuedRan;
    });
    MainEventLoop::runInEventLoopThread(outer);
    EXPECT_TRUE(ranAtOnce);
    EXPECT_FALSE(queuedRanWithinCall);
    // pump differs by mode: a waited barrier when the loop has its own thread, plain event pumping
    // when the main thread is adopted.
    pump();
    EXPECT_TRUE(queuedRan);
    EXPECT_TRUE(queuedDeleted);
}

TEST_F(MainEventLoopTest, OwnThreadRunsWorkFromManyThreads)
{
    MainEventLoop::startThread();
    ASSERT_NE(MainEventLoop::getThread(), nullptr);
    // The loop's own thread is a different thread from the test's.
    EXPECT_NE(MainEventLoop::getThread(), QThread::currentThread());
    EXPECT_FALSE(MainEventLoop::usesMainThread());

    HandOverCounts counts;
    for (auto& t : startHandOver(counts))
        t.join();
    expectLoopThreadSemantics([] {
        // A waited no-op runs after everything queued before it.
        FunctionRunnable barrier([] {});
        MainEventLoop::runInEventLoopThread(barrier);
    });
    // Stopping delivers what is still queued before the thread ends.
    EXPECT_TRUE(MainEventLoop::stopThread());
    expectHandOverComplete(counts);
}

TEST_F(MainEventLoopTest, AdoptedMainThreadRunsWorkFromManyThreads)
{
    // true adopts the application's thread as the loop thread.
    MainEventLoop::switchToUsingMainThread(true);
    EXPECT_TRUE(MainEventLoop::usesMainThread());
    EXPECT_EQ(MainEventLoop::getThread(), QCoreApplication::instance()->thread());

    HandOverCounts counts;
    // Started before the loop runs: their waited calls block until this thread processes events
    // below.
    std::vector<std::thread> threads = startHandOver(counts);
    const int total = handOverThreads * handOverPerThread;
    // The application's own event loop delivers the work.
    QEventLoop loop;
    QTimer poll;
    // Checks every 5 ms and quits once every waited run and every queued deletion has been
    // counted.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (counts.waitedRun == total && counts.queuedDeleted == total)
            loop.quit();
    });
    poll.start(5);
    // A limit of 20 seconds, so a lost hand-over ends the loop instead of hanging; the count
    // checks then fail.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    for (auto& t : threads)
        t.join();
    expectHandOverComplete(counts);

    // Here the pump must process events, because waited work given from the loop thread itself
    // runs at once and would not deliver the queue.
    expectLoopThreadSemantics([] { kivtest::pumpUntil([] { return false; }, 50); });

    // The start count is not the adopted loop's business.
    EXPECT_FALSE(MainEventLoop::stopThread());
    // The adopted loop stays in place until switchToUsingMainThread(false) releases it.
    EXPECT_NE(MainEventLoop::getThread(), nullptr);
    MainEventLoop::switchToUsingMainThread(false);
    EXPECT_FALSE(MainEventLoop::usesMainThread());
    EXPECT_EQ(MainEventLoop::getThread(), nullptr);
}

TEST_F(MainEventLoopTest, StartAndStopAreCounted)
{
    EXPECT_FALSE(MainEventLoop::stopThread()); // more stops than starts touch nothing
    MainEventLoop::startThread();
    MainEventLoop::startThread();
    QThread* thread = MainEventLoop::getThread();
    ASSERT_NE(thread, nullptr);
    // Two starts need two stops: the first stop returns false and keeps the same thread running.
    EXPECT_FALSE(MainEventLoop::stopThread());
    EXPECT_EQ(MainEventLoop::getThread(), thread);
    EXPECT_TRUE(thread->isRunning());
    bool ran = false;
    FunctionRunnable r([&] { ran = true; });
    MainEventLoop::runInEventLoopThread(r);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(MainEventLoop::stopThread());
    EXPECT_EQ(MainEventLoop::getThread(), nullptr);
    EXPECT_FALSE(MainEventLoop::stopThread());

    // The count did not go below zero: one start makes a loop again, one stop ends it.
    MainEventLoop::startThread();
    EXPECT_NE(MainEventLoop::getThread(), nullptr);
    EXPECT_TRUE(MainEventLoop::stopThread());
}

TEST_F(MainEventLoopTest, WorkWithoutLoopIsLoggedAndNotRun)
{
    bool ran = false;
    bool deleted = false;
    // The log is captured so the expected error lines can be checked.
    std::string log = captureLog([&] {
        FunctionRunnable waited([&] { ran = true; });
        MainEventLoop::runInEventLoopThread(waited);
        MainEventLoop::runLater(new FunctionRunnable([&] { ran = true; }, [&] { deleted = true; }));
        MainEventLoop::runLater(nullptr);
    });
    EXPECT_FALSE(ran);
    // The queued runnable is deleted even without a loop, so runLater owns it here as well.
    EXPECT_TRUE(deleted);
    EXPECT_THAT(log, HasSubstr("MainEventLoop::runInEventLoopThread() called when the event loop has not been started"));
    EXPECT_THAT(log, HasSubstr("MainEventLoop::runLater() called when the event loop has not been started"));

    QObject object;
    // With no loop thread the move fails and is logged; object stays on this thread and is
    // destroyed with the scope.
    EXPECT_THAT(captureLog([&] { MainEventLoop::moveObject(&object); }),
                HasSubstr("Failed to move an object to the event loop thread"));
}

TEST_F(MainEventLoopTest, MoveObjectAndDeferredDeletions)
{
    MainEventLoop::startThread();
    auto* object = new QObject;
    MainEventLoop::moveObject(object);
    EXPECT_EQ(object->thread(), MainEventLoop::getThread());
    QPointer<QObject> watch(object);
    // object is captured by value, and deleteLater is called on the loop thread, the object's own
    // thread, so the deletion is queued there.
    FunctionRunnable later([object] { object->deleteLater(); });
    MainEventLoop::runInEventLoopThread(later);
    EXPECT_TRUE(MainEventLoop::stopThread());
    EXPECT_TRUE(watch.isNull()); // gone before the loop object

    // processEvents delivers deferred deletions of the calling thread first.
    auto* local = new QObject;
    QPointer<QObject> localWatch(local);
    local->deleteLater();
    QEventLoop loop;
    MainEventLoop::processEvents(loop, 0);
    EXPECT_TRUE(localWatch.isNull());
}

// Writes sink before checking the thread, so sink is set even when the call throws.
struct Adder {
    int base = 0;
    int add(int value, int& sink)
    {
        sink = value;
        if (QThread::currentThread() != MainEventLoop::getThread())
            throw std::logic_error("wrong thread");
        return base + value;
    }
};

TEST_F(MainEventLoopTest, BoundCallsCarryResultsAndErrors)
{
    MainEventLoop::startThread();
    Adder adder{40};
    int sink = 0;
    // Member pointer, object and arguments are forwarded, and std::ref lets the reference
    // parameter write the caller's sink.
    EXPECT_EQ(kiv::callInEventLoopThread(&Adder::add, &adder, 2, std::ref(sink)), 42);
    EXPECT_EQ(sink, 2);
    EXPECT_EQ(kiv::callInEventLoopThread([](const QString& s) { return s + QStringLiteral("!"); },
                                         QStringLiteral("hi")),
              QStringLiteral("hi!"));

    // A standard exception comes back with the same bytes, from another thread and from the
    // loop thread itself.
    const std::string text = "socket failed: caf\xc3\xa9 \xff";
    auto thrower = [&text] { throw std::invalid_argument(text); };
    try {
        // std::invalid_argument is thrown, yet a std::runtime_error is caught: the error comes
        // back as a different type that carries the same what() text.
        kiv::callInEventLoopThread(thrower);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
    std::string inLoop;
    FunctionRunnable fromLoop([&] {
        try {
            // From the loop thread itself the error also comes back as std::runtime_error.
            kiv::callInEventLoopThread(thrower);
        } catch (const std::runtime_error& e) {
            inLoop = e.what();
        }
    });
    MainEventLoop::runInEventLoopThread(fromLoop);
    EXPECT_EQ(inLoop, text);
    EXPECT_TRUE(MainEventLoop::stopThread());

    // Without a loop nothing runs and a call with a result gives the default value.
    int* made = reinterpret_cast<int*>(1);
    captureLog([&] { made = kiv::callInEventLoopThread([] { return new int(5); }); });
    EXPECT_EQ(made, nullptr);
}

// Ends a scope by handing a failing call over while another exception is propagating.
struct ErrorInDestructor {
    // Runs during unwinding from the out_of_range throw below.
    ~ErrorInDestructor()
    {
        kiv::Runner::Runnable<void> failing(
            std::make_shared<std::function<void()>>([] { throw std::runtime_error("late"); }));
        kiv::Runner runner(failing);
        MainEventLoop::runInEventLoopThread(runner);
        // The runner keeps the thrown text and hands it back through errorText.
        EXPECT_EQ(runner.errorText(), QStringLiteral("late"));
        // finish is called while the first exception is still propagating; the expected log line
        // shows the recorded error is only logged, not thrown.
        runner.finish();
    }
};

TEST_F(MainEventLoopTest, RecordedErrorWithAnotherInFlightIsOnlyLogged)
{
    MainEventLoop::startThread();
    std::string log = captureLog([] {
        try {
            ErrorInDestructor guard;
            throw std::out_of_range("first");
        } catch (const std::out_of_range& e) {
            // The original exception reaches its catch untouched.
            EXPECT_STREQ(e.what(), "first");
        }
    });
    EXPECT_THAT(log, HasSubstr("Throwing exception from ~Runnable with another exception in-flight"));
}

class Throwing : public MainEventLoop::Runnable {
public:
    // Thrown inside the loop thread, where no caller is waiting to take it.
    void run() override { throw std::runtime_error("escaped"); }
};

TEST_F(MainEventLoopTest, ExceptionEscapingTheLoopEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child sleeps 10 seconds; it must end before then with code 255 and the message on
    // stderr.
    EXPECT_EXIT(
        {
            MainEventLoop::startThread();
            MainEventLoop::runLater(new Throwing);
            QThread::sleep(10);
        },
        testing::ExitedWithCode(255), "Unexpected exception, program will abort");
}

// A Q_OBJECT class for string-based SIGNAL and SLOT connections; the moc output is included at the
// end of the file.
class Pinger : public QObject {
    Q_OBJECT
public:
    int pings = 0;
Q_SIGNALS:
    void ping();
public Q_SLOTS:
    void onPing() { ++pings; }
};

TEST_F(MainEventLoopTest, SafeConnectionsWorkAndAbortOnProgramErrors)
{
    Pinger a;
    Pinger b;
    a.setObjectName(QStringLiteral("alpha"));
    b.setObjectName(QStringLiteral("beta"));
    kiv::safeConnect(&a, SIGNAL(ping()), &b, SLOT(onPing()));
    Q_EMIT a.ping();
    EXPECT_EQ(b.pings, 1);
    kiv::safeDisconnect(&a, SIGNAL(ping()), &b, SLOT(onPing()));
    Q_EMIT a.ping();
    EXPECT_EQ(b.pings, 1);
    // Disconnecting what is no longer connected is harmless.
    kiv::safeDisconnect(&a, SIGNAL(ping()), &b, SLOT(onPing()));
    // Queued, so a delivery would wait for the event processing below; the receiver-wide
    // disconnect removes the connection before that.
    kiv::safeConnect(&a, SIGNAL(ping()), &b, SLOT(onPing()), Qt::QueuedConnection);
    kiv::safeDisconnect(&a, &b);
    // A second receiver-wide disconnect with nothing left to remove is harmless as well.
    kiv::safeDisconnect(&a, &b);
    Q_EMIT a.ping();
    // Delivers anything still queued; a count that stays at 1 shows the queued connection is gone.
    QCoreApplication::processEvents();
    EXPECT_EQ(b.pings, 1);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Death tests read stderr; the error logger writes to stdout by default.
    kiv::DefaultLogBackendFactory factory;
    kiv::LoggerRepository::configure("error", "stderr", factory);
    // The regex escapes brackets and parentheses; 2 and 1 are the prefixes the SIGNAL and SLOT
    // macros put before a signature.
    EXPECT_DEATH(kiv::safeConnect(&a, SIGNAL(nothing()), &b, SLOT(onPing())),
                 "Qt error while trying to connect signal \\[2nothing\\(\\)\\] to slot \\[1onPing\\(\\)\\]");
    EXPECT_DEATH(kiv::safeDisconnect(&a, SIGNAL(ping()), &b, SLOT(absent( int))),
                 "Qt error while trying to disconnect signal \\[2ping\\(\\)\\] to slot \\[1absent\\( int\\)\\]");
    // A null sender shows as an empty name in the message, while the receiver is named by its
    // objectName.
    EXPECT_DEATH(kiv::safeDisconnect(nullptr, &b),
                 "Qt error while trying to disconnect receiver \\[beta\\] from sender \\[\\]");
}

} // namespace

#include "MainEventLoopTest.moc"
