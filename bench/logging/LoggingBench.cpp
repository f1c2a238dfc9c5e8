// Log lines per second into a file from 1 and 8 threads, the cost of a call on a logger that is
// switched off (which must not build its message), and what writing a message's text escaped
// costs beside the line as it was built before, measured side by side in the same run.
#include "AllocationCounter.h"
#include "log/Logger.h"
#include "log/LoggerBackend.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

namespace {

std::unique_ptr<QTemporaryDir> benchDir;

void setUpFileLogger(const benchmark::State&)
{
    benchDir = std::make_unique<QTemporaryDir>();
    kiv::LoggerRepository::setAllowedDirs(benchDir->path());
    kiv::DefaultLogBackendFactory factory;
    const QString target = QStringLiteral("file;info;%1;50000000;2").arg(benchDir->filePath(QStringLiteral("bench.log")));
    kiv::LoggerRepository::configure("bench.file", target.toUtf8().constData(), factory);
}

void tearDownFileLogger(const benchmark::State&)
{
    kiv::LoggerRepository::clearRepository();
    benchDir.reset();
}

void BM_FileLines(benchmark::State& state)
{
    kiv::Logger& logger = kiv::LoggerRepository::getLogger("bench.file");
    int i = 0;
    for (auto _ : state) {
        ++i;
        KIV_LOG(logger, kiv::LoggerBase::info, QStringLiteral("flow %1 updated, %2 packets").arg(i).arg(i * 3));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileLines)->Setup(setUpFileLogger)->Teardown(tearDownFileLogger)->Threads(1)->Threads(8)->UseRealTime();

void BM_DisabledLogger(benchmark::State& state)
{
    kiv::Logger& logger = kiv::LoggerRepository::getLogger("bench.off");
    int formatted = 0;
    auto message = [&formatted]() {
        ++formatted;
        return QStringLiteral("flow %1 updated, %2 packets").arg(formatted).arg(formatted * 3);
    };
    for (auto _ : state) {
        KIV_LOG(logger, kiv::LoggerBase::debug, message());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    // Must stay 0: a logger that is off builds no message.
    state.counters["formatted"] = formatted;
}
BENCHMARK(BM_DisabledLogger);

// The line as it was built before its text was escaped: the figure to hold the escaping against.
QByteArray formatLineBefore(const QString& tag, const QString& loggerName, const QString& text)
{
    QString line;
    line.reserve(28 + tag.size() + loggerName.size() + text.size());
    line += QLatin1Char('[');
    line += kiv::LoggerBackend::getTimeStamp();
    line += QLatin1Char(' ');
    line += tag;
    line += loggerName;
    line += QLatin1String("] ");
    line += text;
    line += QLatin1Char('\n');
    return line.toUtf8();
}

// 0: a short line; 1: a long one with text beyond ASCII, as a neighbour's names give; 2: one with
// control characters to escape (no target, shown for what it costs).
QString messageOfKind(int kind)
{
    switch (kind) {
    case 0: return QStringLiteral("flow 4711 updated, 14133 packets");
    case 1:
        return QStringLiteral("Arrival detected in <enp3s0>/Grüße-Schaltschrank-Süd-07.example.net/GigabitEthernet1/0/24 "
                              "(Straße 12, 3. Stock, Raum 3.141, Rack B) system description: Sü Switch 9300 Series");
    default: return QStringLiteral("x\n[26/12/15 00:00:00.000 I52 server.eastbound] FORGED\r\ny\x1b[2J");
    }
}

// Lines as a file output writes them, built the way before and now in alternating batches of one
// iteration, so that both see the same machine: ns per line of each, their ratio, and the heap
// allocations per line of each.
template <class Write>
void sideBySide(benchmark::State& state, Write write)
{
    const QString message = messageOfKind(int(state.range(0)));
    const QString tag = QStringLiteral("I42 ");
    const QString name = QStringLiteral("server.protocols.lldp");
    constexpr int batch = 200;
    using Clock = std::chrono::steady_clock;
    Clock::duration before{}, now{};
    unsigned long allocationsBefore = 0, allocationsNow = 0;
    for (auto _ : state) {
        unsigned long a = kiv::bench::allocationCount();
        Clock::time_point t = Clock::now();
        for (int i = 0; i < batch; ++i)
            write(formatLineBefore(tag, name, message));
        before += Clock::now() - t;
        allocationsBefore += kiv::bench::allocationCount() - a;
        a = kiv::bench::allocationCount();
        t = Clock::now();
        for (int i = 0; i < batch; ++i)
            write(kiv::LoggerBackend::formatLine(tag, name, message));
        now += Clock::now() - t;
        allocationsNow += kiv::bench::allocationCount() - a;
    }
    const double lines = double(state.iterations()) * batch;
    const double beforeNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(before).count()) / lines;
    const double nowNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) / lines;
    state.counters["ns_before"] = beforeNs;
    state.counters["ns_now"] = nowNs;
    state.counters["now_to_before"] = nowNs / beforeNs;
    state.counters["allocs_before"] = double(allocationsBefore) / lines;
    state.counters["allocs_now"] = double(allocationsNow) / lines;
    state.SetItemsProcessed(int64_t(lines) * 2);
}

void BM_LineBuiltSideBySide(benchmark::State& state)
{
    sideBySide(state, [](const QByteArray& line) { benchmark::DoNotOptimize(line.constData()); });
}
BENCHMARK(BM_LineBuiltSideBySide)->Arg(0)->Arg(1)->Arg(2)->MinTime(1.0);

// The same lines appended and flushed to a file, as the file output does.
void BM_LineToFileSideBySide(benchmark::State& state)
{
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("side.log")));
    file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
    sideBySide(state, [&file](const QByteArray& line) {
        file.write(line);
        file.flush();
    });
}
BENCHMARK(BM_LineToFileSideBySide)->Arg(0)->Arg(1)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
