// A real kivd with LLDP in one network namespace, frames sent from the other end of a veth pair
// (root only): the daemon's CPU per frame for bursts of 1000 new neighbours (its threads' run
// time from the scheduler, before and after each burst; the best burst, as the in-process
// figures are the best of their rounds), beside the in-process receiver's
// new-peer cost on the same frames with its logger at kivd's level, and beside the agent bench's
// new-peer figure (lldp_agent_bench BM_NewPeer: its code path and its lldpd frames), both
// measured in the same run; and the time of kiv_nghbr_get_all with 100 and with 1000 neighbours
// listed.
#include "LldpTestPackets.h"
#include "NetnsEntry.h"
#include "NewPeerFrames.h"

#include "l2/lldp/LldpReceiver.h"
#include "log/LoggerBackend.h"
#include "kiv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace kiv;

// kivd's loggers, and those of the in-process receiver beside it: no line per neighbour.
constexpr const char* kivdLoggers = "stdout;success";

bool ip(const QStringList& args)
{
    return l2test::runTool(QStringLiteral("ip"), args, nullptr) == 0;
}

QByteArray lldpFrameOf(const QString& chassis, int ttl)
{
    LldpPacket p;
    p.mandatoryTlvs.emplace_back(new ChassisIdLldpTlv(7, chassis.toLatin1()));
    p.mandatoryTlvs.emplace_back(new PortIdLldpTlv(7, "Gi0/1"));
    p.mandatoryTlvs.emplace_back(new TimeToLiveLldpTlv(ttl));
    p.mandatoryTlvs.emplace_back(new EndOfLldpTlv);
    p.optionalTlvs.emplace_back(new SysNameLldpTlv(chassis));
    p.optionalTlvs.emplace_back(new SysDescLldpTlv(QStringLiteral("a switch of the bench")));
    p.optionalTlvs.emplace_back(new MgmtAddrLldpTlv(1, l2test::hex("c0000209"), 2, 7, QByteArray()));
    return l2test::lldpFrame(p);
}

// kivd with LLDP on one end of a veth pair, the bench's raw socket on the other, a client of
// kivclient4 in kivd's namespace.
struct KivdLink {
    QString ours = QStringLiteral("kivnb%1o").arg(::getpid());
    QString theirs = QStringLiteral("kivnb%1t").arg(::getpid());
    QTemporaryDir dir;
    QProcess kivd;
    int fd = -1;
    int ifindex = 0;
    bool clientUp = false;
    QString error;

