// The library's one connection shared by many application threads against a real kivd: every
// answer must be its own call's and every event must arrive once, and a call made while no other
// thread calls must be read by its own thread, leaving the event-loop thread asleep.
#include "KivdProcess.h"
#include "TestAddresses.h"
#include "runtime/MainEventLoop.h"
#include "kiv.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <atomic>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

// kiv_init2 takes its strings as unsigned char.
const unsigned char* u(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// kivd quiet (nobody reads its output during the run), with a session per thread.
void startQuietKivd(e2e::Daemon& kivd)
{
    // Raises the session limit to 64, above the 16 sessions the threaded test opens, and turns all
    // logging off.
    kivd.start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"),
                kivd.writeConfig("[Session]\nclientlimits.max_sessions=64\n", "[Loggers]\ndefault=off\n")});
    // Points the library in this process at the daemon just started.
    qputenv("KIV_IPC_PORT", QByteArray::number(kivd.port()));
    // kiv_init2 tries again while kivd is still starting.
    qputenv("KIV_IPC_CONN_TRIES", "40");
}

// Every FLOW_DESTROYED event by handle, counted in the library's thread.
struct EventLog {
    // Guards seen; total is atomic, so the waiting loop can poll it without the mutex.
    std::mutex mutex;
    std::unordered_map<kiv_handle_t, int> seen;
    std::atomic<size_t> total{0};
};
// The handler reaches the log through this pointer. It is null outside the test, so a stray event
// is ignored.
EventLog* g_events = nullptr;

// Counts each FLOW_DESTROYED event per handle. The test expects these handles to be the views'
// handles, each exactly once.
void flowDestroyed(kiv_event event, kiv_handle_t flow, kiv_event_ctx)
{
    if (event != KIV_EVENT_FLOW_DESTROYED || !g_events)
        return;
    std::lock_guard<std::mutex> lock(g_events->mutex);
    ++g_events->seen[flow];
    ++g_events->total;
}

// Filled by one thread only. calls counts library calls made, wrong holds at most 10 failures, and
// flows and views keep every handle handed out for the uniqueness check.
struct ThreadResult {
    int calls = 0;
    std::vector<std::string> wrong;
    std::vector<kiv_handle_t> views;
    std::vector<kiv_handle_t> flows;
};

void note(ThreadResult& r, const std::string& what)
{
    // The cap keeps a broken run from filling memory and output with thousands of messages.
    if (r.wrong.size() < 10)
        r.wrong.push_back(what);
}

// One thread's share: a session, then rounds of a version call, a read/write flow on a 5-tuple of
// its own and a view of it, a metadata set and get carrying the thread and round, and the flow's
// destruction, which takes the view along and sends its FLOW_DESTROYED event.
void callRounds(int thread, int calls, const kiv_version_t& expected, ThreadResult& r)
{
    kiv_handle_t session = 0;
    if (kiv_session_create(&session) != 0) {
        note(r, "session create");
        return;
    }
    ++r.calls;
    const kiv_netaddr_t remote = testaddr::v4(0x0A010001u + (uint32_t(thread) << 8), 9000);
    // The session counts as 1 call and each round adds 6, so with 10000 calls a thread runs 1667
    // rounds and ends at 10003.
    for (uint32_t round = 0; r.calls < calls; ++round) {
        const std::string where = " (thread " + std::to_string(thread) + ", round " + std::to_string(round) + ")";
        kiv_version_t v{};
        if (kiv_get_srv_version(&v) != 0 || v.major != expected.major || v.minor != expected.minor
            || v.build != expected.build)
            note(r, "version" + where);
        // The local port changes per round; 1667 rounds reach port 11666 at most, so the uint16
        // never wraps.
        const kiv_netaddr_t local = testaddr::v4(0x0A000001u, uint16_t(10000 + round));
        kiv_handle_t flow = 0, view = 0;
        if (kiv_flow_create(session, &local, &remote, KIV_IP_PROTOCOL_UDP, &flow) != 0 || flow == 0) {
            note(r, "flow create" + where);
            // The rest of the round needs the flow, so the thread stops on a failed create.
            break;
        }
        // The view must be a distinct nonzero handle; getting the flow's own handle back would be
        // a mixed-up answer.
        if (kiv_flow_view_create(session, &local, &remote, KIV_IP_PROTOCOL_UDP, &view) != 0 || view == 0
            || view == flow) {
            note(r, "view create" + where);
            break;
        }
        r.flows.push_back(flow);
        r.views.push_back(view);
        // The attributes carry this thread and round, so an answer meant for another thread's call
        // fails the get check.
        kiv_md_attribute_t attrs[2] = {};
        attrs[0].id = 1;
        attrs[0].value.datatype = KIV_DATA_TYPE_UINT32;
        attrs[0].value.u.ulvalue = uint32_t(thread);
        attrs[1].id = 2;
        attrs[1].value.datatype = KIV_DATA_TYPE_UINT32;
        attrs[1].value.u.ulvalue = round;
        kiv_md_attribute_list_t list{2, attrs};
        if (kiv_md_set_attributes(flow, &list) != 0)
            note(r, "metadata set" + where);
        kiv_md_attribute_list_t* got = nullptr;
        if (kiv_md_get_attributes(flow, &got) != 0 || !got || got->num_attrs != 2
            || got->attrs[0].value.u.ulvalue != uint32_t(thread) || got->attrs[1].value.u.ulvalue != round)
            note(r, "metadata get" + where);
        kiv_md_attribute_list_free(got);
        if (kiv_flow_destroy(flow) != 0)
            note(r, "flow destroy" + where);
        // Six calls per round: version, flow create, view create, metadata set, metadata get and
        // flow destroy.
        r.calls += 6;
    }
    kiv_session_destroy(session);
}

