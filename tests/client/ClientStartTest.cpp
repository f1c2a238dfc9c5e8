// Start and stop of the library against a stand-in daemon.

#include "ClientFixture.h"
#include "rpc/Rpc.h"

#include <string>
#include <vector>

namespace {
// Bumped by post-exit hooks; it is file-scope and outlives tests, so each test that reads it
// resets it first.
int postExitCalls = 0;
} // namespace

TEST_F(ClientWithDaemon, StartChecksTheVersionThenSendsTheAttributes)
{
    kiv_client_attr_t* attr = nullptr;
    ASSERT_EQ(kiv_client_attr_create(&attr), 0);
    kiv_map_t* props = nullptr;
    ASSERT_EQ(kiv_map_create(&props), 0);
    ASSERT_EQ(kiv_map_add(props, u("role"), u("softphone")), 0);
    ASSERT_EQ(kiv_client_attr_set_properties(attr, props), 0);
    kiv_map_free(props);
    // 128 characters is accepted as a name.
    const std::string name(128, 'n'); // the longest name allowed
    ASSERT_EQ(kiv_init2(u(name.c_str()), u("2.5"), attr), 0);

    // Start sends exactly two queries in this order: the version check, then the client
    // attributes.
    const std::vector<fake::Query> q = daemon->queries();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].functionId, 0x0302);
    kiv_version_t version;
    ASSERT_TRUE(fake::decode(q[0].payload, version));
    EXPECT_EQ(version.major, 4);
    EXPECT_EQ(version.minor, 1);
    EXPECT_EQ(version.service_pack, 6);
    EXPECT_EQ(version.hot_fix, 0);
    EXPECT_EQ(version.build, 0u);
    // Function 0xFD08 carries the name, the version text and the properties map.
    EXPECT_EQ(q[1].functionId, 0xFD08);
    kiv_set_client_attributes_t sent;
    ASSERT_TRUE(fake::decode(q[1].payload, sent));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(sent.name)), name);
    EXPECT_STREQ(reinterpret_cast<char*>(sent.version), "2.5");
    ASSERT_EQ(sent.attr.properties.num_items, 1u);
    EXPECT_STREQ(reinterpret_cast<char*>(sent.attr.properties.items[0].value), "softphone");
    // The decoded record owns its allocations and is released with kiv::releaseRecord.
    kiv::releaseRecord(sent);
    EXPECT_EQ(attr->properties.num_items, 1u) << "the caller's record is untouched";
    kiv_client_attr_free(attr);

    kiv_version_t daemonVersion{9, 8, 7, 6, 5, nullptr};
    daemon->answerWith(0x0301, 0, enc(daemonVersion));
    kiv_version_t got{};
    ASSERT_EQ(kiv_get_srv_version(&got), 0);
    EXPECT_EQ(got.major, 9);
    EXPECT_EQ(got.build, 5u);

    LogCapture log;
    kiv_client_attr_t empty{};
    // A second start is refused with -1 and logged, even with valid arguments.
    EXPECT_EQ(kiv_init2(u("x"), u("y"), &empty), -1);
    EXPECT_TRUE(log.contains("Calling kiv_initx a second time"));
    // A null attribute gets -3 ahead of the already-started check.
    EXPECT_EQ(kiv_init2(u("x"), u("y"), nullptr), -3) << "argument checks come first";
    // All the calls above shared one connection.
    EXPECT_EQ(daemon->connections(), 1);
}

TEST_F(ClientWithDaemon, ExitRunsCallbacksInOrderThenTheHookAndStartsAgain)
{
    // Debug logging goes to stdout for this test and is set back to info at 320.
    ASSERT_EQ(kiv_log_client_debug_enable("client", "stdout;debug"), 0);
    start();
    std::vector<std::string> ran;
    // Shutdown callbacks run in registration order inside kiv_exit while the Rpc still exists,
    // hence "first, connected".
    kiv::KivClient::get()->registerShutdownCallback([&ran](kiv::KivClient&) {
        ran.push_back(kiv::Rpc::get() ? "first, connected" : "first, too late");
    });
    kiv::KivClient::get()->registerShutdownCallback([&ran](kiv::KivClient&) { ran.push_back("second"); });
    // kiv_exit returns whatever the post-exit hook returns, here 7.
    kiv_set_post_exit([] { return 7; });
    EXPECT_EQ(kiv_exit(), 7);
    EXPECT_EQ(ran, (std::vector<std::string>{"first, connected", "second"}));
    EXPECT_EQ(kiv::KivClient::get(), nullptr);
    // Exit sends one 0xFD02 query.
    EXPECT_EQ(daemon->queries(0xFD02).size(), 1u) << "events were switched off at the daemon";

    {
        LogCapture log;
        // Exiting again fails with -2 and does not rerun the callbacks, as the count of 2 at 314
        // shows.
        EXPECT_EQ(kiv_exit(), -2);
        EXPECT_TRUE(log.contains("kiv_exit called when kiv_init has not been called"));
    }
    EXPECT_EQ(ran.size(), 2u);

    LogCapture log;
    // Starting again reuses the QCoreApplication made by the first start.
    start();
    EXPECT_TRUE(log.contains("Not creating a QCoreApplication (already done)"));
    EXPECT_EQ(kiv_exit(), 7);
    kiv_log_client_debug_enable("client", "stdout;info");
}

