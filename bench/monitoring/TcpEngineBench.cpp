// The TCP flow engine replaying a capture of a bulk transfer (at least a million packets, one
// segment per packet, written by tcpdump at the start of the run), in ns per packet, beside
// tshark reading the same file and computing the same figures; then the flow capture's packets
// per second with 10 filters while 10 transfers run at once; and packets per CPU second from the
// capture ring into the engine on one pinned core, beside tcpdump writing the same traffic to
// /dev/null on another. Needs root (namespaces).
#include "NetnsEntry.h"
#include "StreamTransfer.h"
#include "PcapReader.h"
#include "RunTool.h"
#include "TcpFigures.h"

#include "monitoring/StatGenerator.h"
#include "monitoring/TcpEngine.h"

#include "runtime/MainEventLoop.h"
#include "xdr/VmStatistics.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t replayBytes = size_t(1200) << 20; // about 1.2 M packets at one segment each

bool ip(const QStringList& args)
{
    return kivtest::runTool(QStringLiteral("ip"), args, nullptr) == 0;
}

// Two namespaces joined by a veth pair; with wireSegments one segment per packet, as on a wire,
// else the large GSO packets of veth.
struct Veth {
    QString a = QStringLiteral("kivea%1").arg(::getpid());
    QString b = QStringLiteral("kiveb%1").arg(::getpid());
    bool ok = false;
    explicit Veth(bool wireSegments)
    {
        ok = ip({"netns", "add", a}) && ip({"netns", "add", b})
             && ip({"-n", a, "link", "add", "kva", "type", "veth", "peer", "name", "kvb", "netns", b})
             && ip({"-n", a, "addr", "add", "10.84.0.1/24", "dev", "kva"})
             && ip({"-n", b, "addr", "add", "10.84.0.2/24", "dev", "kvb"});
        if (ok && wireSegments)
            ok = ip({"-n", a, "link", "set", "kva", "gso_max_segs", "1"})
                 && ip({"-n", b, "link", "set", "kvb", "gso_max_segs", "1"});
        ok = ok && ip({"-n", a, "link", "set", "kva", "up"}) && ip({"-n", b, "link", "set", "kvb", "up"});
    }
    ~Veth()
    {
        ip({"netns", "del", a});
        ip({"netns", "del", b});
    }
};

struct Connection {
    int client = -1, accepted = -1;
    sockaddr_storage local{}, remote{};
    ~Connection()
    {
        for (int fd : {client, accepted})
            if (fd >= 0)
                ::close(fd);
    }
};

// `count` connections from a to b (ports chosen by the kernel), the listener closed again.
bool connectAll(const Veth& veth, std::vector<std::unique_ptr<Connection>>& out, int count)
{
    int listener;
    {
        kivtest::NetnsEntry in(veth.b);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage addr = tcpfig::socketAddress("10.84.0.2", 0);
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(sockaddr_in));
        ::listen(listener, count);
    }
    sockaddr_storage server{};
    socklen_t len = sizeof server;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &len);
    kivtest::NetnsEntry in(veth.a);
    for (int i = 0; i < count; ++i) {
        auto c = std::make_unique<Connection>();
        c->client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(c->client, reinterpret_cast<sockaddr*>(&server), sizeof(sockaddr_in)) != 0)
            return false;
        c->accepted = ::accept(listener, nullptr, nullptr);
        len = sizeof c->local;
        ::getsockname(c->client, reinterpret_cast<sockaddr*>(&c->local), &len);
        c->remote = server;
        out.push_back(std::move(c));
    }
    ::close(listener);
    return true;
}

// Sends `bytes` over every connection at once; `during` runs in the caller's thread meanwhile.
void transfer(std::vector<std::unique_ptr<Connection>>& connections, size_t bytes, const std::function<void()>& during)
{
    std::atomic<int> left{int(connections.size())};
    std::vector<std::thread> threads;
    for (auto& c : connections) {
        Connection* conn = c.get();
        threads.emplace_back([conn, bytes, &left] {
            kivtest::receiveBytes(conn->accepted, bytes);
            --left;
        });
        threads.emplace_back([conn, bytes] { kivtest::sendBytes(conn->client, bytes); });
    }
    while (left > 0)
        during();
    for (auto& t : threads)
        t.join();
}

