// Calls per second and p50/p99 latency of C-API calls (kiv_get_srv_version, kiv_session_create
// with kiv_session_destroy, and kiv_md_set_attributes with kiv_md_get_attributes of 10
// attributes on a flow of the thread's own, also each beside a version call in the same
// iteration) from 1, 4 and 16 application threads, beside a bare TCP echo of a similar size over
// loopback in the same run. The application, its
// event-loop thread, the daemon and the echo server all run on CPU 0, so no cross-CPU wake-up
// is measured.
//
// Last, calls per second of the version call from 1 and 16 threads (from their latencies), and
// from 32 client processes at once beside 32 clients of a bare epoll echo server, all on CPU 0.
//
// The daemon is the kivd built with this program, or the one KIV_BENCH_KIVD names (it must offer
// the Tech and Session services); with KIV_BENCH_KIVD=stand-in the tests' stand-in daemon, forked
// from this program, answers the same function IDs, and the figures are those of the client
// library and the transport alone.
#include "BenchNet.h"
#include "FakeDaemon.h"
#include "ManyProcesses.h"
#include "runtime/MainEventLoop.h"
#include "kiv.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace benchnet;

namespace {

// A version query on the wire: frame length, RPC header, no payload; the answer adds a result
// code and the 16-byte version record.
constexpr uint32_t EchoBytes = 3 + 16 + 4 + 16;

// kivd listens on the IPv6 loopback address where the host has one, else on 127.0.0.1.
bool daemonListens(uint16_t port)
{
    const int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(port);
    const bool v6 = fd6 >= 0 && ::connect(fd6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    if (fd6 >= 0)
        ::close(fd6);
    if (v6)
        return true;
    const int fd = connectLoopback(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

void echoConnection(int fd)
{
    setNoDelay(fd);
    char buf[EchoBytes];
    while (readFull(fd, buf, sizeof buf) && writeFull(fd, buf, sizeof buf)) {
    }
    ::close(fd);
}

// Ten unsigned 32-bit attributes, the first five flagged.
struct MetadataList {
    kiv_md_attribute_t attrs[10];
    kiv_md_attribute_list_t list{10, attrs};
    MetadataList()
    {
        for (uint32_t i = 0; i < 10; ++i) {
            attrs[i] = kiv_md_attribute_t{};
            attrs[i].id = i + 1;
            attrs[i].value.datatype = KIV_DATA_TYPE_UINT32;
            attrs[i].value.u.ulvalue = i * 1000;
            attrs[i].signal = i < 5;
        }
    }
};

struct Ports {
    uint16_t daemon = 0;
    uint16_t echo = 0;
};

pid_t g_kivdPid = -1;
Ports g_ports;
uint16_t g_epollEchoPort = 0;
std::string g_daemonKind;

// Forks the echo server, and the stand-in daemon unless kivd is used; both pinned to CPU 0.
pid_t startPeers(bool standIn, int argc, char** argv)
{
    return forkServer(&g_ports, sizeof g_ports, [&](int readyFd) {
        pinToCpu0();
        Ports mine;
        acceptForever(listenLoopback(mine.echo), echoConnection);
        QCoreApplication app(argc, argv);
        if (standIn) {
            kiv::MainEventLoop::startThread();
            fake::FakeDaemon* daemon = fake::FakeDaemon::start();
            daemon->setRecording(false);
            kiv_version_t version{4, 1, 6, 0, 0, nullptr};
            daemon->answerWith(0x0301, 0, fake::encode(version));
            daemon->answerWith(0x0401, 0, fake::encode(uint64_t(0x0100000000000001ull)));
            daemon->answerWith(0x0402, 0);
            daemon->answerWith(0x0406, 0, fake::encode(uint64_t(0x0200000000000002ull)));
            daemon->answerWith(0x0407, 0);
            MetadataList ten;
            daemon->answerWith(0x0904, 0);
            daemon->answerWith(0x0905, 0, fake::encode(ten.list));
            mine.daemon = daemon->port();
        }
        sendReady(readyFd, mine);
        for (;;)
            ::pause();
    });
}

// kivd on a private port, pinned to CPU 0; waits until it accepts connections.
bool startKivd(const char* program)
{
    uint16_t port = 0;
    const int probe = listenLoopback(port);
    ::close(probe);
    char dir[] = "/tmp/kiv-bench-XXXXXX";
    if (!::mkdtemp(dir))
        return false;
    const std::string conf = std::string(dir) + "/kiv.ini";
    if (FILE* f = std::fopen(conf.c_str(), "w")) {
        // Quiet, room for one session per application thread (16 beside the limit of 10) and for the
        // connections of the many-process case.
        std::fputs("[Loggers]\ndefault=off\n[Session]\nclientlimits.max_sessions=64\n[IPC]\nmax_connections=256\n", f);
        std::fclose(f);
    }
    g_kivdPid = ::fork();
    if (g_kivdPid == 0) {
        pinToCpu0();
        ::setenv("KIV_IPC_PORT", std::to_string(port).c_str(), 1);
        ::setenv("KIV_STATE_DIR", dir, 1);
        ::setenv("KIV_RUNTIME_DIR", dir, 1);
        ::execl(program, program, "-exec", "-nodefer", "-f", conf.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 100; ++i) {
        if (daemonListens(port)) {
            g_ports.daemon = port;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::mutex g_samplesMutex;
std::map<std::string, std::vector<double>> g_samples;

// Per-thread latencies, merged under the benchmark's name when the thread's loop ends.
class Latencies {
public:
    Latencies(const benchmark::State& state, const char* name)
        : _key(std::string(name) + " threads " + std::to_string(state.threads()))
    {
        _us.reserve(1 << 16);
    }
    ~Latencies()
    {
        std::lock_guard<std::mutex> lock(g_samplesMutex);
        auto& all = g_samples[_key];
        all.insert(all.end(), _us.begin(), _us.end());
    }
    template <class F>
    bool measure(F f)
    {
        return timed(_us, f);
    }
private:
    std::string _key;
    std::vector<double> _us;
};

void BM_Version(benchmark::State& state)
{
    Latencies lat(state, "kiv_get_srv_version");
    kiv_version_t v;
    for (auto _ : state)
        if (!lat.measure([&v] { return kiv_get_srv_version(&v) == 0; })) {
            state.SkipWithError("kiv_get_srv_version failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

void BM_SessionCreateDestroy(benchmark::State& state)
{
    Latencies lat(state, "kiv_session_create+destroy");
    for (auto _ : state)
        if (!lat.measure([] {
                kiv_handle_t session = 0;
                return kiv_session_create(&session) == 0 && kiv_session_destroy(session) == 0;
            })) {
            state.SkipWithError("kiv_session_create or kiv_session_destroy failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

// Flagged attributes need the RSVP instance, which kivd does not run here: the list is sent
// unflagged, so each set stores it and calls the traffic rules.
struct UnflaggedList : MetadataList {
    UnflaggedList()
    {
        for (auto& a : attrs)
            a.signal = false;
    }
};

// A flow of the thread's own and the list to set on it; the flow is destroyed with its session
// at the end, and the benchmark is skipped when it cannot be made.
struct AttributeFlow {
    kiv_handle_t session = 0;
    kiv_handle_t flow = 0;
    bool made = false;
    const UnflaggedList ten;
    explicit AttributeFlow(benchmark::State& state)
    {
        kiv_netaddr_t local{}, remote{};
        auto* l = reinterpret_cast<sockaddr_in*>(&local);
        auto* r = reinterpret_cast<sockaddr_in*>(&remote);
        l->sin_family = r->sin_family = AF_INET;
        l->sin_addr.s_addr = htonl(0x0a000001);
        r->sin_addr.s_addr = htonl(0x0a000002);
        l->sin_port = htons(uint16_t(20000 + state.thread_index()));
        r->sin_port = htons(9000);
        made = kiv_session_create(&session) == 0
               && kiv_flow_create(session, &local, &remote, KIV_IP_PROTOCOL_UDP, &flow) == 0;
        if (!made)
            state.SkipWithError("no flow to set attributes on");
    }
    ~AttributeFlow()
    {
        if (flow)
            kiv_flow_destroy(flow);
        if (session)
            kiv_session_destroy(session);
    }
};

void BM_MetadataSetGet(benchmark::State& state)
{
    Latencies lat(state, "kiv_md_set+get_attributes (10)");
    const AttributeFlow own(state);
    if (!own.made)
        return;
    const kiv_handle_t flow = own.flow;
    for (auto _ : state)
        if (!lat.measure([&] {
                kiv_md_attribute_list_t* got = nullptr;
                const bool ok = kiv_md_set_attributes(flow, &own.ten.list) == 0 && kiv_md_get_attributes(flow, &got) == 0;
                kiv_md_attribute_list_free(got);
                return ok;
            })) {
            state.SkipWithError("kiv_md_set_attributes or kiv_md_get_attributes failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

// The version call, the set and the get one after the other in each iteration, each timed on
// its own: the three see the same host load, so their ratio does not drift with it as the
// ratio of two benchmarks run one after the other does.
void BM_MetadataBesideVersion(benchmark::State& state)
{
    Latencies version(state, "interleaved kiv_get_srv_version");
    Latencies set(state, "interleaved kiv_md_set_attributes (10)");
    Latencies get(state, "interleaved kiv_md_get_attributes (10)");
    const AttributeFlow own(state);
    if (!own.made)
        return;
    const kiv_handle_t flow = own.flow;
    kiv_version_t v;
    for (auto _ : state) {
        kiv_md_attribute_list_t* got = nullptr;
        const bool ok = version.measure([&v] { return kiv_get_srv_version(&v) == 0; })
                        && set.measure([&] { return kiv_md_set_attributes(flow, &own.ten.list) == 0; })
                        && get.measure([&] { return kiv_md_get_attributes(flow, &got) == 0; });
        kiv_md_attribute_list_free(got);
        if (!ok) {
            state.SkipWithError("a version or metadata call failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TcpEcho(benchmark::State& state)
{
    Latencies lat(state, "bare TCP echo");
    const int fd = connectLoopback(g_ports.echo);
    char out[EchoBytes] = {}, in[EchoBytes];
    for (auto _ : state)
        if (!lat.measure([&] { return writeFull(fd, out, sizeof out) && readFull(fd, in, sizeof in); })) {
            state.SkipWithError("echo failed");
            break;
        }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Version)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_SessionCreateDestroy)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_MetadataSetGet)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_MetadataBesideVersion)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_TcpEcho)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

double meanOf(const std::vector<double>& us)
{
    double sum = 0;
    for (double u : us)
        sum += u;
    return us.empty() ? 0 : sum / double(us.size());
}

// Calls per second of threads that call back to back: each spends its whole time in calls.
double callsPerSecond(const std::string& key, int threads)
{
    const auto it = g_samples.find(key + " threads " + std::to_string(threads));
    if (it == g_samples.end() || it->second.empty())
        return 0;
    return double(threads) * 1e6 / meanOf(it->second);
}

void printThroughput()
{
    std::printf("\nCalls per second, all on CPU 0\n");
    const double one = callsPerSecond("kiv_get_srv_version", 1), sixteen = callsPerSecond("kiv_get_srv_version", 16);
    const double echoOne = callsPerSecond("bare TCP echo", 1);
    std::printf("  kiv_get_srv_version, 1 thread    %9.0f /s\n", one);
    std::printf("  kiv_get_srv_version, 16 threads  %9.0f /s   (%.2fx one thread)\n", sixteen, one > 0 ? sixteen / one : 0);
    std::printf("  bare TCP echo, 1 thread          %9.0f /s\n", echoOne);
    auto& version = g_samples["kiv_get_srv_version threads 1"];
    auto& echo = g_samples["bare TCP echo threads 1"];
    if (!version.empty() && !echo.empty()) {
        const double vp = percentiles(version).p50, ep = percentiles(echo).p50;
        std::printf("  version p50 / echo p50 (1 thread): %.2fx (mean %.2fx)\n", vp / ep, meanOf(version) / meanOf(echo));
    }
    constexpr int Processes = 32;
    const double kiv = manyproc::kivCallsPerSecond(Processes, 2.0);
    const double bare = manyproc::echoCallsPerSecond(Processes, 2.0, g_epollEchoPort, EchoBytes);
    std::printf("  kiv_get_srv_version, %d processes %9.0f /s\n", Processes, kiv);
    std::printf("  epoll echo, %d clients           %9.0f /s   (kiv / echo %.2fx)\n", Processes, bare,
                bare > 0 ? kiv / bare : 0);
}

void printPercentiles()
{
    std::printf("\nLatency per call (create+destroy counts as one), daemon: %s, all on CPU 0\n", g_daemonKind.c_str());
    for (auto& [key, us] : g_samples) {
        if (us.empty())
            continue;
        const Percentiles pc = percentiles(us);
        std::printf("  %-40s p50 %8.1f us   p99 %8.1f us   (%zu samples)\n", key.c_str(), pc.p50, pc.p99,
                    us.size());
    }
    // The interleaved runs' ratios to the version call, by p50 and by mean.
    for (int threads : {1, 4, 16}) {
        const std::string suffix = " threads " + std::to_string(threads);
        auto& version = g_samples["interleaved kiv_get_srv_version" + suffix];
        auto& set = g_samples["interleaved kiv_md_set_attributes (10)" + suffix];
        auto& get = g_samples["interleaved kiv_md_get_attributes (10)" + suffix];
        if (version.empty() || set.empty() || get.empty())
            continue;
        const auto mean = [](const std::vector<double>& us) {
            double sum = 0;
            for (double u : us)
                sum += u;
            return sum / double(us.size());
        };
        const double vm = mean(version), sm = mean(set), gm = mean(get);
        const double vp = percentiles(version).p50, sp = percentiles(set).p50, gp = percentiles(get).p50;
        std::printf("  threads %2d: set/version %.2fx (mean %.2fx), get/version %.2fx (mean %.2fx), "
                    "set+get/version %.2fx (mean %.2fx)\n",
                    threads, sp / vp, sm / vm, gp / vp, gm / vm, (sp + gp) / vp, (sm + gm) / vm);
    }
}

} // namespace

int main(int argc, char** argv)
{
    manyproc::runChildMode(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    const pid_t epollEcho = manyproc::startEpollEcho(g_epollEchoPort);
    const char* kivd = std::getenv("KIV_BENCH_KIVD");
    if (!kivd || !*kivd)
        kivd = KIVD_PROGRAM;
    else if (std::string(kivd) == "stand-in")
        kivd = nullptr;
    const pid_t peers = startPeers(kivd == nullptr, argc, argv);
    pinToCpu0();
    if (kivd) {
        g_daemonKind = std::string("kivd ") + kivd;
        if (!startKivd(kivd)) {
            std::fprintf(stderr, "kivd did not come up\n");
            for (pid_t pid : {peers, g_kivdPid, epollEcho})
                if (pid > 0)
                    ::kill(pid, SIGTERM);
            return 1;
        }
    } else {
        g_daemonKind = "stand-in (KIV_BENCH_KIVD=stand-in)";
    }
    ::setenv("KIV_IPC_PORT", std::to_string(g_ports.daemon).c_str(), 1);
    kiv_log_client_debug_enable("client", "stderr;warn");

    int rc = 1;
    kiv_client_attr_t attr{};
    const kiv_err_t started = kiv_init2(reinterpret_cast<const unsigned char*>("client_bench"),
                                        reinterpret_cast<const unsigned char*>("1"), &attr);
    if (started == 0) {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        printPercentiles();
        printThroughput();
        kiv_exit();
        rc = 0;
    } else {
        std::fprintf(stderr, "kiv_init2 failed: %d (%s)\n", started, kiv_strerror(started));
    }
    for (pid_t pid : {peers, g_kivdPid, epollEcho})
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    return rc;
}
