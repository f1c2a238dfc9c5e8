// The collection cycle at scale, in a server built as kivd builds it: 1000 host monitors of ten
// clients on a source of the bench's own that files one sample per cycle; 200 of them have a
// period of one second in two phases, so that every cycle closes 100 reports, each checked
// against 10 thresholds. Its anchor in the same run: the record codec encoding 1000 flow-TCP
// reports. Then the collection timer's lag behind its 500 ms grid with that load on the loop.
#include "BenchDaemon.h"
#include "BuiltIns.h"
#include "core/ClientManager.h"
#include "core/HandleManager.h"
#include "core/Server.h"
#include "core/ServerFactory.h"
#include "monitoring/Monitor.h"
#include "monitoring/MonitoringService.h"
#include "monitoring/ThresholdService.h"
#include "xdr/VmStatistics.h"
#include "xdr/XdrRecord.h"

#include "rpc/TcpIpc.h"
#include "runtime/MainEventLoop.h"
#include "support/RpcTestPeers.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace kiv;

namespace {

constexpr int clients = 10;
// Each client gets 100 monitors: the first 20 close reports (period 1, with thresholds) and the
// other 80 have period 3600 and no thresholds, so 10 clients make 1000 monitors, 200 of them
// closing.
constexpr int monitorsPerClient = 100;
constexpr int closingPerClient = 20; // period 1, half of them in each phase
// Only the period-1 monitors get thresholds, so 200 × 10 = 2000 thresholds in all.
constexpr int thresholdsPerMonitor = 10;

// Files one host sample per cycle, back to back, and notes when it was asked.
class BenchSource : public MonitoringSource {
public:
    BenchSource()
        : MonitoringSource(KIV_FLOW_NONE)
    {
    }
    // Each call stamps the wall-clock time under the mutex, because BM_CollectionTimerLag clears
    // and copies `times` from the benchmark's thread while the loop keeps calling collect.
    void collect(SampleMap& samples) override
    {
        {
            QMutexLocker lock(&mutex);
            times.push_back(QDateTime::currentMSecsSinceEpoch());
        }
        kiv_vm_statistics record;
        vm_statistics_ctor(KIV_VM_STATS_TYPE_HOST, &record);
        // Every sample spans 500 on the private clock and the next one starts where it ended, so
        // successive samples are contiguous: [c, c+500], then [c+500, c+1000].
        record.interval_start = _clock;
        record.interval_end = _clock += 500;
        record.u.host.mask = 0x7F;
        record.u.host.octets_in = 125000;
        record.u.host.tcp_curr_estab = 3;
        samples[FiveTuple()].push_back(adoptSample(record));
    }
    int addFilter(Flow*) override { return 0; }
    int removeFilter(Flow*) override { return 0; }
    bool isAvailable() const override { return true; }

    QMutex mutex;
    std::vector<qint64> times;

private:
    quint64 _clock = 1'700'000'000'000ull;
};

class BenchSourceFactory : public MonitoringSourceFactory {
public:
    // Keeps the source it makes so the timer benchmark can read its `times`; any other type yields
    // nullptr, and a second creation would replace the kept pointer.
    MonitoringSource* create(int type) override { return type == KIV_FLOW_NONE ? (source = new BenchSource) : nullptr; }
    BenchSource* source = nullptr;
};

// Built once in main and shared through `load` by both monitoring benchmarks; `ready` stays false
// if the server, the service or any monitor failed.
struct Load {
    QTemporaryDir dir;
    ServerFactoryImpl factory;
    BenchSourceFactory sources;
    MonitoringService* service = nullptr;
    std::vector<std::unique_ptr<ClientSessionInfo>> sessions;
    quint64 reports = 0;
    bool ready = false;