    KivdLink()
    {
        if (::geteuid() != 0) {
            error = QStringLiteral("needs root for network namespaces");
            return;
        }
        if (!(ip({"netns", "add", ours}) && ip({"netns", "add", theirs}) && ip({"-n", ours, "link", "set", "lo", "up"})
              && ip({"-n", ours, "link", "add", "nba", "type", "veth", "peer", "name", "nbb", "netns", theirs})
              && ip({"-n", ours, "addr", "add", "192.0.2.10/24", "dev", "nba"})
              && ip({"-n", ours, "link", "set", "nba", "up"}) && ip({"-n", theirs, "link", "set", "nbb", "up"}))) {
            error = QStringLiteral("cannot create namespaces and a veth pair");
            return;
        }
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        const QString port = QString::number(probe.serverPort());
        probe.close();
        const QString ini = dir.filePath(QStringLiteral("kiv.ini"));
        QFile f(ini);
        f.open(QIODevice::WriteOnly);
        // Quiet loggers (no line per neighbour): the bench measures the daemon, not its terminal.
        f.write(QStringLiteral("[Loggers]\ndefault = \"%1\"\n[ODP]\nenabled = false\n[LLDP]\nenabled = true\n"
                               "msg_tx_interval = 30\n[Neighbor]\nchassis_name = bench\n")
                    .arg(QLatin1String(kivdLoggers))
                    .toLatin1());
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_IPC_PORT"), port);
        env.insert(QStringLiteral("KIV_STATE_DIR"), dir.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("KIV_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
        env.insert(QStringLiteral("KIV_SYSLOG_SOCKET"), dir.filePath(QStringLiteral("syslog")));
        kivd.setProcessEnvironment(env);
        kivd.setProcessChannelMode(QProcess::MergedChannels);
        kivd.start(QStringLiteral("ip"), {"netns", "exec", ours, QStringLiteral(KIVD_PROGRAM), "-e", "-n", "-f", ini});
        QByteArray said;
        QElapsedTimer clock;
        clock.start();
        while (!said.contains("Server listening on") && clock.elapsed() < 15000) {
            kivd.waitForReadyRead(100);
            said += kivd.readAll();
        }
        if (!said.contains("Server listening on")) {
            error = QStringLiteral("kivd did not start: ") + QString::fromLocal8Bit(said.right(2000));
            return;
        }
        {
            kivtest::NetnsEntry in(theirs);
            fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
            ifindex = int(if_nametoindex("nbb"));
        }
        // The LLDP agent takes the interface up a moment after the server listens.
        QThread::msleep(1500);
        qputenv("KIV_IPC_PORT", port.toLatin1());
        kivtest::NetnsEntry in(ours);
        kiv_client_attr_t attr{};
        clientUp = kiv_init2(reinterpret_cast<const unsigned char*>("burst-bench"),
                             reinterpret_cast<const unsigned char*>("1.0"), &attr)
                   == 0;
        if (!clientUp)
            error = QStringLiteral("the client could not start");
    }
    ~KivdLink()
    {
        if (clientUp)
            kiv_exit();
        if (fd >= 0)
            ::close(fd);
        if (kivd.state() != QProcess::NotRunning) {
            ::kill(pid_t(kivd.processId()), SIGTERM);
            if (!kivd.waitForFinished(10000))
                kivd.kill();
            kivd.waitForFinished(2000);
        }
        ip({"netns", "del", ours});
        ip({"netns", "del", theirs});
    }

    void send(const QList<QByteArray>& frames)
    {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = ifindex;
        to.sll_halen = 6;
        for (const QByteArray& f : frames) {
            std::memcpy(to.sll_addr, f.constData(), 6);
            ::sendto(fd, f.constData(), size_t(f.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }

    // Run time of all of kivd's threads, in nanoseconds, from the scheduler's own account.
    uint64_t cpuNs() const
    {
        uint64_t total = 0;
        const QString base = QStringLiteral("/proc/%1/task").arg(kivd.processId());
        for (const QString& task : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile f(base + QLatin1Char('/') + task + QStringLiteral("/schedstat"));
            if (f.open(QIODevice::ReadOnly))
                total += f.readAll().split(' ').value(0).toULongLong();
        }
        return total;
    }

    // Listed neighbours, -1 when the call failed.
    int listed() const
    {
        kiv_nghbr_list_t* list = nullptr;
        const int rc = kiv_nghbr_get_all(&list);
        const int n = rc == 0 && list ? int(list->num_nghbrs) : -1;
        kiv_nghbr_list_free(list);
        return n;
    }

    // Waits until the daemon's run time stands still (less than 1 ms in 100 ms).
    void waitIdle() const
    {
        QElapsedTimer clock;
        clock.start();
        uint64_t last = cpuNs();
        while (clock.elapsed() < 10000) {
            QThread::msleep(100);
            const uint64_t now = cpuNs();
            if (now - last < 1000000)
                return;
            last = now;
        }
    }

    // Waits until the daemon lists `count` neighbours.
    bool settle(int count)
    {
        QElapsedTimer clock;
        clock.start();
        while (listed() != count) {
            if (clock.elapsed() > 10000)
                return false;
            QThread::msleep(20);
        }
        return true;
    }
};

KivdLink& link()
{
    static KivdLink l;
    return l;
}

// The bench's own small LLDPDU, or the lldpd fixture's (the agent bench's new-peer frame).
enum FrameKind { smallFrame = 0, lldpdFrame = 1 };

QList<QByteArray> frames(int round, int count, int ttl, FrameKind kind = smallFrame)
{
    QList<QByteArray> out;
    for (int i = 0; i < count; ++i) {
        const QString chassis = QStringLiteral("sw-%1-%2").arg(round).arg(i);
        QByteArray f = kind == smallFrame ? lldpFrameOf(chassis, ttl)
                                          : newpeer::withTtl(newpeer::lldpdFrameOf(chassis.toLatin1()), uint16_t(ttl));
        const char mac[6] = {0x02, 0x4c, char(round), 0x00, char(i >> 8), char(i)};
        f.replace(6, 6, QByteArray(mac, 6));
        out.append(f);
    }
    return out;
}

// The in-process receiver's cost of a new peer on frames of the given kind, its logger at kivd's
// level, measured here so the ratio is of one run.
double inProcessNewPeerNs(FrameKind kind)
{
    Logger& logger = LoggerRepository::getLogger("server.protocols.lldp");
    DefaultLogBackendFactory factory;
    if (logger.configure(QLatin1String(kivdLoggers), factory) != 0)
        return -1;
    return newpeer::inProcessNewPeerNs(frames(250, LldpReceiver::maxPeers, 120, kind), QByteArray::fromHex("020000112233"));
}

// Argument: the frame kind. The agent bench's new-peer figure (lldpd frames) is the reference of
// both; each also has the in-process cost of its own frames beside it.
void BM_KivdBurstOfNewLldpPeers(benchmark::State& state)
{
    KivdLink& l = link();
    if (!l.error.isEmpty()) {
        state.SkipWithError(l.error.toLocal8Bit().constData());
        return;
    }
    const FrameKind kind = FrameKind(state.range(0));
    const double sameFrames = inProcessNewPeerNs(kind);
    const double agentBench = kind == lldpdFrame ? sameFrames : inProcessNewPeerNs(lldpdFrame);
    if (sameFrames <= 0 || agentBench <= 0) {
        state.SkipWithError("the in-process receiver did not take its new peers");
        return;
    }
    int round = 10 * int(kind);
    double cpu = 0;
    double first = 0;
    double best = 1e18;
    int bursts = 0;
    for (auto _ : state) {
        ++round;
        const QList<QByteArray> burst = frames(round, LldpReceiver::maxPeers, 120, kind);
        l.waitIdle();
        const uint64_t before = l.cpuNs();
        l.send(burst);
        // Nothing asks the daemon meanwhile: its run time is the burst's (and a few idle ticks).
        l.waitIdle();
        const double spent = double(l.cpuNs() - before);
        cpu += spent;
        // The first burst of a kind finds the daemon's tables and heap at their smallest.
        if (bursts == 0)
            first = spent;
        best = std::min(best, spent);
        if (l.listed() != LldpReceiver::maxPeers) {
            state.SkipWithError("kivd did not list the burst's neighbours");
            return;
        }
        ++bursts;
        // They go again (shutdown frames), so that the next burst is new neighbours again.
        l.send(frames(round, LldpReceiver::maxPeers, 0, kind));
        if (!l.settle(0)) {
            state.SkipWithError("kivd did not see the neighbours go");
            return;
        }
    }
    // The in-process figures are the best of their rounds, so kivd's is the best of its bursts;
    // the mean over all bursts, the first (cold) one included, is given beside it.
    const double perFrame = best / double(LldpReceiver::maxPeers);
    state.counters["kivd_cpu_us_per_frame"] = perFrame / 1000;
    state.counters["mean_us_per_frame"] = cpu / double(bursts) / double(LldpReceiver::maxPeers) / 1000;
    state.counters["first_burst_us_per_frame"] = first / double(LldpReceiver::maxPeers) / 1000;
    state.counters["in_process_us_per_frame"] = sameFrames / 1000;
    state.counters["ratio"] = perFrame / sameFrames;
    state.counters["agent_bench_new_peer_us"] = agentBench / 1000;
    state.counters["ratio_to_agent_bench"] = perFrame / agentBench;
}
BENCHMARK(BM_KivdBurstOfNewLldpPeers)
    ->ArgName("lldpd_frames")
    ->Arg(smallFrame)
    ->Arg(lldpdFrame)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// kiv_nghbr_get_all's time with 100 neighbours and with 1000: linear means about 10x.
void BM_GetAllHundredAndThousand(benchmark::State& state)
{
    KivdLink& l = link();
    if (!l.error.isEmpty()) {
        state.SkipWithError(l.error.toLocal8Bit().constData());
        return;
    }
    const auto timeOf = [&l](int count) {
        double best = 1e18;
        for (int i = 0; i < 20; ++i) {
            const auto start = std::chrono::steady_clock::now();
            if (l.listed() != count)
                return -1.0;
            best = std::min(best, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        return best;
    };
    double hundred = 0, thousand = 0;
    for (auto _ : state) {
        l.send(frames(100, 100, 120));
        if (!l.settle(100)) {
            state.SkipWithError("kivd did not list 100 neighbours");
            return;
        }
        hundred = timeOf(100);
        QList<QByteArray> more = frames(100, 1000, 120).mid(100);
        l.send(more);
        if (!l.settle(1000)) {
            state.SkipWithError("kivd did not list 1000 neighbours");
            return;
        }
        thousand = timeOf(1000);
        l.send(frames(100, 1000, 0));
        l.settle(0);
    }
    state.counters["us_100"] = hundred;
    state.counters["us_1000"] = thousand;
    state.counters["ratio"] = thousand / hundred;
}
BENCHMARK(BM_GetAllHundredAndThousand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    struct Discard : LoggerBackend {
        void log(const QString&, const QString&, LoggerBase::Severity) override {}
        QString getName() const override { return QStringLiteral("discard"); }
    };
    struct DiscardFactory : LogBackendFactory {
        std::unique_ptr<LoggerBackend> createBackend(LogInfo::Type) override { return std::make_unique<Discard>(); }
    };
    static DiscardFactory factory;
    LoggerRepository::configure("error", "syslog", factory);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
