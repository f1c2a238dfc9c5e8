// The service-discovery query table on its own, with a backend that stands for the client:
// handles, the running flag around the daemon calls, lookups by identity, event ends, shutdown.

#include "SdQueryRace.h"
#include "SdQueryTable.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using kiv::SdQueryTable;

namespace {

// Stands in for the client behind the table: it records each handle sent to execute and cancel,
// counts the subscription checks and shutdown registrations, and returns whatever results a test
// has set.
class Backend : public SdQueryTable::Backend {
public:
    bool isStarted() override { return started; }
    void checkSubscription() override { ++subscriptionChecks; }
    void registerShutdown(SdQueryTable&) override { ++registrations; }
    // The handle is recorded and inExecute raised under the mutex, and waiters are woken before
    // the call blocks. While holdExecute is true a test thread can see a call sitting inside the
    // daemon call and release it later.
    int execute(const kiv_sd_query_impl_t& query) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        executed.push_back(query.handle);
        ++inExecute;
        changed.notify_all();
        changed.wait(lock, [this] { return !holdExecute; });
        --inExecute;
        return executeResult;
    }
    // Takes the same mutex as execute, so cancelled can be compared safely after another thread
    // has run.
    int cancel(uint32_t handle) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        cancelled.push_back(handle);
        return cancelResult;
    }
    void logError(const std::string& text) override { log += text + "\n"; }
    // The "info: " prefix lets a test tell an info line from an error line in the one log string.
    void logInfo(const std::string& text) override { log += "info: " + text + "\n"; }

    // Starts true so execute proceeds; one test sets it to false to get the -2 refusal.
    bool started = true;
    int subscriptionChecks = 0, registrations = 0;
    int executeResult = 0, cancelResult = 0;
    // Guards executed, cancelled, holdExecute and inExecute; changed signals both a call entering
    // execute and a release of the hold.
    std::mutex mutex;
    std::condition_variable changed;
    bool holdExecute = false;
    int inExecute = 0;
    std::vector<uint32_t> executed, cancelled;
    std::string log;
};

class SdTable : public ::testing::Test {
protected:
    Backend backend;
    // Declared after backend, so backend is constructed first and destroyed last, and it outlives
    // the table that refers to it.
    SdQueryTable table{backend, sdrace::releaseQuery};
};

} // namespace

TEST_F(SdTable, HandlesStartAtTwo)
{
    kiv_sd_query_impl_t* a = sdrace::newQuery();
    kiv_sd_query_impl_t* b = sdrace::newQuery();
    // The first handle given out is 2, the next is 3, and the handle is also written into the
    // record itself.
    EXPECT_EQ(table.insert(a), 2u);
    EXPECT_EQ(a->handle, 2u);
    EXPECT_EQ(table.insert(b), 3u);
    EXPECT_EQ(table.size(), 2u);
}

TEST_F(SdTable, ExecuteCancelAndTheEndEvent)
{
    kiv_sd_query_impl_t* q = sdrace::newQuery();
    const uint32_t handle = table.insert(q);
    // Cancelling a query that was never executed is refused with -19 and logged, without a daemon
    // call.
    EXPECT_EQ(table.cancel(q), -19);
    EXPECT_NE(backend.log.find("kiv_sd_query_cancel called with a query not executed"), std::string::npos);
    ASSERT_EQ(table.execute(q), 0);
    EXPECT_EQ(backend.registrations, 1);
    EXPECT_EQ(backend.subscriptionChecks, 1);
    EXPECT_EQ(table.execute(q), -19);
    EXPECT_NE(backend.log.find("kiv_sd_query_execute called a second time before kiv_sd_query_cancel or the query has completed"),
              std::string::npos);
    EXPECT_EQ(backend.executed.size(), 1u) << "a refused execute does not reach the daemon";

    // Results without an error keep it running; the last event (an error) ends it.
    ASSERT_NE(table.forEvent(handle, 0), nullptr);
    // A result event with status 0 leaves the query running, so a second execute is still refused.
    EXPECT_EQ(table.execute(q), -19);
    // With the high 32 bits set, the lookup still finds the query through its low 32 bits. The
    // nonzero status -14 ends the query, so the execute two lines down succeeds.
    const SdQueryTable::EntryRef entry = table.forEvent(0xFFFFFFFF00000000ull | handle, -14);
    ASSERT_NE(entry, nullptr) << "the low 32 bits name the query";
    EXPECT_EQ(entry->record(), q);
    ASSERT_EQ(table.execute(q), 0);
    EXPECT_EQ(backend.registrations, 1) << "the shutdown callback is registered once";

    // A failed cancel leaves the query running, a good one makes it idle.
    backend.cancelResult = -8;
    // A failing daemon cancel passes its -8 through unchanged and the query stays running, as the
    // refused execute then shows.
    EXPECT_EQ(table.cancel(q), -8);
    EXPECT_EQ(table.execute(q), -19);
    backend.cancelResult = 0;
    EXPECT_EQ(table.cancel(q), 0);
    EXPECT_EQ(table.cancel(q), -19);

    // An unknown handle yields nullptr and a log line that names the handle.
    EXPECT_EQ(table.forEvent(999, 0), nullptr);
    EXPECT_NE(backend.log.find("Received a SD event about an unknown query: 999"), std::string::npos);
}

