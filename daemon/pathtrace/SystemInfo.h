#pragma once

// What system-data answers report of this host: memory load, CPU utilisation over the last one
// and five minutes, and an interface's counters and link speeds, read from /proc and /sys.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <cstdint>

class QNetworkInterface;

namespace kiv {

class SystemInfo : public QObject {
    Q_OBJECT

public:
    struct Memory {
        uint64_t timestamp = 0; // TimeUtils::getNTPTime
        uint32_t load = 0;      // percent
    };
    struct InterfaceCounters {
        uint32_t inOctets = 0;
        uint32_t outOctets = 0;
        uint32_t inErrors = 0;
        uint32_t outErrors = 0;
        uint32_t inDiscards = 0;
        uint32_t outDiscards = 0;
        uint32_t receiveSpeed = 0;
        uint32_t transmitSpeed = 0;
    };
    struct Cpu {
        int32_t oneMinute = 0;
        int32_t fiveMinute = 0;
    };
    // System times in clock ticks: kernel includes idle, so busy = kernel + user - idle.
    struct Times {
        uint64_t kernel = 0;
        uint64_t user = 0;
        uint64_t idle = 0;
    };

    static constexpr int samplingIntervalMs = 60000;
    static constexpr int ringSize = 5;

    // The process's one object, made on first use. It goes while the application object is
    // destroyed, before the event loop it samples on.
    static SystemInfo& instance();

    // The roots stand in for /proc and /sys in tests.
    explicit SystemInfo(QString procRoot = QStringLiteral("/proc"), QString sysRoot = QStringLiteral("/sys"));
    ~SystemInfo() override;

    void startSampling();
    bool memory(Memory& result) const;
    // By interface name; the speeds are 0 where the link does not tell (veth, down links).
    bool interfaceCounters(const QNetworkInterface& interface, InterfaceCounters& result) const;
    bool interfaceCounters(const QString& name, InterfaceCounters& result) const;
    bool cpuUtilization(Cpu& result) const;

    // The readers' parsers, open to tests and the fuzz target.
    static bool parseProcStat(const char* text, int length, Times& times);
    static bool parseMemoryLoad(const char* text, int length, uint32_t& load);
    // A link speed in bit/s as the answer carries it: unchanged below 2^32, else in units of
    // 10 Mbit/s.
    static uint32_t reportedSpeed(uint64_t bitsPerSecond);
    // Busy share of the total in percent; 0 for no elapsed time.
    static int32_t utilisation(uint64_t busy, uint64_t total);

public Q_SLOTS:
    void oneMinCPUUtilization();

private:
    bool sample(Times& times) const;

    QString _procRoot;
    QString _sysRoot;
    QTimer _timer;
    Times _previous;
    bool _sampled = false;
    bool _intervalCompleted = false;
    std::array<Times, ringSize> _ring{};
    int _newest = -1;
    int _filled = 0;
};

// A value of TimeUtils::getNTPTime (NTP seconds in network order in the low 32 bits) as the
// response blocks carry timestamps: seconds in the high 32 bits, fraction in the low.
uint64_t ntpTimestampValue(uint64_t ntpTime);

} // namespace kiv
