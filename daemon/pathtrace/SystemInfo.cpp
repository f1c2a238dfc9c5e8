/*
 * Reads this host's figures for system-data answers from text files under the proc and sys roots,
 * using plain open/read calls into stack buffers and a small decimal parser. Memory load and
 * interface counters are read fresh on each call. CPU utilisation comes from a one-minute timer
 * that stores the tick deltas from the stat file in a five-slot ring. Until startSampling or a
 * first timer tick has taken a baseline sample, cpuUtilization fails. The single process-wide
 * object sits behind a function-local pointer and is deleted by a Qt post routine.
 */
#include "pathtrace/SystemInfo.h"

#include "platform/TimeUtils.h"

#include <QCoreApplication>
#include <QNetworkInterface>
#include <QtEndian>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kiv {

namespace {

// Never destroyed as a static: the application object's post routine deletes it, and a static
// made after that object would be gone by then.
SystemInfo*& holder()
{
    static SystemInfo* object = nullptr;
    return object;
}

void dropInstance()
{
    delete holder();
    // Reset, so that an instance call after the post routine makes a fresh object instead of
    // returning a freed one.
    holder() = nullptr;
}

// Reads a small file whole with plain system calls (these are read on every system-data
// request); the length read, or -1.
int readSmall(const QString& path, char* buffer, int size)
{
    const QByteArray name = path.toLocal8Bit();
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int total = 0;
    // At most size - 1 bytes are read so the terminator always fits; longer files are cut off,
    // e.g. a 48-byte buffer holds 47 characters.
    while (total < size - 1) {
        const ssize_t n = ::read(fd, buffer + total, size_t(size - 1 - total));
        // A read interrupted by a signal is retried; any other error fails the whole read with -1.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            total = -1;
            break;
        }
        if (n == 0)
            break;
        total += int(n);
    }
    ::close(fd);
    if (total >= 0)
        buffer[total] = '\0';
    return total;
}

// The decimal number at p (blanks first); false when there is none.
bool parseNumber(const char*& p, const char* end, uint64_t& value)
{
    // Only spaces and tabs are skipped, so a leading '-' (a speed file holding -1) or a newline
    // gives false.
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    if (p >= end || *p < '0' || *p > '9')
        return false;
    value = 0;
    // Digits accumulate left to right: "1500" gives 1, 15, 150, 1500. The pointer is left just
    // after the last digit, so the caller can parse the next field.
    while (p < end && *p >= '0' && *p <= '9') {
        value = value * 10 + uint64_t(*p - '0');
        ++p;
    }
    return true;
}

bool readNumberFile(const QString& path, uint64_t& value)
{
    char buffer[48];
    const int n = readSmall(path, buffer, int(sizeof buffer));
    // An empty file (0 bytes) fails just like an unreadable one.
    if (n <= 0)
        return false;
    const char* p = buffer;
    return parseNumber(p, buffer + n, value);
}

// The value behind "<key>:" in /proc/meminfo text.
bool meminfoValue(const char* text, const char* end, const char* key, uint64_t& value)
{
    const size_t keyLength = std::strlen(key);
    const char* line = text;
    while (line < end) {
        const char* next = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
        const char* lineEnd = next ? next : end;
        // The key must start the line and be followed directly by ':', so a longer name that
        // begins with the key does not match; the length test keeps that ':' inside the line. The
        // first matching line decides, even if its number fails to parse.
        if (size_t(lineEnd - line) > keyLength && std::memcmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            const char* p = line + keyLength + 1;
            return parseNumber(p, lineEnd, value);
        }
        line = next ? next + 1 : end;
    }
    return false;
}

} // namespace

uint64_t ntpTimestampValue(uint64_t ntpTime)
{
    // Only the low 32 bits are used: they are turned from network to host order and moved into the
    // high half, which leaves the fraction 0.
    return uint64_t(qFromBigEndian<quint32>(quint32(ntpTime))) << 32;
}

