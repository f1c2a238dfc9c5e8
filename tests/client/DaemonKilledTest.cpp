// A client of a real kivd that is killed under it: the daemon-gone event arrives, and later
// calls fail at once instead of hanging, whichever thread makes them.

#include "KivdProcess.h"
#include "kiv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

const unsigned char* u(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

std::atomic<int> g_gone{0};

long long msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

TEST(ClientAgainstKivd, KilledDaemonGivesTheGoneEventAndCallsFailFast)
{
    e2e::Daemon kivd;
    ASSERT_TRUE(kivd.startServing({})) << kivd.output().toStdString();
    qputenv("KIV_IPC_PORT", QByteArray::number(kivd.port()));
    qputenv("KIV_IPC_CONN_TRIES", "2");
    kiv_client_attr_t attr{};
    ASSERT_EQ(kiv_init2(u("killed"), u("1.0"), &attr), 0) << kivd.output().toStdString();

    kiv_event_attr_t* events = nullptr;
    ASSERT_EQ(kiv_event_attr_create(&events), 0);
    kiv_event_attr_dispatch_mode_set(events, KIV_EVENT_DISPATCH_MODE_PUSH);
    kiv_event_attr_flow_destroyed_handler_set(events, [](kiv_event, kiv_handle_t, kiv_event_ctx) {});
    kiv_event_attr_daemon_gone_handler_set(events, [](kiv_event_ctx) { ++g_gone; });
    ASSERT_EQ(kiv_event_enable(events), 0);
    kiv_event_attr_free(events);

    kiv_handle_t session = 0;
    ASSERT_EQ(kiv_session_create(&session), 0);

    kivd.killHard();
    const auto t0 = std::chrono::steady_clock::now();
    while (g_gone.load() == 0 && msSince(t0) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(g_gone.load(), 1);

    // Calls from another thread and from this one come back with the lost connection or an
    // unreachable daemon, well before any reply time-out.
    kiv_err_t fromThread = 0;
    std::thread other([&fromThread] {
        kiv_handle_t s = 0;
        fromThread = kiv_session_create(&s);
    });
    other.join();
    EXPECT_TRUE(fromThread == KIV_ERR_CONNECTION_LOST || fromThread == KIV_ERR_KIV_UNAVAILABLE) << fromThread;
    const auto t1 = std::chrono::steady_clock::now();
    const kiv_err_t destroyed = kiv_session_destroy(session);
    EXPECT_TRUE(destroyed == KIV_ERR_CONNECTION_LOST || destroyed == KIV_ERR_KIV_UNAVAILABLE) << destroyed;
    EXPECT_LT(msSince(t1), 1000);
    EXPECT_EQ(kiv_exit(), 0);
}
