// kivd gives back what it frees in bulk: after an application made 1000 flows, each with a
// monitor, and destroyed them all, the daemon's resident size is back near where it was.
#include "KivdProcess.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

qint64 rssKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression line(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    const auto m = line.match(QString::fromLatin1(f.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

class MemoryRelease : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A small quarantine: what the sanitizer's allocator holds back for its checks is no
        // part of what the daemon holds.
        _kivd.setEnv(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("quarantine_size_mb=2:allocator_release_to_os_interval_ms=500"));
        ASSERT_TRUE(_kivd.startServing("[Loggers]\ndefault=\"stdout;Info\"\n[Session]\nclientlimits.max_flows = 2000\n[VM]\nclientlimits.max_monitors = 2000\n"))
            << _kivd.output().toStdString();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(_kivd.port()));
        _client.setProcessEnvironment(env);
        _client.setProcessChannelMode(QProcess::MergedChannels);
        _client.start(QStringLiteral(MEMORY_CLIENT), QStringList());
        ASSERT_TRUE(expect("ready", 30000)) << _out.toStdString();
    }
    void TearDown() override
    {
        _client.closeWriteChannel();
        _client.waitForFinished(10000);
        EXPECT_EQ(_kivd.stop(), 0) << _kivd.output().right(20000).toStdString();
    }

    bool expect(const QByteArray& text, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!_out.contains(text) && clock.elapsed() < ms) {
            _client.waitForReadyRead(20);
            _out += _client.readAll();
            _kivd.waitForOutput("\x01never", 1);
        }
        return _out.contains(text);
    }
    // Makes and destroys count flows with monitors.
    void cycle(int count)
    {
        _out.clear();
        _client.write(QByteArray::number(count) + '\n');
        ASSERT_TRUE(expect("destroyed", 300000)) << _out.toStdString();
        EXPECT_TRUE(_out.contains("made " + QByteArray::number(count))) << _out.toStdString();
    }
    // The lowest of a few samples over 3 s: the release runs a second after the frees.
    qint64 settledRss()
    {
        qint64 lowest = rssKb(_kivd.pid());
        for (int i = 0; i < 6; ++i) {
            _kivd.waitForOutput("\x01never", 500);
            lowest = std::min(lowest, rssKb(_kivd.pid()));
        }
        return lowest;
    }

    e2e::Daemon _kivd;
    QProcess _client;
    QByteArray _out;
};

TEST_F(MemoryRelease, ResidentSizeComesBackAfterAThousandFlowsWithMonitors)
{
    // A first small round makes what the daemon makes once on first use.
    ASSERT_NO_FATAL_FAILURE(cycle(50));
    const qint64 before = settledRss();
    ASSERT_GT(before, 0);
    ASSERT_NO_FATAL_FAILURE(cycle(1000));
    const qint64 after = settledRss();
    std::fprintf(stderr, "resident size %lld kB before, %lld kB after 1000 flows with monitors (%+lld kB)\n",
                 static_cast<long long>(before), static_cast<long long>(after), static_cast<long long>(after - before));
    RecordProperty("rss_growth_kb", static_cast<int>(after - before));
    EXPECT_LE(after - before, 4 * 1024);
}

} // namespace