// The bulk capture of the run: written once, read by the engine and by tshark.
struct BulkCapture {
    QTemporaryDir dir;
    QString path;
    QString localAddress = QStringLiteral("10.84.0.1");
    sockaddr_storage local{};
    uint16_t localPort = 0;
    uint64_t packets = 0;
    QString error;
    double engineNsPerPacket = 0;

    BulkCapture()
    {
        if (::geteuid() != 0) {
            error = QStringLiteral("needs root for network namespaces");
            return;
        }
        Veth veth(true);
        if (!veth.ok) {
            error = QStringLiteral("cannot create namespaces and a veth pair");
            return;
        }
        std::vector<std::unique_ptr<Connection>> connections;
        if (!connectAll(veth, connections, 1)) {
            error = QStringLiteral("cannot connect over the veth pair");
            return;
        }
        local = connections[0]->local;
        localPort = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
        path = dir.filePath(QStringLiteral("bulk.pcap"));
        QProcess tcpdump;
        tcpdump.setProcessChannelMode(QProcess::MergedChannels);
        tcpdump.start(QStringLiteral("ip"), {"netns", "exec", veth.a, "tcpdump", "-n", "-i", "kva", "-s", "96", "-B",
                                             "65536", "-w", path, "tcp"});
        QByteArray said;
        QElapsedTimer clock;
        clock.start();
        while (!said.contains("listening on") && clock.elapsed() < 5000) {
            tcpdump.waitForReadyRead(50);
            said += tcpdump.readAll();
        }
        transfer(connections, replayBytes, [] { QThread::msleep(20); });
        QThread::msleep(300);
        tcpdump.terminate();
        tcpdump.waitForFinished(10000);
        kivtest::PcapReader reader(path);
        packet_t h;
        const uint8_t* bytes;
        while (reader.next(h, bytes))
            ++packets;
        if (packets < 1000000)
            error = QStringLiteral("the capture holds only %1 packets").arg(packets);
    }
};

BulkCapture& bulk()
{
    static BulkCapture capture;
    return capture;
}

