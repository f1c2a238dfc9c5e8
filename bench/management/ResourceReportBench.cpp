// A station's read of one cached path-trace report: "hopscan/session[..]/hs-report[..]" of a
// 10-hop application-health round through the management registry (the report's rows converted
// into the YANG report, then written in the binary stream form), beside the stream write alone of
// the same report element built in advance, in the same run. The round is made by the path-trace
// service over real dispatchers with the tests' RSVP stand-in; no local responder answers.
#include "HopscanTestSupport.h"

#include "pathtrace/HopscanManagement.h"
#include "pathtrace/MetricTables.h"

#include "core/ManagementRegistry.h"
#include "yang/YangStream.h"

#include <QCoreApplication>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace kiv;

namespace {

constexpr int hopCount = 10;

// One stored round of ten answered hops and the helper that reads it.
struct CachedReport {
    CachedReport()
        : bench(true)
    {
        bench._hopscan->statistics().write(HopscanStatistics::ResponderSessionsAllowed, 0);
        hs = bench.start(KIV_HS_PROFILE_APPLICATION_HEALTH);
        if (!hs)
            return;
        helper = std::make_unique<HopscanManagement>(registry, bench._clientManager->getClientDispatcher());
        QCoreApplication::processEvents(); // the first request
        for (int hop = 1; hop <= hopCount; ++hop) {
            QByteArray packet;
            encodePacketHeader(PT_RESPONSE, hs->getSessionId(), hs->getRequestNumber(), 0, packet);
            packet += hstest::healthBlocks(hop);
            qToBigEndian(quint16(packet.size()), packet.data() + 2);
            VORPMessage message;
            message.payload = packet.constData();
            message.length = packet.size();
            message.hopNumber = uint8_t(hop);
            message.ttl = uint8_t(255 - hop);
            message.senderHostName = QStringLiteral("router-%1.example.net").arg(hop);
            hs->onVORPMsgReceived(message);
        }
        hs->onResponseTimeout();
        hs->onCollectionTimeout();
        name = CommonName::create(QStringLiteral("hopscan/session[%1]/hs-report[0]").arg(hs->getHandle()));
    }
    ~CachedReport()
    {
        helper.reset();
        bench.tearDown();
    }

    // The answer's bytes, empty on a refusal.
    QByteArray get()
    {
        QByteArray answer;
        QDataStream out(&answer, QIODevice::WriteOnly);
        return registry.get(*bench._a, name, out) == 0 ? answer : QByteArray();
    }

    hstest::HopscanFixtureBase bench;
    ManagementRegistry registry;
    std::unique_ptr<HopscanManagement> helper;
    HSSession* hs = nullptr;
    CommonName name;
};

// The report read back from its answer: what the stream write alone writes.
bool tenHops(const QByteArray& answer, hsep::EpHsSessionReportListGrouping::HsReport& report)
{
    QDataStream in(answer);
    return readYangFromStream(in, report)
           && report.getHsRequestReportSingleGrouping()
                      .getHSReportPerRequest()
                      .getHsRequestReportGrouping()
                      .getHsHopReportListGrouping()
                      .getHopscanHops()
                      .size()
                  == hopCount;
}

void getReportThroughRegistry(benchmark::State& state)
{
    CachedReport cached;
    hsep::EpHsSessionReportListGrouping::HsReport report;
    const QByteArray first = cached.hs ? cached.get() : QByteArray();
    if (!tenHops(first, report)) {
        state.SkipWithError("no cached report of ten hops");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(cached.get());
    state.SetItemsProcessed(state.iterations());
    state.counters["answer_bytes"] = double(first.size());
}
BENCHMARK(getReportThroughRegistry)->Unit(benchmark::kMicrosecond);

void writeReportElementOnly(benchmark::State& state)
{
    CachedReport cached;
    hsep::EpHsSessionReportListGrouping::HsReport report;
    if (!cached.hs || !tenHops(cached.get(), report)) {
        state.SkipWithError("no cached report of ten hops");
        return;
    }
    for (auto _ : state) {
        QByteArray answer;
        QDataStream out(&answer, QIODevice::WriteOnly);
        writeYangToStream(report, out);
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(writeReportElementOnly)->Unit(benchmark::kMicrosecond);

// Both in alternating batches, so that a busy host weighs on both alike: the ratio of the time
// per read through the registry to the time per write alone (target: within 2).
void registryOverWriteRatio(benchmark::State& state)
{
    CachedReport cached;
    hsep::EpHsSessionReportListGrouping::HsReport report;
    if (!cached.hs || !tenHops(cached.get(), report)) {
        state.SkipWithError("no cached report of ten hops");
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration registry{}, write{};
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < 100; ++i)
            benchmark::DoNotOptimize(cached.get());
        const auto middle = Clock::now();
        for (int i = 0; i < 100; ++i) {
            QByteArray answer;
            QDataStream out(&answer, QIODevice::WriteOnly);
            writeYangToStream(report, out);
            benchmark::DoNotOptimize(answer);
        }
        registry += middle - start;
        write += Clock::now() - middle;
    }
    state.counters["ratio"] = double(registry.count()) / double(write.count());
}
BENCHMARK(registryOverWriteRatio)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
