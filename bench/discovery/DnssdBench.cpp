// A DNS-SD browse of 50 instances through kivd, from a C-API client (execute to final event),
// beside the same PTR and 50 SRV+TXT lookups made with bare c-ares from this program, both
// against one dnsmasq of the bench's own in the same run. Compare the two means (target: within
// 1.5x).
#include "kiv.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int Instances = 50;
const char* const Type = "_bench._tcp";
const char* const Domain = "bench.test";

// A child process ended by SIGTERM (or SIGKILL) when the bench ends.
class Child {
public:
    explicit Child(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        // fork splits here: the child (pid 0) sets its environment, points stdout and stderr at
        // /dev/null and execs args[0], while the parent only keeps the pid for the destructor.
        _pid = fork();
        if (_pid == 0) {
            // putenv stores the pointer rather than a copy, which works here because the child's
            // copy of env lives on until execv replaces the process image.
            for (const std::string& e : env)
                putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv;
            // args is taken by value so that data() yields the writable char* that execv's argv
            // expects.
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            int null = open("/dev/null", 1);
            dup2(null, 1);
            dup2(null, 2);
            execv(argv[0], argv.data());
            // Reached only if execv failed; _exit skips the atexit handlers and static destructors
            // the child inherited from the parent.
            _exit(127);
        }
    }
    // Sends SIGTERM, polls up to 100 times at 50 ms (about 5 s) for the child to exit, then sends
    // SIGKILL and reaps it with a blocking waitpid.
    ~Child()
    {
        // A pid of -1 from a failed fork leaves no process to stop.
        if (_pid <= 0)
            return;
        kill(_pid, SIGTERM);
        for (int i = 0; i < 100 && waitpid(_pid, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
    }

private:
    pid_t _pid = -1;
};

// A loopback port free for TCP and UDP.
int freePort()
{
    // Binding to port 0 lets the kernel choose a TCP port, and getsockname reads it back into a;
    // the port is returned only if a UDP bind to the same address also succeeds, with up to 50
    // tries and 0 when none pass.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        const bool free = bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Both sockets are closed before returning, so the port is only free at probe time, not
        // reserved for the child that binds it later.
        close(udp);
        close(tcp);
        if (free)
            return ntohs(a.sin_port);
    }
    return 0;
}

bool udpListening(int port)
{
    char entry[32];
    // Matches the local-address column of /proc/net/udp for the loopback address, with the port in
    // four upper-case hex digits; port 5353, for example, gives "0100007F:14E9 ".
    std::snprintf(entry, sizeof entry, "0100007F:%04X ", port);
    std::ifstream udp("/proc/net/udp");
    std::string line;
    while (std::getline(udp, line))
        if (line.find(entry) != std::string::npos)
            return true;
    return false;
}

// kivd listens on ::1 where the host has it, else on 127.0.0.1.
bool tcpListening(int port)
{
    // The IPv6 loopback is tried first, and a successful connect on either family counts as kivd
    // accepting connections.
    for (int family : {AF_INET6, AF_INET}) {
        int s = socket(family, SOCK_STREAM, 0);
        sockaddr_in a{};
        sockaddr_in6 a6{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        a6.sin6_port = htons(uint16_t(port));
        const bool ok = family == AF_INET ? connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
                                          : connect(s, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
        close(s);
        if (ok)
            return true;
    }
    return false;
}

template <class Ready>
bool waitUntil(Ready ready)
{
    // Polls at most 200 times, 50 ms apart, so the condition is given about 10 s before false is
    // returned.
    for (int i = 0; i < 200; ++i) {
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// dnsmasq with the 50 instances, each with SRV and TXT, and kivd with its DNS-SD backend on.
struct Peers {
    Peers()
    {
        // mkdtemp rewrites the X's of dir in place, and directory copies the result before dir
        // leaves scope.
        char dir[] = "/tmp/kiv-dnssd-bench-XXXXXX";
        directory = mkdtemp(dir);
        dnsPort = freePort();
        servers = "127.0.0.1:" + std::to_string(dnsPort);
        // --no-resolv together with --local makes dnsmasq answer the bench domain from its own
        // records only, with no upstream server.
        std::vector<std::string> args{"/usr/sbin/dnsmasq", "--no-resolv", "--no-hosts", "--keep-in-foreground",
                                      "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces",
                                      "--user=root", "--pid-file=" + directory + "/dnsmasq.pid",
                                      "--port=" + std::to_string(dnsPort), std::string("--local=/") + Domain + "/"};
        // type is "_bench._tcp.bench.test"; instance 3 becomes "i3._bench._tcp.bench.test", with
        // an SRV record to localhost port 5003 and the TXT strings "k=v" and "n=3".
        const std::string type = std::string(Type) + "." + Domain;
        for (int i = 0; i < Instances; ++i) {
            const std::string instance = "i" + std::to_string(i) + "." + type;
            args.push_back("--ptr-record=" + type + "," + instance);
            args.push_back("--srv-host=" + instance + ",localhost," + std::to_string(5000 + i) + ",1");
            args.push_back("--txt-record=" + instance + ",k=v,n=" + std::to_string(i));
        }
        dnsmasq = std::make_unique<Child>(args);
        // dnsmasq is started and awaited first, because kivd is handed its address in
        // KIV_DNS_SERVERS.
        ok = waitUntil([&] { return udpListening(dnsPort); });
        kivPort = freePort();
        const std::string config = directory + "/kiv.ini";
        std::ofstream(config) << "[Loggers]\ndefault=off\n[DNS_SD]\nenabled=true\n";
        kivd = std::make_unique<Child>(
            std::vector<std::string>{KIVD_PROGRAM, "-e", "-n", "-q", "-f", config},
            std::vector<std::string>{"KIV_IPC_PORT=" + std::to_string(kivPort), "KIV_DNS_SERVERS=" + servers,
                                     "KIV_STATE_DIR=" + directory + "/state", "KIV_RUNTIME_DIR=" + directory + "/run"});
        // The && skips waiting for kivd once dnsmasq has already failed, and ok stays false.
        ok = ok && waitUntil([&] { return tcpListening(kivPort); });
    }
    ~Peers()
    {
        // Both children are stopped explicitly so they no longer use the config, pid file and
        // state directories when rm -rf deletes them.
        kivd.reset();
        dnsmasq.reset();
        std::system(("rm -rf " + directory).c_str());
    }
    std::string directory;
    std::string servers;
    int dnsPort = 0;
    int kivPort = 0;
    bool ok = false;
    std::unique_ptr<Child> dnsmasq;
    std::unique_ptr<Child> kivd;
};

Peers& peers()
{
    // Built on the first call by whichever benchmark runs first, then shared by both benchmarks
    // and destroyed at program exit.
    static Peers p;
    return p;
}

// Push delivery: a pulled queue holds only a few events, and a browse brings 51 at once.
std::mutex g_mutex;
std::condition_variable g_changed;
// g_results accumulates over every browse of a run; g_finals counts the events that carry an error
// code.
int g_results = 0;
int g_finals = 0;

// An event with a nonzero error counts as a browse's final event; any other event adds its result
// count, so a browse that finds all instances adds 50 to g_results in total.
void onQuery(kiv_event, kiv_sd_query*, const kiv_sd_query_result_list_t* results, kiv_err_t error, kiv_event_ctx)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (error != 0)
        ++g_finals;
    else if (results)
        g_results += int(results->num_res);
    g_changed.notify_all();
}

void BM_KivdBrowseFiftyInstances(benchmark::State& state)
{
    if (!peers().ok) {
        state.SkipWithError("dnsmasq or kivd did not start");
        return;
    }
    // This must be set before kiv_init2 so that the client connects to the bench's own kivd; the 1
    // overwrites any inherited value.
    setenv("KIV_IPC_PORT", std::to_string(peers().kivPort).c_str(), 1);
    kiv_client_attr_t attr{};
    if (kiv_init2(reinterpret_cast<const unsigned char*>("bench"), reinterpret_cast<const unsigned char*>("1"), &attr)
        != 0) {
        state.SkipWithError("no client");
        return;
    }
    kiv_event_attr_t* events = nullptr;
    // The attribute object is configured and passed to kiv_event_enable before it is freed.
    kiv_event_attr_create(&events);
    kiv_event_attr_dispatch_mode_set(events, KIV_EVENT_DISPATCH_MODE_PUSH);
    kiv_event_attr_sd_query_handler_set(events, onQuery);
    kiv_event_enable(events);
    kiv_event_attr_free(events);
    int browses = 0;
    // g_results is reset because the benchmark function may run more than once; g_finals is not,
    // since each browse compares against its own snapshot.
    g_results = 0;
    for (auto _ : state) {
        kiv_sd_query* query = nullptr;
        kiv_sd_query_create(reinterpret_cast<const unsigned char*>(Type), reinterpret_cast<const unsigned char*>(Domain),
                            nullptr, &query);
        // The snapshot is taken before execute, so a final event that arrives before the wait
        // begins still differs from before and does not cause a hang.
        int before;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            before = g_finals;
        }
        if (kiv_sd_query_execute(query) != 0) {
            state.SkipWithError("execute refused");
            kiv_sd_query_destroy(query);
            break;
        }
        {
            std::unique_lock<std::mutex> lock(g_mutex);
            // This waits with no timeout until a final event has been counted.
            g_changed.wait(lock, [&] { return g_finals != before; });
        }
        kiv_sd_query_destroy(query);
        ++browses;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // The average result count per completed browse, for example 500 results over 10 browses gives
    // 50, and 0 when no browse completed.
    state.counters["results_per_browse"] = browses ? double(g_results) / browses : 0;
    kiv_exit();
}
BENCHMARK(BM_KivdBrowseFiftyInstances)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: the same lookups with c-ares alone.
struct Bare {
    // pending counts queries still in flight and ends the select loop at zero; answered counts the
    // successful SRV and TXT replies.
    ares_channel channel = nullptr;
    int pending = 0;
    int answered = 0;
};

void answered(void* arg, int status, int, unsigned char*, int)
{
    auto* bare = static_cast<Bare*>(arg);
    --bare->pending;
    // The bool adds 1 only on ARES_SUCCESS.
    bare->answered += status == ARES_SUCCESS;
}

void ptrAnswered(void* arg, int status, int, unsigned char* answer, int length)
{
    auto* bare = static_cast<Bare*>(arg);
    --bare->pending;
    hostent* host = nullptr;
    // When the PTR reply fails or cannot be parsed, no follow-up queries are made, pending reaches
    // 0 and answered stays 0, which fails the iteration's check.
    if (status != ARES_SUCCESS || ares_parse_ptr_reply(answer, length, nullptr, 0, 0, &host) != ARES_SUCCESS)
        return;
    for (char** alias = host->h_aliases; alias && *alias; ++alias) {
        // pending is raised before each pair of queries is issued, so the loop cannot see zero
        // while SRV or TXT replies are still due.
        bare->pending += 2;
        ares_query(bare->channel, *alias, ns_c_in, ns_t_srv, answered, bare);
        ares_query(bare->channel, *alias, ns_c_in, ns_t_txt, answered, bare);
    }
    ares_free_hostent(host);
}

void BM_BareCAresPtrAndFiftySrvTxt(benchmark::State& state)
{
    if (!peers().ok) {
        state.SkipWithError("dnsmasq did not start");
        return;
    }
    ares_library_init(ARES_LIB_INIT_ALL);
    Bare bare;
    ares_init(&bare.channel);
    ares_set_servers_ports_csv(bare.channel, peers().servers.c_str());
    // The trailing dot makes the name fully qualified, so no search domain is appended to it.
    const std::string name = std::string(Type) + "." + Domain + ".";
    for (auto _ : state) {
        // This 1 stands for the PTR query itself, which ptrAnswered decrements.
        bare.pending = 1;
        bare.answered = 0;
        ares_query(bare.channel, name.c_str(), ns_c_in, ns_t_ptr, ptrAnswered, &bare);
        while (bare.pending > 0) {
            fd_set readers;
            fd_set writers;
            FD_ZERO(&readers);
            FD_ZERO(&writers);
            // n is the highest descriptor plus one, as select expects; ares_timeout caps the wait
            // at c-ares's next retry deadline.
            const int n = ares_fds(bare.channel, &readers, &writers);
            timeval tv{};
            timeval* timeout = ares_timeout(bare.channel, nullptr, &tv);
            select(n, &readers, &writers, nullptr, timeout);
            // ares_process runs the callbacks for ready sockets, and those callbacks move pending.
            ares_process(bare.channel, &readers, &writers);
        }
        // Each of the 50 instances must answer both SRV and TXT, which makes 100 successes.
        if (bare.answered != 2 * Instances) {
            state.SkipWithError("lookups failed");
            break;
        }
    }
    ares_destroy(bare.channel);
    ares_library_cleanup();
}
BENCHMARK(BM_BareCAresPtrAndFiftySrvTxt)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
