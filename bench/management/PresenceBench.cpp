// Presence announcements built and queued per second (event time, the management addresses read
// afresh from the host's interfaces, the XML form, handed to the station's queue), beside the
// least any announcement costs in the same run: the XML form of the same record built in
// advance plus one reading of the host's interfaces. Target: within 1.5x of that anchor.
#include "management/KivPresence.h"
#include "management/PresenceManager.h"
#include "management/PresenceNotifier.h"

#include "config/DynConf.h"
#include "log/Logger.h"
#include "runtime/ClientSessionInfo.h"
#include "runtime/MainEventLoop.h"
#include "yang/YangXml.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkInterface>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <deque>

using namespace kiv;

namespace {

// The station's queue, bounded as a sender's is.
class Queue : public PresenceOwner {
public:
    void sendTo(const QUrl&, const QString&, const QByteArray& payload) override
    {
        // Keeps at most 20 payloads, dropping the oldest first, so memory stays bounded however
        // many iterations run, while count still counts every payload.
        if (queued.size() == 20)
            queued.pop_front();
        queued.push_back(payload);
        ++count;
    }
    // Nothing to forget: the queue keeps no per-station state.
    void forgetStation(const QUrl&) override {}
    std::deque<QByteArray> queued;
    long count = 0;
};

struct Rates {
    double announcements = 0;
    double anchor = 0;
} rates;

void BM_PresenceAnnouncement(benchmark::State& state)
{
    Queue queue;
    ClientSessionInfo session(true);
    PresenceNotifier notifier(QUrl(QStringLiteral("https://station.example:443/nms")), 30, &session, &queue);
    // Taken before the loop, so only this run's announcements are compared with the iteration
    // count.
    const long before = queue.count;
    for (auto _ : state)
        notifier.announce();
    // Each announce must queue exactly one payload; any shortfall or excess marks the run as
    // failed.
    if (queue.count - before != long(state.iterations()))
        state.SkipWithError("an announcement was not queued");
    if (!queue.queued.empty())
        state.counters["bytes"] = double(queue.queued.back().size());
    // kIsRate divides the iteration count by the elapsed time, giving announcements per second.
    state.counters["per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PrebuiltXmlAndInterfaces(benchmark::State& state)
{
    // Built once, outside the loop, so the loop times only writing the XML and one reading of the
    // interfaces.
    const kp::KivPresent record = buildKivPresent(30, nullptr);
    long bytes = 0;
    for (auto _ : state) {
        const QByteArray xml = yang2xml(kp::KivPresent::namespaceUri, "kiv-present", record);
        const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
        bytes += xml.size() + interfaces.size();
        // Keeps both results in use, so neither call can be optimized away.
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Keeps each benchmark's rate from its last (reported) run.
class RateReporter : public benchmark::ConsoleReporter {
public:
    // The last run reported under each name wins; any run whose name lacks "PresenceAnnouncement"
    // is taken as the anchor, and runs with errors are skipped.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const auto rate = run.counters.find("per_s");
            if (rate == run.counters.end() || run.error_occurred)
                continue;
            if (run.benchmark_name().find("PresenceAnnouncement") != std::string::npos)
                rates.announcements = rate->second.value;
            else
                rates.anchor = rate->second.value;
        }
        // Still prints the usual console table.
        ConsoleReporter::ReportRuns(runs);
    }
};

BENCHMARK(BM_PresenceAnnouncement)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrebuiltXmlAndInterfaces)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    MainEventLoop::switchToUsingMainThread(true);
    QTemporaryDir dir;
    QFile ini(dir.filePath(QStringLiteral("kiv.ini")));
    ini.open(QIODevice::WriteOnly);
    ini.write("[Announcement]\nhw_manufacturer = Bench\nhw_description = Bench machine\n");
    ini.close();
    // The configuration must exist before any announcement is built; the program exits with 1 if
    // it cannot.
    if (DynConf::init(ini.fileName(), LoggerRepository::getLogger("bench.conf")) != 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The anchor rate over the announcement rate equals the time per announcement over the
    // anchor's time; for example, 10000 against 8000 gives 1.25.
    if (rates.announcements > 0 && rates.anchor > 0)
        std::printf("presence announcements/s: %.0f, prebuilt XML plus one interface reading/s: %.0f, "
                    "cost ratio %.2f (target 1.50 or less)\n",
                    rates.announcements, rates.anchor, rates.anchor / rates.announcements);
    benchmark::Shutdown();
    DynConf::shutdown();
    MainEventLoop::switchToUsingMainThread(false);
    return 0;
}
