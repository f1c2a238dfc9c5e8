// Captured packets per second and kernel drops of one flow capture while a bulk TCP transfer
// runs over a veth pair. Needs root (namespaces); bounded to 64 MiB and 10 s per run.
#include "NetnsEntry.h"
#include "StreamTransfer.h"
#include "driver/KivdriverInterface.h"
#include "runtime/MainEventLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// 64 << 20 is 67,108,864 bytes; the sender stops at that size or at timeLimitMs, whichever comes
// first.
constexpr size_t transferBytes = 64u << 20;
constexpr int timeLimitMs = 10000;

// True only when ip exits normally with status 0 within 10 s.
bool ip(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Two namespaces joined by a veth pair, gone with the object.
struct VethPair {
    // The pid in the names keeps concurrent runs from colliding over namespace names.
    QString a = QStringLiteral("kivb-%1-a").arg(::getpid());
    QString b = QStringLiteral("kivb-%1-b").arg(::getpid());
    bool ok = false;

    VethPair()
    {
        // The chain stops at the first failing command, and the destructor still tries to delete
        // both namespaces.
        ok = ip({"netns", "add", a}) && ip({"netns", "add", b})
            && ip({"-n", a, "link", "add", "kva", "type", "veth", "peer", "name", "kvb", "netns", b})
            && ip({"-n", a, "addr", "add", "10.79.0.1/24", "dev", "kva"})
            && ip({"-n", b, "addr", "add", "10.79.0.2/24", "dev", "kvb"}) && ip({"-n", a, "link", "set", "kva", "up"})
            && ip({"-n", b, "link", "set", "kvb", "up"});
    }
    ~VethPair()
    {
        ip({"netns", "del", a});
        ip({"netns", "del", b});
    }
};

sockaddr_in inet(const char* text, uint16_t port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &in.sin_addr);
    return in;
}

void BM_FlowCaptureBulkTcp(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    VethPair veth;
    // Range 1: one segment per packet, as on a wire, instead of the large GSO packets of veth.
    if (veth.ok && state.range(0) == 1)
        veth.ok = ip({"-n", veth.a, "link", "set", "kva", "gso_max_segs", "1"})
            && ip({"-n", veth.b, "link", "set", "kvb", "gso_max_segs", "1"});
    if (!veth.ok) {
        state.SkipWithError("cannot create namespaces and a veth pair");
        return;
    }
    int listener;
    {
        // A socket created while inside namespace b stays in b after NetnsEntry leaves scope; port
        // 0 lets the kernel pick the port.
        kivtest::NetnsEntry in(veth.b);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = inet("10.79.0.2", 0);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 1);
    }
    sockaddr_in server{};
    socklen_t len = sizeof server;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &len);
    int client;
    {
        kivtest::NetnsEntry in(veth.a);
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            state.SkipWithError("cannot connect over the veth pair");
            return;
        }
    }
    int accepted = ::accept(listener, nullptr, nullptr);
    sockaddr_storage local{};
    sockaddr_storage remote{};
    len = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
    // local (the client's ephemeral end) and remote (the listener) name the single flow that the
    // driver filter captures.
    std::memcpy(&remote, &server, sizeof server);

    kiv::KivdriverInterface capture(1, 4);
    uint64_t packets = 0;
    uint64_t bytes = 0;
    // With &capture as the context object, the lambda runs in capture's thread, where
    // processEvents below delivers the signals.
    QObject::connect(&capture, &kiv::KivdriverInterface::newPacketReceived, &capture,
                     [&](packet_t, const QByteArray& content) {
                         ++packets;
                         bytes += static_cast<uint64_t>(content.size());
                     });
    kiv::KivDriverSocket* socket;
    {
        kivtest::NetnsEntry in(veth.a);
        // The device is opened inside namespace a so that the name kva resolves to that end of the
        // veth pair.
        socket = capture.getOrOpenSocket(QStringLiteral("kva"));
    }
    if (!socket || kiv::addDriverFlowFilter(socket->getHandle(), kiv::buildDriverFlowFilterRecord(1, local, remote)) != 1) {
        state.SkipWithError("the packet driver refused the flow capture");
        return;
    }

    double seconds = 0;
    uint64_t sent = 0;
    // Iterations(1) makes this body run once, so every counter describes a single transfer.
    for (auto _ : state) {
        packets = 0;
        bytes = 0;
        std::atomic<bool> done{false};
        std::thread receiver([&] { kivtest::receiveBytes(accepted, transferBytes); });
        std::thread sender([&] {
            std::vector<char> chunk(1 << 16, 'b');
            QElapsedTimer limit;
            limit.start();
            size_t out = 0;
            while (out < transferBytes && limit.elapsed() < timeLimitMs) {
                ssize_t n = ::send(client, chunk.data(), std::min(chunk.size(), transferBytes - out), 0);
                if (n <= 0)
                    break;
                out += static_cast<size_t>(n);
            }
            sent = out;
            done = true;
        });
        QElapsedTimer timer;
        timer.start();
        // The main thread pumps Qt events in 5 ms slices so that captured packets are counted
        // while the transfer is running.
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        sender.join();
        // When the sender stopped short, shutting down the write side sends FIN, so the receiving
        // end reads end of stream rather than waiting for the missing bytes.
        if (sent < transferBytes)
            ::shutdown(client, SHUT_WR);
        receiver.join();
        // The last packets still in the ring.
        QElapsedTimer drain;
        drain.start();
        // 200 ms of extra event processing, which is left out of seconds.
        while (drain.elapsed() < 200)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    kiv::PacketDeviceStatistics stats;
    socket->getHandle()->statistics(stats);
    state.counters["packets"] = static_cast<double>(packets);
    // Over the transfer's time: the capture kept pace with it or dropped.
    state.counters["packets_per_s"] = static_cast<double>(packets) / seconds;
    state.counters["drops"] = static_cast<double>(stats.drops);
    state.counters["captured_MB"] = static_cast<double>(bytes) / 1e6;
    // For example, 64 MiB sent in 0.5 s gives 67.108864 / 0.5, about 134.2 MB/s.
    state.counters["transfer_MB_per_s"] = static_cast<double>(sent) / 1e6 / seconds;
    ::close(accepted);
    ::close(client);
    ::close(listener);
}
// Arg 0 keeps veth's default segmentation, while Arg 1 sets gso_max_segs to 1 on both ends.
BENCHMARK(BM_FlowCaptureBulkTcp)->ArgName("wire_segments")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kiv::MainEventLoop::switchToUsingMainThread(true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    kiv::MainEventLoop::switchToUsingMainThread(false);
    return 0;
}