TEST_F(ClientWithDaemon, FailedPreInitHookStopsTheStart)
{
    postExitCalls = 0;
    // The pre-init hook's -5 becomes init's result, the post-exit hook still runs once, and no
    // query is sent.
    kiv_set_pre_init([] { return -5; });
    kiv_set_post_exit([] { return ++postExitCalls; });
    kiv_client_attr_t attr{};
    EXPECT_EQ(kiv_init2(u("a"), u("b"), &attr), -5);
    EXPECT_EQ(postExitCalls, 1);
    EXPECT_EQ(kiv_exit(), -2);
    EXPECT_TRUE(daemon->queries().empty());
}

TEST_F(ClientWithDaemon, RefusedVersionLeavesTheLibraryStopped)
{
    // The daemon refuses the version check with -18: init returns it, no client exists, and later
    // calls get -2.
    daemon->answerWith(0x0302, -18);
    kiv_client_attr_t attr{};
    EXPECT_EQ(kiv_init2(u("a"), u("b"), &attr), -18);
    EXPECT_EQ(kiv::KivClient::get(), nullptr);
    kiv_handle_t session = 0;
    EXPECT_EQ(kiv_session_create(&session), -2);

    // A refused attribute call is reported, and the library stays started.
    daemon->answerWith(0x0302, 0);
    // The attribute call is refused with -1; init returns that code, yet the client remains.
    daemon->answerWith(0xFD08, -1);
    EXPECT_EQ(kiv_init2(u("a"), u("b"), &attr), -1);
    EXPECT_NE(kiv::KivClient::get(), nullptr);
}

TEST_F(ClientWithDaemon, NoDaemonThenADaemon)
{
    const quint16 port = daemon->port();
    // With no daemon listening, init fails with -10 in under 5 seconds and runs the post-exit hook
    // once.
    fake::FakeDaemon::stop(daemon);
    daemon = nullptr;
    postExitCalls = 0;
    kiv_set_post_exit([] { return ++postExitCalls; });
    kiv_client_attr_t attr{};
    const auto t0 = Clock::now();
    EXPECT_EQ(kiv_init2(u("a"), u("b"), &attr), -10);
    EXPECT_LT(msSince(t0), 5000);
    EXPECT_EQ(postExitCalls, 1);

    // Once a daemon is up, init succeeds, so the failed attempt left no state behind.
    daemon = fake::FakeDaemon::start();
    ASSERT_NE(daemon->port(), 0);
    (void)port;
    EXPECT_EQ(kiv_init2(u("a"), u("b"), &attr), 0);
}

TEST_F(ClientWithDaemon, ExitWithACallInFlightReturns)
{
    start();
    daemon->on(0x0401, [](const fake::Query&) {
        fake::Answer a;
        a.none = true;
        return a;
    });
    kiv_err_t inFlight = 1;
    std::thread caller([&inFlight] {
        kiv_handle_t session = 0;
        inFlight = kiv_session_create(&session);
    });
    // Exit starts only after the daemon has received the query, so it meets a call truly in
    // flight.
    ASSERT_TRUE(daemon->waitForQueries(0x0401, 1, 3000));
    const auto t0 = Clock::now();
    EXPECT_EQ(kiv_exit(), 0);
    EXPECT_LT(msSince(t0), 2000) << "the call in flight does not hold the stop up to its time-out";
    caller.join();
    // The blocked call is released with KIV_ERR_CONNECTION_LOST.
    EXPECT_EQ(inFlight, KIV_ERR_CONNECTION_LOST);
}
