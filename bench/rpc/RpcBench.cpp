// Round trips of the RPC transport beside a bare TCP echo of the same sizes, in one run.
//
// Two server processes are forked: one pinned to CPU 0 for the latency figures (the client's
// calling thread and its event-loop thread are pinned there too, so no cross-CPU wake-up is
// measured), one unpinned for the calls per second with 1 and 8 client threads. Each serves the
// RPC test functions and a bare echo (a 4-byte length, then the bytes, sent back as they came).
#include "BenchNet.h"
#include "rpc/ClientTcpIpc.h"
#include "runtime/MainEventLoop.h"
#include "rpc/SocketConfiguration.h"
#include "support/RpcTestPeers.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace benchnet;
using namespace rpctest;

namespace {

// Bytes the RPC call puts on the wire besides its payload: frame length and header.
constexpr size_t RpcOverhead = 3 + 16;

void echoConnection(int fd)
{
    setNoDelay(fd);
    // The answer goes back in one write, as the transport writes each frame: two writes would
    // wake the client twice on a shared CPU and make the echo look slower than it is.
    std::vector<char> buf;
    for (;;) {
        uint32_t n = 0;
        if (!readFull(fd, reinterpret_cast<char*>(&n), 4))
            break;
        buf.resize(4 + size_t(n));
        std::memcpy(buf.data(), &n, 4);
        if (!readFull(fd, buf.data() + 4, n) || !writeFull(fd, buf.data(), buf.size()))
            break;
    }
    ::close(fd);
}

struct ServerPorts {
    uint16_t rpc = 0;
    uint16_t echo = 0;
};

// Forks one server process; it lives until the bench ends.
pid_t startServer(bool pinned, ServerPorts& ports, int argc, char** argv)
{
    return forkServer(&ports, sizeof ports, [&](int readyFd) {
        pinToCpu0(pinned);
        uint16_t echoPort = 0;
        acceptForever(listenLoopback(echoPort), echoConnection);
        QCoreApplication app(argc, argv);
        kiv::MainEventLoop::switchToUsingMainThread(true);
        TestServer server;
        server.listenTcp(QHostAddress(QHostAddress::LocalHost), 0);
        sendReady(readyFd, ServerPorts{server.tcpPort(), echoPort});
        app.exec();
    });
}

struct Peer {
    ServerPorts ports;
    std::unique_ptr<ClientEndpoint> client;
};
Peer g_pinned;
Peer g_free;

std::unique_ptr<ClientEndpoint> connectClient(uint16_t port)
{
    auto* channel = new kiv::ClientTcpIpc(kiv::SocketConfiguration::instance);
    auto client = std::make_unique<ClientEndpoint>(channel);
    channel->connect(QHostAddress(QHostAddress::LocalHost), port);
    if (!channel->waitReady(5000))
        return nullptr;
    return client;
}

void pinClientSide(bool pin)
{
    pinToCpu0(pin);
    inLoop([pin] { pinToCpu0(pin); });
}

std::mutex g_summaryMutex;
std::map<std::string, double> g_p50;

void reportPercentiles(benchmark::State& state, std::vector<double>& us, const std::string& name)
{
    if (us.empty())
        return;
    const Percentiles pc = percentiles(us);
    state.counters["p50_us"] = pc.p50;
    state.counters["p99_us"] = pc.p99;
    std::lock_guard<std::mutex> lock(g_summaryMutex);
    g_p50[name] = pc.p50;
}

// Times pinned echo calls of the bench's payload size until the bench ends or a call fails.
void timeCalls(benchmark::State& state, std::vector<double>& us)
{
    const QByteArray payload(int(state.range(0)), 'p');
    us.reserve(100000);
    for (auto _ : state)
        if (!timed(us, [&] { return g_pinned.client->call(Echo, payload) == 0; })) {
            state.SkipWithError("call failed");
            break;
        }
}

void BM_RpcLatency(benchmark::State& state)
{
    pinClientSide(true);
    std::vector<double> us;
    timeCalls(state, us);
    reportPercentiles(state, us, "rpc/" + std::to_string(state.range(0)));
    pinClientSide(false);
}

// The same call made from the event-loop thread itself: no hand-over between client threads.
void BM_RpcLatencyInLoop(benchmark::State& state)
{
    pinClientSide(true);
    std::vector<double> us;
    inLoop([&] { timeCalls(state, us); });
    reportPercentiles(state, us, "rpcloop/" + std::to_string(state.range(0)));
    pinClientSide(false);
}

// An echo frame as large as the RPC call with the bench's payload: its length, then the bytes.
std::vector<char> echoFrame(const benchmark::State& state)
{
    const uint32_t n = uint32_t(RpcOverhead + size_t(state.range(0)));
    std::vector<char> out(4 + n, 'e');
    std::memcpy(out.data(), &n, 4);
    return out;
}

void BM_EchoLatency(benchmark::State& state)
{
    pinToCpu0(true);
    const int fd = connectLoopback(g_pinned.ports.echo);
    const std::vector<char> out = echoFrame(state);
    std::vector<char> in(out.size());
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state)
        if (!timed(us, [&] { return writeFull(fd, out.data(), out.size()) && readFull(fd, in.data(), in.size()); })) {
            state.SkipWithError("echo failed");
            break;
        }
    ::close(fd);
    reportPercentiles(state, us, "echo/" + std::to_string(state.range(0)));
    pinToCpu0(false);
}

