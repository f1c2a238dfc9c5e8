// Log lines per second into a file from 1 and 8 threads, and the cost of a call on a logger
// that is switched off (which must not build its message).
#include "log/Logger.h"

#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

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

} // namespace

BENCHMARK_MAIN();
