// Per response: encoding and decoding a system-interface and an application-health response
// (hop information and metric block), beside QXmlStreamReader reading the report text that the
// decoding produced, in the same run.
#include "pathtrace/ResponseBlocks.h"

#include <QXmlStreamReader>

#include <benchmark/benchmark.h>

#include <netinet/in.h>

using namespace kiv;

namespace {

struct Response {
    int profile;
    QString ids;
    CollectedValues values;

    explicit Response(int p)
        : profile(p)
    {
        for (const MetricDescriptor* r = metricTableForProfile(p); r->valueType != metricTableEnd; ++r) {
            ids += QLatin1String(r->id);
            values.push_back({r, r->valueType == 7 ? (uint64_t(3900000000u) << 32) : uint64_t(1000 + values.size())});
        }
    }
    QByteArray encode() const
    {
        sockaddr_storage reach{};
        auto& a = reinterpret_cast<sockaddr_in&>(reach);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x0a000007);
        QByteArray out;
        encodeHopInfoBlock(reach, QStringLiteral("eth0"), false, RB_HOP_INFORMATION, out);
        encodeMetricBlock(profile == 5 ? RB_APPLICATION_HEALTH : RB_SYSTEM, ids, values, out);
        return out;
    }
    bool decode(const QByteArray& blocks, QString& report) const
    {
        ByteReader reader(blocks);
        QVariantList list;
        const NFv9::TemplateRecord none;
        for (int i = 0; i < 2; ++i) {
            uint8_t type = 0;
            if (!decodeResponseBlock(profile, none, reader, type, report, list))
                return false;
        }
        return true;
    }
};

void codec(benchmark::State& state, int profile)
{
    const Response r(profile);
    for (auto _ : state) {
        QString report;
        if (!r.decode(r.encode(), report)) {
            state.SkipWithError("response does not decode");
            break;
        }
        benchmark::DoNotOptimize(report);
    }
    state.SetItemsProcessed(state.iterations());
}

void xmlRead(benchmark::State& state, int profile)
{
    const Response r(profile);
    QString report;
    r.decode(r.encode(), report);
    const QString document = QStringLiteral("<report>") + report + QStringLiteral("</report>");
    for (auto _ : state) {
        QXmlStreamReader xml(document);
        int tokens = 0;
        while (!xml.atEnd()) {
            xml.readNext();
            ++tokens;
        }
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["report_bytes"] = report.size();
    state.SetItemsProcessed(state.iterations());
}

void BM_SystemInterfaceResponse(benchmark::State& state) { codec(state, 2); }
void BM_SystemInterfaceReportXmlRead(benchmark::State& state) { xmlRead(state, 2); }
void BM_ApplicationHealthResponse(benchmark::State& state) { codec(state, 5); }
void BM_ApplicationHealthReportXmlRead(benchmark::State& state) { xmlRead(state, 5); }

BENCHMARK(BM_SystemInterfaceResponse);
BENCHMARK(BM_SystemInterfaceReportXmlRead);
BENCHMARK(BM_ApplicationHealthResponse);
BENCHMARK(BM_ApplicationHealthReportXmlRead);

} // namespace