SystemInfo& SystemInfo::instance()
{
    SystemInfo*& object = holder();
    if (!object) {
        object = new SystemInfo;
        // Registered once, together with the first creation, so the object is deleted during
        // QCoreApplication teardown.
        qAddPostRoutine(dropInstance);
    }
    return *object;
}

SystemInfo::SystemInfo(QString procRoot, QString sysRoot)
    : _procRoot(std::move(procRoot))
    , _sysRoot(std::move(sysRoot))
{
    _timer.setInterval(samplingIntervalMs);
}

SystemInfo::~SystemInfo()
{
    _timer.stop();
}

void SystemInfo::startSampling()
{
    // A baseline taken now lets the first tick store a full interval; if it fails, that tick takes
    // the baseline instead.
    Times times;
    if (sample(times)) {
        _previous = times;
        _sampled = true;
    }
    // UniqueConnection keeps repeated startSampling calls from storing two intervals per tick.
    connect(&_timer, &QTimer::timeout, this, &SystemInfo::oneMinCPUUtilization, Qt::UniqueConnection);
    _timer.start();
}

bool SystemInfo::parseProcStat(const char* text, int length, Times& times)
{
    const char* end = text + length;
    // Only the aggregate line is used: it starts "cpu " with a space, while per-core lines start
    // "cpu0" and so on.
    if (length < 4 || std::memcmp(text, "cpu ", 4) != 0)
        return false;
    const char* p = text + 4;
    // user nice system idle iowait irq softirq steal; guest time is counted in user already.
    uint64_t field[8] = {};
    int count = 0;
    const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    if (!lineEnd)
        lineEnd = end;
    // Fields the kernel does not print stay 0; fewer than four is rejected.
    while (count < 8 && parseNumber(p, lineEnd, field[count]))
        ++count;
    if (count < 4)
        return false;
    // Nice counts as user, and iowait counts as idle. For example, fields 100 5 50 800 20 1 2 0
    // give user 105, idle 820 and kernel 873, so busy is 873 + 105 - 820 = 158.
    times.user = field[0] + field[1];
    times.idle = field[3] + field[4];
    times.kernel = field[2] + field[3] + field[4] + field[5] + field[6] + field[7];
    return true;
}

bool SystemInfo::parseMemoryLoad(const char* text, int length, uint32_t& load)
{
    uint64_t total = 0;
    uint64_t available = 0;
    // Both keys must be present, total must be nonzero, and available must not exceed total, so
    // the load stays within 0..100.
    if (!meminfoValue(text, text + length, "MemTotal", total) || !meminfoValue(text, text + length, "MemAvailable", available)
        || total == 0 || available > total)
        return false;
    // Truncates the available share first: total 16000 and available 4100 give 25, so the load is
    // 75.
    load = uint32_t(100 - available * 100 / total);
    return true;
}

uint32_t SystemInfo::reportedSpeed(uint64_t bitsPerSecond)
{
    // For example, 1 Gbit/s (10^9) is below 2^32 and kept, while 10 Gbit/s (10^10) becomes 1000.
    return uint32_t(bitsPerSecond < (uint64_t(1) << 32) ? bitsPerSecond : bitsPerSecond / 10000000);
}

int32_t SystemInfo::utilisation(uint64_t busy, uint64_t total)
{
    if (total == 0)
        return 0;
    // Truncated toward zero: busy 158 of total 978 is 16.15..., reported as 16.
    return int32_t(float(busy) / float(total) * 100);
}

bool SystemInfo::sample(Times& times) const
{
    char buffer[512];
    // Only the first 511 bytes are read, because parseProcStat looks at the first line alone.
    const int n = readSmall(_procRoot + QStringLiteral("/stat"), buffer, int(sizeof buffer));
    return n > 0 && parseProcStat(buffer, n, times);
}

