// One application-health round of a 10-hop trace, from the arrival of the ten answers to the
// stored report (decoding, createReport, storing it, getReport), per round and per hop; beside it
// in the same run, QXmlStreamReader reading that round's report. The initiator session runs in
// the path-trace service over real dispatchers; the RSVP instance is the tests' stand-in and no
// local responder answers, so that only the ten answers are in the round.
#include "HopscanTestSupport.h"

#include "pathtrace/MetricTables.h"

#include <QCoreApplication>
#include <QXmlStreamReader>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

using namespace kiv;

namespace {

constexpr int hopCount = 10;

struct Round {
    Round()
        : bench(true)
    {
        bench._hopscan->statistics().write(HopscanStatistics::ResponderSessionsAllowed, 0);
        hs = bench.start(KIV_HS_PROFILE_APPLICATION_HEALTH);
        if (!hs)
            return;
        QCoreApplication::processEvents(); // the first request
        for (int hop = 1; hop <= hopCount; ++hop) {
            QByteArray packet;
            encodePacketHeader(PT_RESPONSE, hs->getSessionId(), 0, 0, packet);
            packet += hstest::healthBlocks(hop);
            qToBigEndian(quint16(packet.size()), packet.data() + 2);
            packets.push_back(packet);
        }
    }
    ~Round() { bench.tearDown(); }

    // The round's answers, the end of its window and of its period; the stored report.
    QByteArray run()
    {
        for (int i = 0; i < hopCount; ++i) {
            QByteArray& packet = packets[size_t(i)];
            packet[9] = char(hs->getRequestNumber());
            VORPMessage message;
            message.payload = packet.constData();
            message.length = packet.size();
            message.hopNumber = uint8_t(i + 1);
            message.ttl = uint8_t(254 - i);
            message.senderHostName = QStringLiteral("router-%1.example.net").arg(i + 1);
            hs->onVORPMsgReceived(message);
        }
        hs->onResponseTimeout();
        const uint32_t seq = uint32_t(hs->getReportCount());
        hs->onCollectionTimeout();
        unsigned char* text = nullptr;
        hs->getReport(seq, text);
        QByteArray report(reinterpret_cast<char*>(text));
        std::free(text);
        bench._rsvp->calls.clear();
        return report;
    }

    hstest::HopscanFixtureBase bench;
    HSSession* hs = nullptr;
    std::vector<QByteArray> packets;
};

void applicationHealthRound(benchmark::State& state)
{
    Round round;
    if (!round.hs) {
        state.SkipWithError("no session");
        return;
    }
    const QByteArray first = round.run();
    if (!first.contains("<HopsWithValidReport>10</HopsWithValidReport>")) {
        state.SkipWithError("the round did not keep ten hops");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(round.run());
    state.SetItemsProcessed(state.iterations() * hopCount);
    state.counters["report_bytes"] = double(first.size());
}
BENCHMARK(applicationHealthRound)->Unit(benchmark::kMicrosecond);

void readReportWithQXmlStreamReader(benchmark::State& state)
{
    Round round;
    if (!round.hs) {
        state.SkipWithError("no session");
        return;
    }
    const QByteArray report = round.run();
    for (auto _ : state) {
        QXmlStreamReader xml(report);
        int elements = 0;
        while (!xml.atEnd())
            if (xml.readNext() == QXmlStreamReader::StartElement)
                ++elements;
        benchmark::DoNotOptimize(elements);
    }
    state.SetItemsProcessed(state.iterations() * hopCount);
    state.counters["report_bytes"] = double(report.size());
}
BENCHMARK(readReportWithQXmlStreamReader)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