TEST_F(SdTable, AFailedOrRefusedExecuteRollsTheFlagBack)
{
    kiv_sd_query_impl_t* q = sdrace::newQuery();
    table.insert(q);
    backend.executeResult = -8;
    // The daemon call fails, the running flag is rolled back, and the next cancel finds nothing
    // running. The shutdown registration still happened on this first attempt.
    EXPECT_EQ(table.execute(q), -8);
    EXPECT_EQ(table.cancel(q), -19) << "the query never ran";
    backend.started = false;
    // With the backend not started, execute returns -2 before any daemon call.
    EXPECT_EQ(table.execute(q), -2);
    EXPECT_NE(backend.log.find("kiv_sd_query_execute called but KIV is not initialized"), std::string::npos);
    EXPECT_EQ(backend.registrations, 1) << "registered once, by the first execute";
    backend.started = true;
    backend.executeResult = 0;
    EXPECT_EQ(table.execute(q), 0);
}

TEST_F(SdTable, TwoThreadsExecutingOneQueryReachTheDaemonOnce)
{
    kiv_sd_query_impl_t* q = sdrace::newQuery();
    table.insert(q);
    // Makes the first execute block inside the backend until the hold is cleared below.
    backend.holdExecute = true;
    auto first = std::async(std::launch::async, [&] { return table.execute(q); });
    {
        std::unique_lock<std::mutex> lock(backend.mutex);
        // Waits up to 5 s, under the backend mutex, until the other thread is inside the daemon
        // call.
        ASSERT_TRUE(backend.changed.wait_for(lock, std::chrono::seconds(5), [&] { return backend.inExecute == 1; }));
    }
    // The first call is inside the daemon call: the query already counts as running.
    EXPECT_EQ(table.execute(q), -19);
    {
        // The hold is cleared under the mutex before notifying, so the waiting predicate cannot
        // miss the change.
        std::lock_guard<std::mutex> lock(backend.mutex);
        backend.holdExecute = false;
        backend.changed.notify_all();
    }
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(backend.executed.size(), 1u);
}

TEST_F(SdTable, DestroyedPointersAreRefusedAndEventsKeepTheirQuery)
{
    kiv_sd_query_impl_t* q = sdrace::newQuery();
    const uint32_t handle = table.insert(q);
    ASSERT_EQ(table.execute(q), 0);
    // This EntryRef is kept across destroy, to show that a delivery in progress keeps its record.
    const SdQueryTable::EntryRef delivering = table.forEvent(handle, 0);
    ASSERT_NE(delivering, nullptr);

    // Destroying a running query cancels it through the backend, which logs an info line, and
    // removes it from the table.
    EXPECT_EQ(table.destroy(q), 0);
    EXPECT_NE(backend.log.find("info: Canceling pending query " + std::to_string(handle)), std::string::npos);
    EXPECT_EQ(backend.cancelled, std::vector<uint32_t>{handle});
    EXPECT_EQ(table.size(), 0u);
    // The delivery still holds the record; the table no longer knows the pointer.
    EXPECT_EQ(delivering->record()->service_type[0], '_');
    // After destroy, the pointer is unknown to the table: execute, cancel and destroy all return
    // -3, and the old handle finds nothing.
    EXPECT_EQ(table.execute(q), -3);
    EXPECT_EQ(table.cancel(q), -3);
    EXPECT_EQ(table.destroy(q), -3);
    EXPECT_EQ(table.forEvent(handle, 0), nullptr);

    // An idle query goes without a daemon call; a failed cancel is logged and still destroys.
    kiv_sd_query_impl_t* idle = sdrace::newQuery();
    table.insert(idle);
    // The query is idle, so no cancel reaches the backend; cancelled still holds only the earlier
    // handle.
    EXPECT_EQ(table.destroy(idle), 0);
    EXPECT_EQ(backend.cancelled.size(), 1u);
    kiv_sd_query_impl_t* failing = sdrace::newQuery();
    const uint32_t failingHandle = table.insert(failing);
    ASSERT_EQ(table.execute(failing), 0);
    backend.cancelResult = -8;
    // The daemon cancel fails, yet destroy returns 0 and logs the failure.
    EXPECT_EQ(table.destroy(failing), 0);
    EXPECT_NE(backend.log.find("Failed to cancel query " + std::to_string(failingHandle)), std::string::npos);
}

TEST_F(SdTable, ShutdownCancelsRunningQueriesAndEmptiesTheTable)
{
    kiv_sd_query_impl_t* a = sdrace::newQuery();
    kiv_sd_query_impl_t* b = sdrace::newQuery();
    kiv_sd_query_impl_t* idle = sdrace::newQuery();
    const uint32_t ha = table.insert(a), hb = table.insert(b);
    table.insert(idle);
    ASSERT_EQ(table.execute(a), 0);
    ASSERT_EQ(table.execute(b), 0);
    // Cancels only the running queries, in insertion order ({ha, hb}); the idle one gets no
    // cancel. The table is emptied either way.
    table.shutdown();
    EXPECT_EQ(backend.cancelled, (std::vector<uint32_t>{ha, hb}));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.execute(a), -3);

    // After a new start the callback is registered again.
    kiv_sd_query_impl_t* c = sdrace::newQuery();
    table.insert(c);
    ASSERT_EQ(table.execute(c), 0);
    // Shutdown cleared the registration, so the first execute after it registers again, making 2.
    EXPECT_EQ(backend.registrations, 2);
}

// Runs sdrace::run for 300 ms and checks that it did at least 100 operations and left no entries
// after shutdown.
TEST(SdTableRace, TwoThreadsForAWhile)
{
    // The ThreadSanitizer build runs the same for longer; here it runs under the memory checks.
    const sdrace::Result result = sdrace::run(std::chrono::milliseconds(300));
    EXPECT_GT(result.operations, 100);
    EXPECT_EQ(result.leftAfterShutdown, 0u);
}