void BM_RpcCalls(benchmark::State& state)
{
    const QByteArray payload(int(state.range(0)), 'p');
    for (auto _ : state)
        if (g_free.client->call(Echo, payload) != 0) {
            state.SkipWithError("call failed");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

void BM_EchoCalls(benchmark::State& state)
{
    const int fd = connectLoopback(g_free.ports.echo);
    const std::vector<char> out = echoFrame(state);
    std::vector<char> in(out.size());
    for (auto _ : state)
        if (!writeFull(fd, out.data(), out.size()) || !readFull(fd, in.data(), in.size())) {
            state.SkipWithError("echo failed");
            break;
        }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RpcLatency)->Arg(0)->Arg(1024)->UseRealTime();
BENCHMARK(BM_RpcLatencyInLoop)->Arg(0)->Arg(1024)->UseRealTime();
BENCHMARK(BM_EchoLatency)->Arg(0)->Arg(1024)->UseRealTime();
BENCHMARK(BM_RpcCalls)->Arg(0)->Arg(1024)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_EchoCalls)->Arg(0)->Arg(1024)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const pid_t pinned = startServer(true, g_pinned.ports, argc, argv);
    const pid_t unpinned = startServer(false, g_free.ports, argc, argv);

    int rc = 1;
    {
        QCoreApplication app(argc, argv);
        kiv::MainEventLoop::startThread();
        g_pinned.client = connectClient(g_pinned.ports.rpc);
        g_free.client = connectClient(g_free.ports.rpc);
        if (g_pinned.client && g_free.client) {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            for (const char* size : {"0", "1024"}) {
                const double rpc = g_p50["rpc/" + std::string(size)], echo = g_p50["echo/" + std::string(size)];
                const double loop = g_p50["rpcloop/" + std::string(size)];
                if (rpc > 0 && echo > 0)
                    std::printf("p50 round trip, %s-byte payload, one CPU: rpc %.1f us, bare echo %.1f us, ratio %.2f"
                                " (from the event-loop thread %.1f us, ratio %.2f)\n",
                                size, rpc, echo, rpc / echo, loop, loop / echo);
            }
            rc = 0;
        } else {
            std::fprintf(stderr, "could not connect to the bench servers\n");
        }
        g_pinned.client.reset();
        g_free.client.reset();
        kiv::MainEventLoop::stopThread();
    }
    ::kill(pinned, SIGKILL);
    ::kill(unpinned, SIGKILL);
    ::waitpid(pinned, nullptr, 0);
    ::waitpid(unpinned, nullptr, 0);
    return rc;
}
