// Event delivery in the three dispatch modes and the daemon-gone event.

#include "ClientFixture.h"
#include "EventAttr.h"

#include <QThread>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Guards g_flows and g_threads. Handlers write them from the event-loop thread in push mode, and
// the test thread reads them.
std::mutex g_mutex;
std::vector<uint64_t> g_flows;
std::vector<QThread*> g_threads;
std::atomic<int> g_notified{0};
std::atomic<int> g_gone{0};
// Starts at 1, a value no dispatch call returns in these tests, so a change shows the nested call
// ran.
std::atomic<int> g_nested{1};

// Records each flow and the thread the handler ran on. The context check confirms the value
// makeAttr set.
void flowDestroyed(kiv_event event, kiv_handle_t flow, kiv_event_ctx ctx)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(event, KIV_EVENT_FLOW_DESTROYED);
    EXPECT_EQ(ctx.u64, 0xC0FFEEu);
    g_flows.push_back(flow);
    g_threads.push_back(QThread::currentThread());
}

std::vector<uint64_t> flows()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_flows;
}

void reset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_flows.clear();
    g_threads.clear();
    g_notified = 0;
    g_gone = 0;
}

// Builds an attribute in the given mode with a flow-destroyed handler, a daemon-gone counter and
// context 0xC0FFEE.
kiv_event_attr_t* makeAttr(kiv_event_dispatch_mode mode, kiv_event_notify_handler notify = nullptr)
{
    kiv_event_attr_t* attr = nullptr;
    EXPECT_EQ(kiv_event_attr_create(&attr), 0);
    kiv_event_attr_dispatch_mode_set(attr, mode);
    kiv_event_attr_notify_handler_set(attr, notify);
    kiv_event_ctx ctx{};
    ctx.u64 = 0xC0FFEE;
    kiv_event_attr_context_set(attr, ctx);
    kiv_event_attr_flow_destroyed_handler_set(attr, flowDestroyed);
    kiv_event_attr_daemon_gone_handler_set(attr, [](kiv_event_ctx) { ++g_gone; });
    return attr;
}

class ClientEvents : public ClientWithDaemon {
protected:
    void SetUp() override
    {
        ClientWithDaemon::SetUp();
        reset();
        start();
        // syncEvents calls kiv_session_destroy(0) and asserts 0, so that ID needs a success
        // answer.
        daemon->answerWith(0x0402, 0);
    }

    // sub defaults to this client's session ID. Passing another ID addresses a different listener.
    void sendFlowDestroyed(uint64_t flow, uint32_t sub = 0)
    {
        kiv_event_notification n{};
        n.event = KIV_EVENT_FLOW_DESTROYED;
        n.u.handle = &flow;
        daemon->sendEvent(sub ? sub : subId(), n);
    }
    void sync() { syncEvents(); }
};

} // namespace