void SystemInfo::oneMinCPUUtilization()
{
    Times now;
    // Without a baseline, this tick only takes one and stores no interval.
    if (!_sampled) {
        if (sample(now)) {
            _previous = now;
            _sampled = true;
        }
        return;
    }
    if (!sample(now))
        return;
    // _newest starts at -1, so the first interval lands in slot 0 and later ones wrap after slot
    // 4. _filled stops at 5, so slots 0 to _filled - 1 are always the stored ones.
    if (_filled < ringSize)
        ++_filled;
    _newest = (_newest + 1) % ringSize;
    _ring[size_t(_newest)] = {now.kernel - _previous.kernel, now.user - _previous.user, now.idle - _previous.idle};
    _previous = now;
    // From now on cpuUtilization reads the ring instead of sampling itself.
    _intervalCompleted = true;
}

bool SystemInfo::memory(Memory& result) const
{
    char buffer[4096];
    const int n = readSmall(_procRoot + QStringLiteral("/meminfo"), buffer, int(sizeof buffer));
    if (n <= 0 || !parseMemoryLoad(buffer, n, result.load))
        return false;
    result.timestamp = TimeUtils::getNTPTime();
    return true;
}

bool SystemInfo::interfaceCounters(const QNetworkInterface& interface, InterfaceCounters& result) const
{
    return interfaceCounters(interface.name(), result);
}

bool SystemInfo::interfaceCounters(const QString& name, InterfaceCounters& result) const
{
    // A name that could leave the interface's folder names no interface.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String("..") || name == QLatin1String("."))
        return false;
    const QString base = _sysRoot + QStringLiteral("/class/net/") + name;
    const QString statistics = base + QStringLiteral("/statistics/");
    static const char* const files[6] = {"rx_bytes", "tx_bytes", "rx_errors", "tx_errors", "rx_dropped", "tx_dropped"};
    uint32_t* const fields[6] = {&result.inOctets,  &result.outOctets,  &result.inErrors,
                                 &result.outErrors, &result.inDiscards, &result.outDiscards};
    for (int i = 0; i < 6; ++i) {
        uint64_t value = 0;
        if (!readNumberFile(statistics + QLatin1String(files[i]), value))
            return false;
        *fields[i] = uint32_t(value);
    }
    // Mbit/s; a link that does not know its speed reads -1 or fails to read.
    uint64_t mbits = 0;
    // Mbit/s become bit/s before reportedSpeed, e.g. 25000 Mbit/s is reported as 2500. Both
    // directions get the same value.
    const uint32_t speed = readNumberFile(base + QStringLiteral("/speed"), mbits) ? reportedSpeed(mbits * 1000000) : 0;
    result.receiveSpeed = speed;
    result.transmitSpeed = speed;
    return true;
}

bool SystemInfo::cpuUtilization(Cpu& result) const
{
    if (!_sampled)
        return false;
    if (_intervalCompleted) {
        const Times& newest = _ring[size_t(_newest)];
        const uint64_t total = newest.kernel + newest.user;
        // The one-minute figure uses the newest slot. The five-minute figure sums every stored
        // slot, so after two ticks it covers two minutes.
        result.oneMinute = utilisation(total - newest.idle, total);
        uint64_t busySum = 0;
        uint64_t totalSum = 0;
        for (int i = 0; i < _filled; ++i) {
            const Times& r = _ring[size_t(i)];
            totalSum += r.kernel + r.user;
            busySum += r.kernel + r.user - r.idle;
        }
        result.fiveMinute = utilisation(busySum, totalSum);
        return true;
    }
    // No interval is stored yet, so this measures from the baseline to now. _previous is left as
    // it is, and both figures get the same value.
    Times now;
    if (!sample(now))
        return false;
    const uint64_t total = (now.kernel - _previous.kernel) + (now.user - _previous.user);
    const int32_t value = utilisation(total - (now.idle - _previous.idle), total);
    result.oneMinute = value;
    result.fiveMinute = value;
    return true;
}

} // namespace kiv