    Load()
    {
        const QString config = bench::writeBenchConfig(dir, "[Loggers]\ndefault=off\n");
        bench::useFreeIpcPort();
        registerBuiltIns(factory);
        // The built-in Monitoring registration is removed and replaced by one that hands the
        // service the bench's source factory and records the service it builds.
        factory.unregisterService(QStringLiteral("Monitoring"));
        factory.registerService(QStringLiteral("Monitoring"), [this](ClientManager& cm, ProtocolManager& pm) -> Service* {
            return service = new MonitoringService(cm, pm, &sources);
        });
        runServer(factory, config);
        // Without a running server or a built service, populate never runs and both monitoring
        // benchmarks skip.
        if (!isServerRunning() || !service)
            return;
        // Monitors are made on the event loop's thread, where the server's dispatcher runs.
        rpctest::inLoop([this] { ready = populate(); });
    }
    ~Load()
    {
        // Sessions are dropped on the loop before the server shuts down, so their monitors go
        // while the server still exists.
        rpctest::inLoop([this] { sessions.clear(); });
        runServerShutdown();
        qunsetenv("KIV_IPC_PORT");
    }
    // Creates one monitor through the client dispatcher and, for period 1 only, counts its
    // reportReady signals in `reports`; any nonzero call result aborts with false.
    bool make(ClientSessionInfo& client, quint32 period, bool withThresholds)
    {
        CallDispatcher& dispatcher = serverState().clientManager->getClientDispatcher();
        const kiv_vm_creation_tuple_t tuple{0, 1, period};
        uint64_t monitor = 0;
        if (dispatcher.call(client, fid::MonitoringCreateMonitor, tuple, monitor) != 0)
            return false;
        if (period == 1)
            QObject::connect(HandleManager<Monitor>::of(client).get(monitor), &Monitor::reportReady,
                             [this] { ++reports; });
        for (int i = 0; withThresholds && i < thresholdsPerMonitor; ++i) {
            // Threshold i watches host/octets_in between i and i + 1000000, so the source's 125000
            // lies inside every one of the ten ranges.
            const kiv_thresh_creation_tuple_t t{
                monitor, {const_cast<char*>("host/octets_in"), quint64(i), quint64(i) + 1000000, KIV_THRESHOLD_TYPE_RANGE}};
            uint64_t handle = 0;
            if (dispatcher.call(client, fid::ThresholdCreateThreshold, t, handle) != 0)
                return false;
        }
        return true;
    }
    bool populate()
    {
        for (int c = 0; c < clients; ++c)
            sessions.push_back(std::make_unique<ClientSessionInfo>(true));
        // The first phase of closing monitors, one cycle ahead of the second.
        for (auto& client : sessions)
            for (int i = 0; i < closingPerClient / 2; ++i)
                if (!make(*client, 1, true))
                    return false;
        // One cycle runs between the two halves, so the second ten closing monitors per client
        // stay a cycle behind the first ten.
        service->sources().runCycle();
        for (auto& client : sessions) {
            for (int i = 0; i < closingPerClient / 2; ++i)
                if (!make(*client, 1, true))
                    return false;
            for (int i = closingPerClient; i < monitorsPerClient; ++i)
                if (!make(*client, 3600, false))
                    return false;
        }
        return true;
    }
};

Load* load = nullptr;

void BM_CollectionCycle1000Monitors(benchmark::State& state)
{
    if (!load->ready) {
        state.SkipWithError("the monitors could not be made");
        return;
    }
    quint64 before = 0;
    quint64 after = 0;
    // The timed loop runs inside the event loop, so cycles and the report counter both advance on
    // one thread; e.g. 5000 new reports over 50 iterations gives 100 reports/cycle.
    rpctest::inLoop([&] {
        before = load->reports;
        for (auto _ : state)
            load->service->sources().runCycle();
        after = load->reports;
    });
    state.counters["reports/cycle"] = double(after - before) / double(state.iterations());
    state.counters["monitors"] = double(clients * monitorsPerClient);
    // Items are monitors visited: iterations × 1000.
    state.SetItemsProcessed(state.iterations() * clients * monitorsPerClient);
}
BENCHMARK(BM_CollectionCycle1000Monitors)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The anchor: 1000 flow-TCP reports through the record codec's writer.
void BM_EncodeFlowTcpReports1000(benchmark::State& state)
{
    std::vector<XdrRecord<kiv_vm_statistics>> records(1000);
    for (size_t i = 0; i < records.size(); ++i) {
        kiv_vm_statistics& r = records[i].value;
        vm_statistics_ctor(KIV_VM_STATS_TYPE_FLOW_TCP, &r);
        r.flow = 0x0200000000000000ull + i;
        r.interval_start = 1'700'000'000'000ull + i;
        r.interval_end = r.interval_start + 1000;
        // Sets the low 14 bits of the IP mask and, below, the low 22 bits of the TCP mask.
        r.u.flow_tcp.ip->mask = (1ull << 14) - 1;
        r.u.flow_tcp.ip->octets_in = 1000 * i;
        r.u.flow_tcp.tcp->mask = (1ull << 22) - 1;
        r.u.flow_tcp.tcp->segs_in = i;
        r.u.flow_tcp.tcp->rtt_average_ms = 12;
    }
    size_t bytes = 0;
    // `bytes` adds up over every iteration, so dividing by iterations × 1000 gives the mean
    // encoded size of one report.
    for (auto _ : state)
        for (const auto& r : records) {
            const QByteArray encoded = encodeXdr(r.value);
            bytes += size_t(encoded.size());
            benchmark::DoNotOptimize(encoded.constData());
        }
    state.counters["bytes/report"] = double(bytes) / double(state.iterations() * records.size());
    state.SetItemsProcessed(state.iterations() * int64_t(records.size()));
}
BENCHMARK(BM_EncodeFlowTcpReports1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// How late the timer's cycles come behind the grid its first cycle set, over ten seconds of the
// load above running on the loop.
void BM_CollectionTimerLag(benchmark::State& state)
{
    if (!load->ready) {
        state.SkipWithError("the monitors could not be made");
        return;
    }
    std::vector<qint64> times;
    // The one iteration clears the stamps, sleeps 10 s while the loop's timer collects, then
    // copies what was stamped.
    for (auto _ : state) {
        {
            QMutexLocker lock(&load->sources.source->mutex);
            load->sources.source->times.clear();
        }
        QThread::msleep(10000);
        QMutexLocker lock(&load->sources.source->mutex);
        times = load->sources.source->times;
    }
    // Fewer than three stamps give too few lags to mean anything, so the run is skipped.
    if (times.size() < 3) {
        state.SkipWithError("the timer did not run");
        return;
    }
    std::vector<double> lags;
    // The grid is anchored at the second stamp: lag k is times[k] − (times[1] + (k−1)·500), so
    // lags[0] is 0, times[0] is left out, and an early cycle gives a negative lag; e.g. times[3] =
    // times[1] + 1010 gives 10 ms.
    const qint64 grid = times[1];
    for (size_t k = 1; k < times.size(); ++k)
        lags.push_back(double(times[k] - (grid + qint64(k - 1) * 500)));
    const double worst = *std::max_element(lags.begin(), lags.end());
    double sum = 0;
    for (double lag : lags)
        sum += lag;
    // `cycles` counts every stamp, including times[0], which has no lag.
    state.counters["cycles"] = double(times.size());
    state.counters["lag_mean_ms"] = sum / double(lags.size());
    state.counters["lag_max_ms"] = worst;
}
BENCHMARK(BM_CollectionTimerLag)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The loop thread must run before Load, whose constructor and destructor work through
    // rpctest::inLoop.
    MainEventLoop::startThread();
    benchmark::Initialize(&argc, argv);
    load = new Load;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Load is deleted while the loop thread still runs, since its destructor clears sessions in
    // the loop.
    delete load;
    MainEventLoop::stopThread();
    return 0;
}
