#include "runtime/DeletionWaiter.h"
#include "runtime/MainEventLoop.h"
#include "TestSupport.h"

#include <QSemaphore>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

using kiv::DeletionWaiter;
using kiv::MainEventLoop;
using kivtest::FunctionRunnable;

namespace {

// Records the thread it was destroyed in.
class Tracked : public QObject {
public:
    explicit Tracked(std::atomic<QThread*>& destroyedIn, QSemaphore* gone = nullptr)
        : _destroyedIn(destroyedIn)
        , _gone(gone)
    {
    }
    ~Tracked() override
    {
        _destroyedIn = QThread::currentThread();
        if (_gone)
            _gone->release();
    }

private:
    std::atomic<QThread*>& _destroyedIn;
    QSemaphore* _gone;
};

TEST(DeletionWaiter, DeletesInTheLoopThread)
{
    EXPECT_TRUE(DeletionWaiter::deleteNow(nullptr));

    MainEventLoop::startThread();
    std::atomic<QThread*> destroyedIn{nullptr};
    auto* object = new Tracked(destroyedIn);
    MainEventLoop::moveObject(object);
    EXPECT_TRUE(DeletionWaiter::deleteNow(object));
    EXPECT_EQ(destroyedIn.load(), MainEventLoop::getThread());

    // From the loop thread itself the object goes within the call.
    std::atomic<QThread*> destroyedInLoop{nullptr};
    bool goneWithinCall = false;
    FunctionRunnable inLoop([&] {
        EXPECT_TRUE(DeletionWaiter::deleteNow(new Tracked(destroyedInLoop)));
        goneWithinCall = destroyedInLoop.load() != nullptr;
    });
    MainEventLoop::runInEventLoopThread(inLoop);
    EXPECT_TRUE(goneWithinCall);
    EXPECT_TRUE(MainEventLoop::stopThread());
}

// The object's thread is busy past the give-up; its destruction comes after the waiter returned
// false and must not reach anything the waiter left behind.
TEST(DeletionWaiter, GivesUpAfterTimeoutAndLateDestructionIsHarmless)
{
    QThread busyThread;
    busyThread.start();
    std::atomic<QThread*> destroyedIn{nullptr};
    QSemaphore gone;
    auto* object = new Tracked(destroyedIn, &gone);
    object->moveToThread(&busyThread);

    QSemaphore blocked;
    QSemaphore release;
    QMetaObject::invokeMethod(object, [&] {
        blocked.release();
        release.acquire();
    });
    blocked.acquire();

    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(DeletionWaiter::deleteNow(object));
    EXPECT_GE(timer.elapsed(), 4900);
    EXPECT_EQ(destroyedIn.load(), nullptr);

    // Let the stack of the failed wait be reused before the late destruction arrives.
    volatile char scribble[4096];
    for (auto& c : scribble)
        c = 0x5a;
    release.release();
    ASSERT_TRUE(gone.tryAcquire(1, 5000));
    EXPECT_EQ(destroyedIn.load(), &busyThread);
    busyThread.quit();
    busyThread.wait();
}

TEST(DeletionWaiter, WaitSeesAnEarlierDestruction)
{
    DeletionWaiter waiter;
    {
        QObject object;
        QObject::connect(&object, &QObject::destroyed, &waiter, &DeletionWaiter::destroyedSlot);
    }
    EXPECT_TRUE(waiter.wait());
}

} // namespace