void BM_EngineReplaysBulkCapture(benchmark::State& state)
{
    BulkCapture& capture = bulk();
    if (!capture.error.isEmpty()) {
        state.SkipWithError(capture.error.toLocal8Bit().constData());
        return;
    }
    kivtest::PcapReader reader(capture.path);
    uint64_t packets = 0;
    double seconds = 0;
    kiv_vm_stats_tcp last{};
    for (auto _ : state) {
        kiv::TcpEngine engine(capture.local);
        reader.rewind();
        packet_t h;
        const uint8_t* bytes;
        const auto start = std::chrono::steady_clock::now();
        uint64_t n = 0;
        while (reader.next(h, bytes)) {
            engine.processPacket(h, bytes);
            ++n;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        packets += n;
        last = const_cast<kiv::TcpState&>(engine.state()).tcp();
    }
    capture.engineNsPerPacket = seconds * 1e9 / double(packets);
    state.counters["packets"] = double(capture.packets);
    state.counters["ns_per_packet"] = capture.engineNsPerPacket;
    state.counters["rtt_samples"] = double(last.rtt_count);
    state.counters["segs_retrans"] = double(last.segs_retrans);
}
BENCHMARK(BM_EngineReplaysBulkCapture)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TsharkReadsBulkCapture(benchmark::State& state)
{
    BulkCapture& capture = bulk();
    if (!capture.error.isEmpty()) {
        state.SkipWithError(capture.error.toLocal8Bit().constData());
        return;
    }
    double seconds = 0;
    tcpfig::Figures figures;
    for (auto _ : state) {
        figures = tcpfig::Figures();
        const auto start = std::chrono::steady_clock::now();
        const std::string error = tcpfig::fromTshark(capture.path, capture.localAddress, capture.localPort, figures);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    const double ns = seconds * 1e9 / double(capture.packets) / double(state.iterations());
    state.counters["packets"] = double(figures.out.packets + figures.in.packets);
    state.counters["ns_per_packet"] = ns;
    if (capture.engineNsPerPacket > 0)
        state.counters["engine_speedup"] = ns / capture.engineNsPerPacket;
    state.counters["resent_out"] = double(figures.out.repeated);
}
BENCHMARK(BM_TsharkReadsBulkCapture)->Unit(benchmark::kMillisecond)->Iterations(1);

double threadCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Packets per second through the driver's flow filters into their engines with 10 filters and
// 10 transfers of 32 MiB at once, and the kernel's drops meanwhile; the capture's own CPU time
// per packet tells its cost apart from the share of the machine it got.
void BM_CaptureTenFilters(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    Veth veth(state.range(0) == 1);
    std::vector<std::unique_ptr<Connection>> connections;
    if (!veth.ok || !connectAll(veth, connections, 10)) {
        state.SkipWithError("cannot create namespaces and connect over a veth pair");
        return;
    }
    kivtest::NetnsEntry in(veth.a);
    kiv::StatGenerator generator;
    for (auto& c : connections) {
        const kiv::FiveTuple tuple(c->local, c->remote, KIV_IP_PROTOCOL_TCP);
        if (generator.addfilter(tuple, KIV_FLOW_TCP_RAW) != 0) {
            state.SkipWithError("the packet driver refused a flow filter");
            return;
        }
    }
    uint64_t packets = 0;
    double seconds = 0, cpu = 0;
    for (auto _ : state) {
        kiv::SampleMap samples;
        generator.getStatistics(samples);
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = threadCpuSeconds();
        // The loop sleeps in poll between packets as the daemon's does; the timer only wakes it
        // to see the transfer end.
        QTimer wake;
        wake.start(5);
        transfer(connections, size_t(32) << 20, [] { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); });
        wake.stop();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        QElapsedTimer drain;
        drain.start();
        while (drain.elapsed() < 200)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        cpu += threadCpuSeconds() - cpuStart;
        generator.getStatistics(samples);
        for (const auto& s : samples)
            for (const auto& sample : s.second)
                packets += sample->u.flow_tcp.ip->pkt_count_in + sample->u.flow_tcp.ip->pkt_count_out;
    }
    kiv::PacketDeviceStatistics stats;
    generator.driver().getSocket(QStringLiteral("kva"))->getHandle()->statistics(stats);
    state.counters["packets"] = double(packets);
    state.counters["packets_per_s"] = double(packets) / seconds;
    state.counters["cpu_ns_per_packet"] = cpu * 1e9 / double(packets);
    state.counters["drops"] = double(stats.drops);
}
BENCHMARK(BM_CaptureTenFilters)->ArgName("wire_segments")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

double processCpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // utime and stime, the 14th and 15th fields of the line.
    return double(fields.value(11).toULongLong() + fields.value(12).toULongLong()) / double(::sysconf(_SC_CLK_TCK));
}