TEST_F(ClientEvents, PullQueuesUntilDispatchedAndDropsTheOldest)
{
    {
        LogCapture log;
        // Before events are enabled, dispatch is refused with -19 and a log line.
        EXPECT_EQ(kiv_event_dispatch(), -19);
        EXPECT_TRUE(log.contains("Cannot call kiv_event_dispatch when events are disabled"));
    }
    kiv_event_attr_t* attr = makeAttr(KIV_EVENT_DISPATCH_MODE_PULL);
    ASSERT_EQ(kiv_event_enable(attr), 0);
    kiv_event_attr_free(attr); // delivery keeps its own copy
    EXPECT_TRUE(kiv::KivClient::get()->checkEventSubscription(KIV_EVENT_FLOW_DESTROYED, "test"));

    kiv_event_subscription_list list;
    // Enabling sends one subscription list with this session's ID. The daemon-gone handler is not
    // part of it, so the list has one entry.
    ASSERT_TRUE(fake::decode(daemon->queries(0xFD01).at(0).payload, list));
    EXPECT_EQ(list.sub_id, subId());
    ASSERT_EQ(list.num_subs, 1u);
    EXPECT_EQ(list.subs[0].event, KIV_EVENT_FLOW_DESTROYED);
    kiv::releaseRecord(list);

    auto t0 = Clock::now();
    // With no events queued, a zero wait returns -9 at once. A 100 ms wait returns -9 after about
    // that long; 90 ms allows for timer slack.
    EXPECT_EQ(kiv_event_timeddispatch(0), -9);
    EXPECT_LT(msSince(t0), 50);
    t0 = Clock::now();
    EXPECT_EQ(kiv_event_timeddispatch(100), -9);
    EXPECT_GE(msSince(t0), 90);

    for (uint64_t f : {1, 2, 3})
        sendFlowDestroyed(f);
    sync();
    // One dispatch runs all queued events in order, on the calling thread.
    EXPECT_EQ(kiv_event_dispatch(), 0);
    EXPECT_EQ(flows(), (std::vector<uint64_t>{1, 2, 3}));
    EXPECT_EQ(g_threads.at(0), QThread::currentThread());

    reset();
    // Seven events against a bound of 5: the oldest two are dropped, leaving 3 to 7.
    for (uint64_t f = 1; f <= 7; ++f)
        sendFlowDestroyed(f);
    sync();
    EXPECT_EQ(kiv_event_timeddispatch(1000), 0);
    EXPECT_EQ(flows(), (std::vector<uint64_t>{3, 4, 5, 6, 7})) << "the bound of 5 drops the oldest";

    // An event for another listener is dropped; one without a handler is logged and skipped.
    reset();
    LogCapture log;
    // The event for sub ID +100 is dropped with the unmarshalling log line. LOCATION_CHANGED has
    // no handler, so only flow 9 reaches the handler.
    sendFlowDestroyed(8, subId() + 100);
    kiv_event_notification other{};
    other.event = KIV_EVENT_LOCATION_CHANGED;
    daemon->sendEvent(subId(), other);
    sendFlowDestroyed(9);
    sync();
    EXPECT_EQ(kiv_event_dispatch(), 0);
    EXPECT_EQ(flows(), std::vector<uint64_t>{9});
    EXPECT_TRUE(log.contains("Error unmarshalling event: Invalid parameter"));
    EXPECT_TRUE(log.contains("Event KIV_EVENT_LOCATION_CHANGED not subscribed"));
}

