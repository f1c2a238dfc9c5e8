/*
 * Tests message windows made by getMessageWindowFactory. Posted messages and injected power
 * broadcasts are queued, and the registered callback receives them only when the owning thread's
 * event loop runs. Recorder stores every message it receives together with the thread it arrived
 * on.
 */
#include "platform/MessageWindow.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct Recorder {
    void onMessage(uint32_t message, uint64_t wParam, int64_t lParam)
    {
        seen.push_back({message, wParam, lParam});
        thread = QThread::currentThread();
    }
    struct Entry {
        uint32_t message;
        uint64_t wParam;
        int64_t lParam;
    };
    std::vector<Entry> seen;
    QThread* thread = nullptr;
};

// The broadcast flag decides whether the window receives broadcasts such as power events; the
// callback is bound to the recorder's member function.
std::unique_ptr<kiv::MessageWindow> makeWindow(Recorder& r, bool broadcast)
{
    kiv::MessageWindowCreateParams params;
    if (broadcast)
        params.enableBroadcastSupport();
    params.setCallback(&r, &Recorder::onMessage);
    return kiv::getMessageWindowFactory().create(params);
}

TEST(MessageWindowTest, PostedMessagesArriveInTheOwnerThread)
{
    Recorder r;
    auto window = makeWindow(r, false);
    EXPECT_TRUE(window->postMessage(1234, 7, -9));
    // postMessage only queues; nothing arrives until the event loop runs.
    EXPECT_TRUE(r.seen.empty());
    QCoreApplication::processEvents();
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].message, 1234u);
    EXPECT_EQ(r.seen[0].wParam, 7u);
    EXPECT_EQ(r.seen[0].lParam, -9);
    EXPECT_EQ(r.thread, QThread::currentThread());

    std::string error;
    // Posting from a thread that does not own the window throws. The exception is caught inside
    // that thread, because one escaping a std::thread function would call std::terminate.
    std::thread other([&] {
        try {
            window->postMessage(1, 0, 0);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    other.join();
    EXPECT_EQ(error, "current thread does not own the target window");
}

TEST(MessageWindowTest, BroadcastsReachOnlyBroadcastWindows)
{
    Recorder top;
    Recorder messageOnly;
    auto a = makeWindow(top, true);
    auto b = makeWindow(messageOnly, false);
    // Raised from another thread, as the system would.
    std::thread([] { kiv::injectPowerEvent(kiv::KIV_PBT_APMSUSPEND); }).join();
    QCoreApplication::processEvents();
    ASSERT_EQ(top.seen.size(), 1u);
    EXPECT_EQ(top.seen[0].message, static_cast<uint32_t>(kiv::KIV_WM_POWERBROADCAST));
    EXPECT_EQ(top.seen[0].wParam, static_cast<uint64_t>(kiv::KIV_PBT_APMSUSPEND));
    EXPECT_EQ(top.thread, QThread::currentThread());
    EXPECT_TRUE(messageOnly.seen.empty());
}

TEST(MessageWindowTest, QueuedMessagesAfterResetOrDestructionReachNoOne)
{
    Recorder r;
    auto window = makeWindow(r, true);
    window->postMessage(1, 0, 0);
    // After resetCallback, a message that was already queued is dropped.
    window->resetCallback();
    QCoreApplication::processEvents();
    EXPECT_TRUE(r.seen.empty());

    Recorder r2;
    auto window2 = makeWindow(r2, true);
    kiv::injectPowerEvent(kiv::KIV_PBT_APMRESUMEAUTOMATIC);
    // Destroying the window before the event loop runs drops the broadcast already queued for it.
    window2.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(r2.seen.empty());
}

} // namespace
