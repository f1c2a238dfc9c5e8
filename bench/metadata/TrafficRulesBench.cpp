// Evaluation: 100 match-all rules of 4 conditions each over a 20-attribute list, the match in
// the last rule (the first 99 fail on their fourth condition), beside a plain loop over the same
// comparisons on plain arrays. Marking: a marking and an unmarking through the DSCP marker beside
// one empty transaction of the nft program; the store's share is measured on its own. Marking
// runs in a network namespace of the program's own (root only), so the host's ruleset is never
// touched. The marker checks the flow on the caller's thread and has the policy key and the rule
// written by the queue's thread (one nftables transaction in-process through libnftables):
// BM_MarkFlow and BM_UnmarkFlow time the caller's share, which is the event loop's time per
// marking, and BM_FiftyMarkingsApplied the time until 50 markings made at once are all applied.
#include "metadata/rules/DscpMarker.h"
#include "metadata/rules/GroupPolicy.h"
#include "metadata/rules/MetadataParser.h"
#include "metadata/rules/TrafficRulesLoader.h"

#include "log/Logger.h"
#include "log/LoggerBackend.h"
#include "platform/NftTable.h"
#include "platform/RegistryKey.h"

#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <sched.h>
#include <unistd.h>

namespace {

using namespace kiv;
using namespace kiv::traffic_rules;

constexpr int ruleCount = 100;
constexpr int attributeCount = 20;

// Conditions on attributes 17 to 20: the far end of the list, so each lookup scans it.
quint32 conditionId(int c) { return 17 + c; }
// Rule r wants value r on attributes 17-19 and r + 1000 on 20; the list holds 99 on all of
// 17-19 and 1099 on 20, so only rule 99 matches, and every other rule fails only at its fourth.
quint64 conditionValue(int r, int c) { return c < 3 ? 99 : static_cast<quint64>(r) + (r == 99 ? 1000 : 2000); }

QByteArray catalogueText()
{
    QByteArray attrs;
    for (int i = 1; i <= attributeCount; ++i)
        attrs += (i > 1 ? "," : "") + QByteArray("{\"id\": ") + QByteArray::number(i) + ", \"name\": \"a"
                 + QByteArray::number(i) + "\", \"type\": \"uint32\"}";
    return "{\"version\": 1, \"metadata\": [{\"source\": \"Orvan\", \"attribute\": [" + attrs + "]}]}";
}

QByteArray ruleText()
{
    QByteArray text = "version 1.0\n";
    for (int r = 0; r < ruleCount; ++r) {
        text += "match-all";
        for (int c = 0; c < 4; ++c)
            text += " metadata.a" + QByteArray::number(conditionId(c)) + " == "
                    + QByteArray::number(qulonglong(conditionValue(r, c)));
        text += " do set dscp " + QByteArray::number(r % 64) + "\n";
    }
    return text;
}

struct Flow {
    std::vector<kiv_md_attribute_t> attrs;
    kiv_md_attribute_list_t list{};
    Flow()
    {
        for (int i = 1; i <= attributeCount; ++i) {
            kiv_md_attribute_t a{};
            a.id = static_cast<uint32_t>(i);
            a.value.datatype = KIV_DATA_TYPE_UINT32;
            a.value.u.ulvalue = i < 17 ? 0 : i < 20 ? 99 : 1099;
            attrs.push_back(a);
        }
        list = kiv_md_attribute_list_t{attrs.size(), attrs.data()};
    }
};

Logger& quietLogger()
{
    Logger& logger = LoggerRepository::getLogger("server.services.trafficrules");
    return logger;
}

void BM_Evaluate100Rules(benchmark::State& state)
{
    const MetadataParser catalogue(catalogueText());
    const auto rules = loadTrafficRules(ruleText(), catalogue, quietLogger());
    Flow flow;
    for (auto _ : state) {
        RuleResults results;
        const bool applied = rules->evaluate(RuleContext{&flow.list}, results);
        benchmark::DoNotOptimize(applied);
        benchmark::DoNotOptimize(results.dscp);
        if (!applied || results.dscp != 99 % 64)
            state.SkipWithError("the last rule did not match");
    }
}
BENCHMARK(BM_Evaluate100Rules);

// The anchor: the same 400 lookups and comparisons on plain arrays.
void BM_PlainLoop100Rules(benchmark::State& state)
{
    struct Condition {
        uint32_t id;
        uint64_t value;
    };
    std::vector<std::array<Condition, 4>> rules(ruleCount);
    for (int r = 0; r < ruleCount; ++r)
        for (int c = 0; c < 4; ++c)
            rules[r][c] = Condition{conditionId(c), conditionValue(r, c)};
    Flow flow;
    for (auto _ : state) {
        int matched = -1;
        const kiv_md_attribute_list_t& list = flow.list;
        for (int r = 0; r < ruleCount && matched < 0; ++r) {
            bool all = true;
            for (const Condition& c : rules[r]) {
                const kiv_variant_t* v = nullptr;
                for (size_t i = 0; i < list.num_attrs; ++i)
                    if (list.attrs[i].id == c.id) {
                        v = &list.attrs[i].value;
                        break;
                    }
                if (!v || v->datatype != KIV_DATA_TYPE_UINT32 || v->u.ulvalue != c.value) {
                    all = false;
                    break;
                }
            }
            if (all)
                matched = r;
        }
        benchmark::DoNotOptimize(matched);
        if (matched != 99)
            state.SkipWithError("the last rule did not match");
    }
}
BENCHMARK(BM_PlainLoop100Rules);

bool namespaceReady = false;

FiveTuple tupleNumber(int i)
{
    return FiveTuple(NetAddr(static_cast<uint16_t>(20000 + i % 40000), QHostAddress(QStringLiteral("198.51.100.1"))),
                     NetAddr(5004, QHostAddress(QStringLiteral("198.51.100.2"))), KIV_IP_PROTOCOL_UDP);
}

// One empty transaction of the nft program, run as the marker runs it.
void BM_EmptyNftTransaction(benchmark::State& state)
{
    if (!namespaceReady)
        return state.SkipWithError("needs root and nftables (its own network namespace)");
    for (auto _ : state) {
        QProcess nft;
        nft.start(NftTable::program(), {QStringLiteral("-j"), QStringLiteral("-f"), QStringLiteral("-")});
        nft.waitForStarted();
        nft.write("{\"nftables\": []}");
        nft.closeWriteChannel();
        nft.waitForFinished();
        if (nft.exitCode() != 0)
            state.SkipWithError("nft failed");
    }
}
BENCHMARK(BM_EmptyNftTransaction)->Unit(benchmark::kMillisecond)->Iterations(30);

DscpMarkerImpl& queued(DscpMarker& marker)
{
    return dynamic_cast<DscpMarkerImpl&>(marker);
}

void BM_MarkFlow(benchmark::State& state)
{
    if (!namespaceReady)
        return state.SkipWithError("needs root and nftables (its own network namespace)");
    auto marker = QosMarkersFactory::instance()->createDscpMarker();
    int i = 0;
    for (auto _ : state) {
        const FiveTuple tuple = tupleNumber(++i);
        if (!marker->setDscp(tuple, 34))
            state.SkipWithError("marking failed");
        state.PauseTiming();
        marker->removeDscp(tuple);
        queued(*marker).flush();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MarkFlow)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_UnmarkFlow(benchmark::State& state)
{
    if (!namespaceReady)
        return state.SkipWithError("needs root and nftables (its own network namespace)");
    auto marker = QosMarkersFactory::instance()->createDscpMarker();
    int i = 0;
    for (auto _ : state) {
        const FiveTuple tuple = tupleNumber(++i);
        state.PauseTiming();
        marker->setDscp(tuple, 34);
        queued(*marker).flush();
        state.ResumeTiming();
        if (!marker->removeDscp(tuple))
            state.SkipWithError("unmarking failed");
        state.PauseTiming();
        queued(*marker).flush();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UnmarkFlow)->Unit(benchmark::kMillisecond)->Iterations(30);

// 50 flows marked at once, until every rule is applied; the queue merges what waits.
void BM_FiftyMarkingsApplied(benchmark::State& state)
{
    if (!namespaceReady)
        return state.SkipWithError("needs root and nftables (its own network namespace)");
    auto marker = QosMarkersFactory::instance()->createDscpMarker();
    int i = 0;
    for (auto _ : state) {
        std::vector<FiveTuple> tuples;
        for (int f = 0; f < 50; ++f) {
            tuples.push_back(tupleNumber(++i));
            if (!marker->setDscp(tuples.back(), 34))
                state.SkipWithError("marking failed");
        }
        queued(*marker).flush();
        state.PauseTiming();
        for (const FiveTuple& tuple : tuples)
            marker->removeDscp(tuple);
        queued(*marker).flush();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FiftyMarkingsApplied)->Unit(benchmark::kMillisecond)->Iterations(10);

// The store's share of a marking and an unmarking: the policy key written with its eleven
// values in one write, then deleted.
void BM_PolicyKeyWriteAndDelete(benchmark::State& state)
{
    auto machine = RegistryKey::open(RegistryKey::LocalMachine, QString(), RegistryKey::AllAccess, false);
    if (!machine)
        return state.SkipWithError("no key/value store");
    QList<QPair<QString, QVariant>> values;
    for (int v = 0; v < 11; ++v)
        values.append({QStringLiteral("Value %1").arg(v), QStringLiteral("text %1").arg(v)});
    int i = 0;
    for (auto _ : state) {
        const QString path = GroupPolicy::qosPoliciesKeyPath + QStringLiteral("kiv_policy_bench_%1").arg(++i);
        auto key = machine->createSubKey(path, RegistryKey::AllAccess, 0);
        if (!key || !key->setValues(values) || !machine->deleteSubKeyTree(path))
            state.SkipWithError("store write failed");
    }
}
BENCHMARK(BM_PolicyKeyWriteAndDelete)->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir state;
    qputenv("KIV_STATE_DIR", state.path().toLocal8Bit());
    // Marking changes a ruleset: only in a namespace of this program's own.
    namespaceReady = ::geteuid() == 0 && !NftTable::program().isEmpty() && ::unshare(CLONE_NEWNET) == 0;
    {
        class Off : public LogBackendFactory {
        public:
            std::unique_ptr<LoggerBackend> createBackend(LogInfo::Type) override { return nullptr; }
        } off;
        LoggerRepository::configure("server.services.trafficrules", "off", off);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