bool pinThread(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus)
        CPU_SET(c, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// The ring takes a whole transfer while the capture's loop waits; then the loop, pinned to CPU 0,
// hands it to the engine as fast as it can: packets per CPU second. tcpdump, pinned to CPU 1,
// writes the same packets to /dev/null as they come: its packets per CPU second.
void BM_RingIntoEngineBesideTcpdump(benchmark::State& state)
{
    const int cpus = int(std::thread::hardware_concurrency());
    if (::geteuid() != 0 || cpus < 3) {
        state.SkipWithError("needs root for network namespaces and three CPUs");
        return;
    }
    Veth veth(true);
    std::vector<std::unique_ptr<Connection>> connections;
    if (!veth.ok || !connectAll(veth, connections, 1)) {
        state.SkipWithError("cannot create namespaces and connect over a veth pair");
        return;
    }
    std::vector<int> others;
    for (int c = 2; c < cpus; ++c)
        others.push_back(c);
    pinThread({0});
    kivtest::NetnsEntry in(veth.a);
    kiv::StatGenerator generator;
    // Small blocks: while the loop waits, a block goes every few milliseconds however full, and
    // the transfer must find one free until it ends.
    generator.driver().setRingGeometry({256u << 10, 2048});
    const kiv::FiveTuple tuple(connections[0]->local, connections[0]->remote, KIV_IP_PROTOCOL_TCP);
    if (generator.addfilter(tuple, KIV_FLOW_TCP_RAW) != 0) {
        state.SkipWithError("the packet driver refused the flow filter");
        return;
    }
    QProcess tcpdump;
    tcpdump.setProcessChannelMode(QProcess::MergedChannels);
    tcpdump.start(QStringLiteral("taskset"), {"-c", "1", "ip", "netns", "exec", veth.a, "tcpdump", "-n", "-i", "kva", "-s",
                                              "256", "-B", "524288", "-w", "/dev/null", "tcp"});
    QByteArray said;
    QElapsedTimer clock;
    clock.start();
    while (!said.contains("listening on") && clock.elapsed() < 5000) {
        tcpdump.waitForReadyRead(50);
        said += tcpdump.readAll();
    }
    uint64_t packets = 0;
    double cpu = 0;
    double tcpdumpCpu = 0;
    for (auto _ : state) {
        kiv::SampleMap samples;
        generator.getStatistics(samples);
        Connection* c = connections[0].get();
        constexpr size_t bytes = size_t(512) << 20;
        std::thread receiver([c, &others] {
            pinThread(others);
            kivtest::receiveBytes(c->accepted, bytes);
        });
        const auto sendStart = std::chrono::steady_clock::now();
        std::thread sender([c, &others] {
            pinThread(others);
            kivtest::sendBytes(c->client, bytes);
        });
        sender.join();
        receiver.join();
        state.counters["transfer_s"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - sendStart).count();
        QThread::msleep(50);
        tcpdumpCpu = processCpuSeconds(tcpdump.processId());
        kiv::PacketDeviceStatistics stats;
        generator.driver().getSocket(QStringLiteral("kva"))->getHandle()->statistics(stats);
        const double cpuStart = threadCpuSeconds();
        uint64_t seen = 0;
        QElapsedTimer limit;
        limit.start();
        while (seen < stats.packets && limit.elapsed() < 30000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            generator.getStatistics(samples);
            for (const auto& s : samples)
                for (const auto& sample : s.second)
                    seen += sample->u.flow_tcp.ip->pkt_count_in + sample->u.flow_tcp.ip->pkt_count_out;
        }
        cpu += threadCpuSeconds() - cpuStart;
        packets += seen;
        state.counters["ring_drops"] = double(stats.drops);
    }
    ::kill(pid_t(tcpdump.processId()), SIGINT);
    tcpdump.waitForFinished(5000);
    said += tcpdump.readAll();
    const QRegularExpression captured(QStringLiteral("(\\d+) packets captured"));
    const double tcpdumpPackets = captured.match(QString::fromLocal8Bit(said)).captured(1).toDouble();
    state.counters["packets"] = double(packets);
    state.counters["engine_pps_per_cpu"] = double(packets) / cpu;
    state.counters["tcpdump_pps_per_cpu"] = tcpdumpCpu > 0 ? tcpdumpPackets / tcpdumpCpu : 0;
    if (tcpdumpCpu > 0 && tcpdumpPackets > 0)
        state.counters["ratio_to_tcpdump"] = (double(packets) / cpu) / (tcpdumpPackets / tcpdumpCpu);
}
BENCHMARK(BM_RingIntoEngineBesideTcpdump)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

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