// Sums the voluntary and nonvoluntary switch counts from /proc/self/task/<tid>/status; returns -1
// if the file cannot be opened.
long contextSwitches(long tid)
{
    QFile status(QStringLiteral("/proc/self/task/%1/status").arg(tid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    long total = 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
            total += line.mid(line.indexOf(':') + 1).trimmed().toLong();
    return total;
}

long eventLoopThreadId()
{
    // Records the kernel thread id of the thread it runs on. tid is read right after the call, so
    // the run must have finished by the time runInEventLoopThread returns.
    struct Id : kiv::MainEventLoop::Runnable {
        long tid = 0;
        void run() override { tid = long(::syscall(SYS_gettid)); }
    } id;
    kiv::MainEventLoop::runInEventLoopThread(id);
    return id.tid;
}

} // namespace

TEST(ThreadedCallsAgainstKivd, EveryAnswerIsItsCallsAndEveryEventArrivesOnce)
{
    constexpr int Threads = 16;
    constexpr int CallsPerThread = 10000;
    e2e::Daemon kivd;
    startQuietKivd(kivd);
    kiv_client_attr_t attr{};
    ASSERT_EQ(kiv_init2(u("threaded"), u("1.0"), &attr), 0) << kivd.output().toStdString();

    EventLog events;
    g_events = &events;
    kiv_event_attr_t* eventAttr = nullptr;
    ASSERT_EQ(kiv_event_attr_create(&eventAttr), 0);
    // Push mode runs flowDestroyed in the library's thread as events arrive.
    ASSERT_EQ(kiv_event_attr_dispatch_mode_set(eventAttr, KIV_EVENT_DISPATCH_MODE_PUSH), 0);
    ASSERT_EQ(kiv_event_attr_flow_destroyed_handler_set(eventAttr, flowDestroyed), 0);
    ASSERT_EQ(kiv_event_enable(eventAttr), 0);
    kiv_event_attr_free(eventAttr);

    kiv_version_t expected{};
    // Taken once before the threads start, so each thread can compare every version answer against
    // it.
    ASSERT_EQ(kiv_get_srv_version(&expected), 0);
    std::vector<ThreadResult> results(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([t, &expected, &results] { callRounds(t, CallsPerThread, expected, results[size_t(t)]); });
    for (std::thread& t : threads)
        t.join();

    // Every flow and view handle from all threads goes into one map; a count above 1 means one
    // handle was handed to two calls.
    std::unordered_map<kiv_handle_t, int> handles;
    size_t views = 0;
    for (int t = 0; t < Threads; ++t) {
        const ThreadResult& r = results[size_t(t)];
        EXPECT_GE(r.calls, CallsPerThread) << "thread " << t;
        for (const std::string& w : r.wrong)
            ADD_FAILURE() << "wrong answer: " << w;
        for (kiv_handle_t h : r.flows)
            ++handles[h];
        for (kiv_handle_t h : r.views)
            ++handles[h];
        views += r.views.size();
    }
    for (const auto& [handle, count] : handles)
        ASSERT_EQ(count, 1) << "handle 0x" << std::hex << handle << " handed to two calls";

    QElapsedTimer clock;
    clock.start();
    // Waits up to 30 s for one event per view.
    while (events.total.load() < views && clock.elapsed() < 30000)
        QThread::msleep(20);
    // Any late duplicate would come right behind.
    QThread::msleep(100);
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        // Together with the per-view counts and the size check, this rules out lost events,
        // duplicate events and events for handles not created here.
        EXPECT_EQ(events.total.load(), views);
        size_t missing = 0;
        for (const ThreadResult& r : results)
            for (kiv_handle_t view : r.views) {
                auto it = events.seen.find(view);
                if (it == events.seen.end())
                    ++missing;
                else
                    EXPECT_EQ(it->second, 1) << "view 0x" << std::hex << view;
            }
        EXPECT_EQ(missing, 0u);
        EXPECT_EQ(events.seen.size(), views) << "events for handles that were no views of ours";
    }
    // The library stops before g_events is cleared, so the handler never reads a pointer to a dead
    // local.
    kiv_exit();
    g_events = nullptr;
}

TEST(ThreadedCallsAgainstKivd, AnUncontendedCallLeavesTheEventLoopAsleep)
{
    e2e::Daemon kivd;
    startQuietKivd(kivd);
    kiv_client_attr_t attr{};
    ASSERT_EQ(kiv_init2(u("uncontended"), u("1.0"), &attr), 0) << kivd.output().toStdString();
    kiv_version_t v{};
    // The first call is made before the baseline is taken, so its switches do not count.
    ASSERT_EQ(kiv_get_srv_version(&v), 0);

    const long loop = eventLoopThreadId();
    const long before = contextSwitches(loop);
    ASSERT_GE(before, 0);
    // 2000 calls against a limit of Calls / 20 = 100 switches of the event-loop thread.
    constexpr int Calls = 2000;
    for (int i = 0; i < Calls; ++i)
        ASSERT_EQ(kiv_get_srv_version(&v), 0);
    const long switches = contextSwitches(loop) - before;
    // Each call read by the event-loop thread would wake it once or more.
    EXPECT_LT(switches, Calls / 20) << switches << " switches of the event-loop thread for " << Calls << " calls";
    kiv_exit();
}
