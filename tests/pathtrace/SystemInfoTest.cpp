// System information: the /proc and /sys readers over a made-up tree (CPU ring, memory load,
// counters by interface name, link speeds) and over this host's own files.
#include "pathtrace/SystemInfo.h"

#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>

using namespace kiv;

namespace {

// Creates the parent folders first, then replaces the file's content; a failed open stops only
// this helper, not the calling test.
void writeFile(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// Builds a fake proc and sys tree under a temporary folder that QTemporaryDir removes when the
// fixture ends; each SystemInfo in these tests is pointed at those two roots.
class SystemInfoTree : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString proc() const { return dir.path() + QStringLiteral("/proc"); }
    QString sys() const { return dir.path() + QStringLiteral("/sys"); }
    // user nice system idle iowait irq softirq steal
    void stat(uint64_t user, uint64_t system, uint64_t idle, uint64_t iowait = 0)
    {
        // Only the aggregate cpu line carries the given values, with nice, irq, softirq and steal
        // at 0; the cpu0 line after it does not change the results the tests expect.
        writeFile(proc() + QStringLiteral("/stat"), QByteArray("cpu  ") + QByteArray::number(quint64(user)) + " 0 "
                                                      + QByteArray::number(quint64(system)) + " "
                                                      + QByteArray::number(quint64(idle)) + " "
                                                      + QByteArray::number(quint64(iowait))
                                                      + " 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
    }
    // Writes the counters in the order of files, only as many as are given, so a short list leaves
    // the later files missing; a null speed writes no speed file at all.
    void netif(const QString& name, const QList<QByteArray>& counters, const QByteArray& speed)
    {
        static const char* const files[6] = {"rx_bytes", "tx_bytes", "rx_errors", "tx_errors", "rx_dropped", "tx_dropped"};
        const QString base = sys() + QStringLiteral("/class/net/") + name;
        for (int i = 0; i < counters.size(); ++i)
            writeFile(base + QStringLiteral("/statistics/") + QLatin1String(files[i]), counters[i] + "\n");
        if (!speed.isNull())
            writeFile(base + QStringLiteral("/speed"), speed + "\n");
    }
    QTemporaryDir dir;
};

TEST(SystemInfoParsers, procStatLines)
{
    struct Case {
        const char* text;
        bool ok;
        uint64_t kernel, user, idle;
    };
    // The expected kernel time includes idle and iowait too: 133 = system 20 + idle 100 + iowait 7
    // + irq 1 + softirq 2 + steal 3. User is user plus nice, 15; idle is idle plus iowait, 107;
    // the guest field 50 counts nowhere. Four fields are enough, three are not, and a per-CPU line
    // alone fails.
    const Case cases[] = {
        // iowait counts as idle, steal and interrupts as kernel time, nice as user time.
        {"cpu  10 5 20 100 7 1 2 3 50 0\n", true, 20 + 100 + 7 + 1 + 2 + 3, 15, 107},
        {"cpu  10 5 20 100\n", true, 120, 15, 100},
        {"cpu  10 5 20\n", false, 0, 0, 0},
        {"cpu0 10 5 20 100 0\n", false, 0, 0, 0},
        {"", false, 0, 0, 0},
        {"cpu  x 5 20 100\n", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SystemInfo::Times t;
        EXPECT_EQ(SystemInfo::parseProcStat(c.text, int(std::strlen(c.text)), t), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(t.kernel, c.kernel) << c.text;
            EXPECT_EQ(t.user, c.user) << c.text;
            EXPECT_EQ(t.idle, c.idle) << c.text;
        }
    }
}

TEST(SystemInfoParsers, memoryLoadAndSpeeds)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t load;
    };
    // Load is 100 minus available × 100 / total with integer division: 250 of 1000 gives 75, and 1
    // of 3 gives 100 − 33 = 67. MemFree does not stand in for MemAvailable, and a zero total,
    // available above total or a wrong key fail.
    const Case cases[] = {
        {"MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\n", true, 75},
        {"MemTotal: 3 kB\nMemAvailable: 1 kB\n", true, 67}, // 100 - 100/3
        {"MemTotal: 1000 kB\nMemFree: 100 kB\n", false, 0},
        {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", false, 0},
        {"MemTotal: 10 kB\nMemAvailable: 20 kB\n", false, 0},
        {"MemTotalX: 10 kB\nMemAvailable: 5 kB\n", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t load = 0;
        EXPECT_EQ(SystemInfo::parseMemoryLoad(c.text, int(std::strlen(c.text)), load), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(load, c.load) << c.text;
        }
    }
    // Speeds up to 0xFFFFFFFF pass unchanged; both larger cases match a division by 10000000 with
    // the remainder dropped: 10^10 gives 1000, 2^32 gives 429.
    EXPECT_EQ(SystemInfo::reportedSpeed(10000000000ull), 1000u);
    EXPECT_EQ(SystemInfo::reportedSpeed(1000000000ull), 1000000000u);
    EXPECT_EQ(SystemInfo::reportedSpeed(0xFFFFFFFFull), 0xFFFFFFFFu);
    EXPECT_EQ(SystemInfo::reportedSpeed(0x100000000ull), 429u);
    // A zero total gives 0 instead of dividing; 1 of 3 rounds down to 33.
    EXPECT_EQ(SystemInfo::utilisation(0, 0), 0);
    EXPECT_EQ(SystemInfo::utilisation(1, 3), 33);
    EXPECT_EQ(SystemInfo::utilisation(5, 5), 100);
}

TEST_F(SystemInfoTree, cpuFromTheStartThenOverTheRing)
{
    SystemInfo info(proc(), sys());
    SystemInfo::Cpu cpu;
    EXPECT_FALSE(info.cpuUtilization(cpu)) << "nothing sampled yet";

    stat(0, 0, 0);
    // The baseline sample is taken here from the all-zero counters; until then cpuUtilization has
    // nothing to report.
    info.startSampling();
    // Within the first minute both values describe the time since the start, and reading them
    // changes nothing.
    stat(30, 10, 60);
    ASSERT_TRUE(info.cpuUtilization(cpu));
    // 30 user plus 10 system out of 100 ticks since the baseline gives 40.
    EXPECT_EQ(cpu.oneMinute, 40);
    EXPECT_EQ(cpu.fiveMinute, 40);
    stat(0, 0, 0);
    ASSERT_TRUE(info.cpuUtilization(cpu));
    EXPECT_EQ(cpu.oneMinute, 0) << "no elapsed time gives 0, not a division by zero";
    EXPECT_EQ(cpu.fiveMinute, 0);

    // Three intervals: 10 %, 50 % (iowait is idle), 90 %; five minutes covers only those.
    stat(10, 0, 90);
    // Each call closes one interval against the previous sample and stores it in the ring: 10 busy
    // ticks of 100 give 10 %.
    info.oneMinCPUUtilization();
    // User +50, and idle plus iowait rises from 90 to 140, another +50, so this interval is 50 %.
    stat(10 + 50, 0, 90 + 25, 25);
    info.oneMinCPUUtilization();
    // User +90, and idle plus iowait rises from 140 to 150, +10, so 90 %; the mean of 10, 50 and
    // 90 is the expected 50.
    stat(60 + 90, 0, 140 + 10);
    info.oneMinCPUUtilization();
    ASSERT_TRUE(info.cpuUtilization(cpu));
    EXPECT_EQ(cpu.oneMinute, 90);
    EXPECT_EQ(cpu.fiveMinute, 50);

    // Six more: the ring holds the five newest, all at 20 %.
    for (int i = 1; i <= 6; ++i) {
        // Each step adds 20 user and 80 idle ticks, 20 %; after six of them the ring's five newest
        // intervals are all 20 % ones.
        stat(150 + 20 * i, 0, 150 + 80 * i);
        info.oneMinCPUUtilization();
    }
    ASSERT_TRUE(info.cpuUtilization(cpu));
    EXPECT_EQ(cpu.oneMinute, 20);
    EXPECT_EQ(cpu.fiveMinute, 20);

    // An interval without elapsed time reads 0 for the minute.
    info.oneMinCPUUtilization();
    ASSERT_TRUE(info.cpuUtilization(cpu));
    EXPECT_EQ(cpu.oneMinute, 0);
    EXPECT_EQ(cpu.fiveMinute, 20);
}

TEST_F(SystemInfoTree, unreadableEntriesAreLeftOut)
{
    SystemInfo info(proc(), sys());
    info.startSampling(); // no /proc/stat: not sampled
    SystemInfo::Cpu cpu;
    EXPECT_FALSE(info.cpuUtilization(cpu));
    // Without a baseline this call records nothing and there is still no data.
    info.oneMinCPUUtilization();
    EXPECT_FALSE(info.cpuUtilization(cpu));
    stat(1, 1, 1);
    info.oneMinCPUUtilization(); // the first sample, late
    EXPECT_TRUE(info.cpuUtilization(cpu));

    SystemInfo::Memory memory;
    EXPECT_FALSE(info.memory(memory));
    // 2000 kB total with 500 available gives 100 − 25 = 75.
    writeFile(proc() + QStringLiteral("/meminfo"), "MemTotal: 2000 kB\nMemAvailable: 500 kB\n");
    ASSERT_TRUE(info.memory(memory));
    EXPECT_EQ(memory.load, 75u);
    EXPECT_NE(memory.timestamp, 0u);
}

TEST_F(SystemInfoTree, countersByInterfaceName)
{
    // The first interface has no hardware address at all; another must never read its row.
    netif(QStringLiteral("tun0"), {"1", "2", "3", "4", "5", "6"}, "-1");
    // 4294967306 is 2^32 + 10, so the 32-bit counter reads 10; a speed of 10000 Mbit/s is 10^10
    // bit/s and is reported as 1000.
    netif(QStringLiteral("eth1"), {"4294967306", "20", "30", "40", "50", "60"}, "10000");
    netif(QStringLiteral("eth2"), {"7", "8", "9", "10", "11", "12"}, "100");
    netif(QStringLiteral("veth3"), {"7", "8", "9", "10", "11", "12"}, QByteArray());
    // Only three counter files exist, so reading half must fail.
    netif(QStringLiteral("half"), {"7", "8", "9"}, "100");
    SystemInfo info(proc(), sys());

    SystemInfo::InterfaceCounters c;
    ASSERT_TRUE(info.interfaceCounters(QStringLiteral("eth1"), c));
    EXPECT_EQ(c.inOctets, 10u) << "low 32 bits";
    EXPECT_EQ(c.outOctets, 20u);
    EXPECT_EQ(c.inErrors, 30u);
    EXPECT_EQ(c.outErrors, 40u);
    EXPECT_EQ(c.inDiscards, 50u);
    EXPECT_EQ(c.outDiscards, 60u);
    EXPECT_EQ(c.receiveSpeed, 1000u) << "10 Gbit/s is not below 2^32";
    EXPECT_EQ(c.transmitSpeed, 1000u);

    ASSERT_TRUE(info.interfaceCounters(QStringLiteral("eth2"), c));
    EXPECT_EQ(c.inOctets, 7u);
    EXPECT_EQ(c.receiveSpeed, 100000000u);
    ASSERT_TRUE(info.interfaceCounters(QStringLiteral("tun0"), c));
    EXPECT_EQ(c.inOctets, 1u);
    EXPECT_EQ(c.receiveSpeed, 0u) << "unknown speed";
    ASSERT_TRUE(info.interfaceCounters(QStringLiteral("veth3"), c));
    EXPECT_EQ(c.transmitSpeed, 0u) << "no speed file";

    // Unknown names, a missing counter file, an empty name and names that climb out of class/net
    // all fail, even when the climb would lead to eth1.
    for (const char* name : {"nothere", "half", "", "..", "../class/net/eth1"})
        EXPECT_FALSE(info.interfaceCounters(QString::fromLatin1(name), c)) << name;
    EXPECT_FALSE(info.interfaceCounters(QNetworkInterface(), c)) << "an invalid interface has no name";
}

// This host's own files: the loopback counters as sysfs shows them, memory as /proc computes it.
TEST(SystemInfoHost, readsThisHost)
{
    SystemInfo info;
    SystemInfo::Memory memory;
    ASSERT_TRUE(info.memory(memory));
    EXPECT_LE(memory.load, 100u);

    const QNetworkInterface lo = QNetworkInterface::interfaceFromName(QStringLiteral("lo"));
    if (!lo.isValid())
        GTEST_SKIP() << "no loopback interface in this namespace";
    SystemInfo::InterfaceCounters c;
    ASSERT_TRUE(info.interfaceCounters(lo, c));
    QFile f(QStringLiteral("/sys/class/net/lo/statistics/rx_errors"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The expected error count is the sysfs value cut to 32 bits.
    EXPECT_EQ(c.inErrors, uint32_t(f.readAll().trimmed().toULongLong()));

    // Read straight after the baseline, both values cover the time since the start and must be
    // equal.
    info.startSampling();
    SystemInfo::Cpu cpu;
    ASSERT_TRUE(info.cpuUtilization(cpu));
    EXPECT_GE(cpu.oneMinute, 0);
    EXPECT_LE(cpu.oneMinute, 100);
    EXPECT_EQ(cpu.oneMinute, cpu.fiveMinute);
}

} // namespace