TEST_F(ClientEvents, NestedAndConcurrentDispatchIsRefused)
{
    kiv_event_attr_t* attr = makeAttr(KIV_EVENT_DISPATCH_MODE_PULL);
    // The handler calls dispatch from inside a dispatch. It gets -15, which it stores in g_nested.
    attr->setSubscription(kiv::makeEventHandler([](const kiv_event_notification&, kiv_event_ctx) { g_nested = kiv_event_dispatch(); }),
                          KIV_EVENT_FLOW_DESTROYED);
    ASSERT_EQ(kiv_event_enable(attr), 0);
    kiv_event_attr_free(attr);
    sendFlowDestroyed(1);
    sync();
    LogCapture log;
    EXPECT_EQ(kiv_event_dispatch(), 0);
    EXPECT_EQ(g_nested.load(), -15);
    EXPECT_TRUE(log.contains("Cannot dispatch events from within an event handler or from two threads at the same time"));

    kiv_err_t first = 1;
    // The waiter blocks in a 1500 ms dispatch. 200 ms later a second thread's dispatch is refused
    // with -15, and the waiter ends with -9 because nothing arrived.
    std::thread waiter([&first] { first = kiv_event_timeddispatch(1500); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(kiv_event_timeddispatch(0), -15);
    waiter.join();
    EXPECT_EQ(first, -9);
}

TEST_F(ClientEvents, PushRunsHandlersInTheEventLoopThread)
{
    kiv_event_attr_t* attr = makeAttr(KIV_EVENT_DISPATCH_MODE_PUSH);
    ASSERT_EQ(kiv_event_enable(attr), 0);
    kiv_event_attr_free(attr);
    sendFlowDestroyed(41);
    sendFlowDestroyed(42);
    sync();
    // Push handlers run on their own, so the test polls for up to 1 s.
    for (int i = 0; i < 200 && flows().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(flows(), (std::vector<uint64_t>{41, 42}));
    EXPECT_EQ(g_threads.at(0), kiv::MainEventLoop::getThread());

    // A handler may call the daemon from the event-loop thread: it waits without blocking its answer.
    static std::atomic<int> fromHandler{1};
    attr = makeAttr(KIV_EVENT_DISPATCH_MODE_PUSH);
    // Destroying session 0 is answered with 0 by SetUp. A 0 here shows a daemon call made from the
    // event-loop thread still got its answer.
    attr->setSubscription(kiv::makeEventHandler([](const kiv_event_notification&, kiv_event_ctx) {
                              fromHandler = kiv_session_destroy(0);
                          }),
                          KIV_EVENT_FLOW_DESTROYED);
    ASSERT_EQ(kiv_event_enable(attr), 0);
    kiv_event_attr_free(attr);
    sendFlowDestroyed(43);
    sync();
    // Polls for up to 2 s while fromHandler is still at its start value 1.
    for (int i = 0; i < 400 && fromHandler.load() == 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(fromHandler.load(), 0);

    LogCapture log;
    // In push mode both dispatch calls are refused with -19.
    EXPECT_EQ(kiv_event_dispatch(), -19);
    EXPECT_TRUE(log.contains("Cannot call kiv_event_dispatch in PUSH mode"));
    EXPECT_EQ(kiv_event_timeddispatch(10), -19);
}

TEST_F(ClientEvents, PushNotifyNotifiesThenEachDispatchRunsOne)
{
    static std::atomic<QThread*> notifyThread{nullptr};
    // In push mode with a notify handler, each event only triggers a notification on the
    // event-loop thread. The handlers wait for dispatch, and each dispatch runs one event on the
    // caller's thread.
    kiv_event_attr_t* attr = makeAttr(KIV_EVENT_DISPATCH_MODE_PUSH, [](kiv_event_ctx) {
        notifyThread = QThread::currentThread();
        ++g_notified;
    });
    ASSERT_EQ(kiv_event_enable(attr), 0);
    kiv_event_attr_free(attr);
    sendFlowDestroyed(1);
    sendFlowDestroyed(2);
    sync();
    EXPECT_EQ(g_notified.load(), 2);
    EXPECT_EQ(notifyThread.load(), kiv::MainEventLoop::getThread());
    EXPECT_TRUE(flows().empty());
    EXPECT_EQ(kiv_event_dispatch(), 0);
    EXPECT_EQ(flows(), std::vector<uint64_t>{1});
    EXPECT_EQ(kiv_event_dispatch(), 0);
    EXPECT_EQ(flows(), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(g_threads.at(1), QThread::currentThread());
    LogCapture log;
    // With the queue empty, a further dispatch gives -19, and a timed dispatch is refused in push
    // mode.
    EXPECT_EQ(kiv_event_dispatch(), -19);
    EXPECT_TRUE(log.contains("kiv_event_dispatch called with no event available"));
    EXPECT_EQ(kiv_event_timeddispatch(10), -19);
    EXPECT_TRUE(log.contains("kiv_event_timeddispatch cannot be called in PUSH mode"));
}

TEST_F(ClientEvents, EnableAgainUnsubscribesFirstAndDisableSwitchesOff)
{
    kiv_event_attr_t* attr = makeAttr(KIV_EVENT_DISPATCH_MODE_PULL);
    ASSERT_EQ(kiv_event_enable(attr), 0);
    kiv_event_attr_t* empty = nullptr;
    ASSERT_EQ(kiv_event_attr_create(&empty), 0);
    // A second enable first unsubscribes with 0xFD02, then subscribes again with 0xFD01, which
    // gives the ID sequence at 640.
    ASSERT_EQ(kiv_event_enable(empty), 0);
    std::vector<uint16_t> ids;
    for (const fake::Query& q : daemon->queries())
        if (q.functionId == 0xFD01 || q.functionId == 0xFD02)
            ids.push_back(q.functionId);
    EXPECT_EQ(ids, (std::vector<uint16_t>{0xFD01, 0xFD02, 0xFD01}));
    kiv_event_subscription_list list;
    ASSERT_TRUE(fake::decode(daemon->queries(0xFD01).at(1).payload, list));
    EXPECT_EQ(list.num_subs, 0u) << "an empty list still goes to the daemon";
    kiv::releaseRecord(list);

    ASSERT_EQ(kiv_event_enable(attr), 0);
    // After disable, the check for FLOW_DESTROYED fails with a warning, and dispatch returns -19.
    ASSERT_EQ(kiv_event_disable(), 0);
    LogCapture log;
    EXPECT_FALSE(kiv::KivClient::get()->checkEventSubscription(KIV_EVENT_FLOW_DESTROYED, "kiv_test_fn"));
    EXPECT_TRUE(log.contains("KIV_EVENT_FLOW_DESTROYED should be subscribed to before calling kiv_test_fn in order to avoid "
                             "missing event notifications"));
    EXPECT_EQ(kiv_event_dispatch(), -19);
    kiv_event_attr_free(attr);
    kiv_event_attr_free(empty);
}

TEST_F(ClientEvents, DaemonGoneWakesThePullDispatcherAndLaterCallsFail)
{
    kiv_event_attr_t* attr = makeAttr(KIV_EVENT_DISPATCH_MODE_PULL);
    ASSERT_EQ(kiv_event_enable(attr), 0);
    kiv_event_attr_free(attr);
    kiv_err_t dispatched = 1;
    // The dispatcher blocks on an empty queue. The 100 ms sleep lets it start waiting before the
    // daemon drops the connection.
    std::thread dispatcher([&dispatched] { dispatched = kiv_event_dispatch(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    LogCapture log;
    daemon->dropClients();
    dispatcher.join();
    // On a loaded host the dispatcher may only arrive after the drop: it then delivers the queued
    // gone event (0) instead of being woken by it (-14); either way the handler ran once.
    EXPECT_TRUE(dispatched == -14 || dispatched == 0) << dispatched;
    EXPECT_EQ(g_gone.load(), 1);
    EXPECT_TRUE(log.contains("Lost connection with the KIV service"));

    const auto t0 = Clock::now();
    // After the loss, a 5 s dispatch returns -14 at once, and a new call fails with -8 or -10.
    // Both finish within 1 s, helped by the fixture's limit of 2 connection tries.
    EXPECT_EQ(kiv_event_timeddispatch(5000), -14) << "an aborted strategy does not wait";
    kiv_handle_t session = 0;
    const kiv_err_t rc = kiv_session_create(&session);
    EXPECT_TRUE(rc == -8 || rc == -10) << rc;
    EXPECT_LT(msSince(t0), 1000);
    // kiv_exit still succeeds after the connection is gone.
    EXPECT_EQ(kiv_exit(), 0);
}

TEST_F(ClientEvents, DaemonGoneInPushMode)
{
    kiv_event_attr_t* attr = makeAttr(KIV_EVENT_DISPATCH_MODE_PUSH);
    ASSERT_EQ(kiv_event_enable(attr), 0);
    kiv_event_attr_free(attr);
    daemon->dropClients();
    // The gone handler runs on the event-loop thread, so the test polls for up to 2 s.
    for (int i = 0; i < 400 && g_gone.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_gone.load(), 1);
}
