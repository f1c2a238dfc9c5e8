/*
 * Times each outermost event delivery on the thread that created the log, and warns when one lasts
 * at least the threshold. Turn wraps one delivery: its constructor notes What from the receiver
 * and event, then begin samples the counters. Its destructor calls end, which samples again and
 * logs the differences for a slow turn. A sample combines the monotonic clock, the thread's rusage
 * and the thread's schedstat file, which the constructor opens once. _depth counts nested
 * deliveries so that only the outermost one is timed.
 */
#include "core/SlowTurnLog.h"

#include "log/Logger.h"

#include <QByteArray>
#include <QEvent>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kiv {

namespace {

const char* const variable = "KIV_SLOW_TURN_MS";

// Events of other threads pass through the application's notify too: only the thread that made
// the log (the main loop's) is timed.
thread_local const SlowTurnLog* timedHere = nullptr;

// Converts a clock reading to whole microseconds: 3 s and 250000000 ns give 3250000.
long long microseconds(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

long long microseconds(const timeval& tv)
{
    return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

// Formats microseconds as milliseconds with one decimal: 12345 gives "12.3".
QString ms(long long us)
{
    return QString::number(double(us) / 1000.0, 'f', 1);
}

} // namespace

// Every field is a running total since the thread began, so end reports each one as a difference
// between two samples.
struct SlowTurnLog::Sample {
    long long wallUs = 0;
    long long cpuUs = 0;
    long long runQueueUs = 0; // -1: unknown
    long waits = 0;
    long preemptions = 0;
    long faults = 0;
    long majorFaults = 0;
};

std::unique_ptr<SlowTurnLog> SlowTurnLog::fromEnvironment()
{
    // An unset or empty variable leaves the log unmade.
    const char* value = std::getenv(variable);
    if (!value || !*value)
        return nullptr;
    char* end = nullptr;
    const long threshold = std::strtol(value, &end, 10);
    // The whole value must be a number: "50ms" stops strtol at 'm' and is rejected. Negative
    // values are rejected, and so is anything above 60000, which includes strtol's clamped result
    // on overflow. "0" is accepted, and because no turn has negative wall time, every turn is then
    // logged.
    if (*end != '\0' || threshold < 0 || threshold > 60000)
        return nullptr;
    return std::make_unique<SlowTurnLog>(int(threshold));
}

// For example, a 200 ms threshold is kept as 200000 µs.
SlowTurnLog::SlowTurnLog(int thresholdMs)
    : _thresholdUs((long long)thresholdMs * 1000)
    , _start(std::make_unique<Sample>())
{
    // Ties timing to the constructing thread, so the log must be made on the thread whose event
    // loop is to be timed.
    timedHere = this;
    // The main thread's own scheduler statistics: its second field is the time it waited runnable.
    const QByteArray path = "/proc/self/task/" + QByteArray::number(qint64(::syscall(SYS_gettid))) + "/schedstat";
    // If the open fails, the descriptor stays -1 and every sample's run-queue wait is unknown.
    _schedstat = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    KIV_LOG(LoggerRepository::getLogger("server.loop"), LoggerBase::warn,
            QStringLiteral("Event-loop turns over %1 ms are logged").arg(thresholdMs));
}

SlowTurnLog::~SlowTurnLog()
{
    // The slot is cleared only if it still points at this log, so a log made later on the same
    // thread is not unbound.
    if (timedHere == this)
        timedHere = nullptr;
    if (_schedstat >= 0)
        ::close(_schedstat);
}

SlowTurnLog::Sample SlowTurnLog::sample() const
{
    Sample s;
    s.wallUs = microseconds(CLOCK_MONOTONIC);
    rusage usage{};
    // RUSAGE_THREAD limits the figures to the calling thread, leaving out the process's other
    // threads.
    getrusage(RUSAGE_THREAD, &usage);
    s.cpuUs = microseconds(usage.ru_utime) + microseconds(usage.ru_stime);
    s.waits = usage.ru_nvcsw;
    s.preemptions = usage.ru_nivcsw;
    s.faults = usage.ru_minflt;
    s.majorFaults = usage.ru_majflt;
    s.runQueueUs = -1;
    char text[96];
    // pread at offset 0 rereads the current values without seeking. The buffer keeps one byte free
    // for the terminator.
    const ssize_t n = _schedstat >= 0 ? ::pread(_schedstat, text, sizeof text - 1, 0) : -1;
    if (n > 0) {
        text[n] = '\0';
        unsigned long long running = 0, waiting = 0;
        // schedstat gives nanoseconds on the CPU followed by nanoseconds waiting runnable. Only
        // the second value is kept, divided down to microseconds.
        if (std::sscanf(text, "%llu %llu", &running, &waiting) == 2)
            s.runQueueUs = (long long)(waiting / 1000);
    }
    return s;
}

void SlowTurnLog::begin()
{
    *_start = sample();
}

void SlowTurnLog::end()
{
    const Sample now = sample();
    const long long wall = now.wallUs - _start->wallUs;
    // With a 200 ms threshold, a turn of 199999 µs is dropped and one of 200000 µs is logged.
    if (wall < _thresholdUs)
        return;
    const Sample& was = *_start;
    // The wait is shown as "?" unless both samples read schedstat.
    const QString runQueue = now.runQueueUs >= 0 && was.runQueueUs >= 0 ? ms(now.runQueueUs - was.runQueueUs)
                                                                        : QStringLiteral("?");
    // The start is printed as monotonic seconds with three decimals, so that a slow turn can be
    // placed against other timings.
    KIV_LOG(LoggerRepository::getLogger("server.loop"), LoggerBase::warn,
            QStringLiteral("Slow event-loop turn: %1 ms from %2 s (monotonic): cpu %3 ms, run-queue wait %4 ms, "
                           "%5 blocking waits, %6 preemptions, %7 page faults (%8 major): %9")
                .arg(ms(wall), QString::number(double(was.wallUs) / 1e6, 'f', 3), ms(now.cpuUs - was.cpuUs), runQueue)
                .arg(now.waits - was.waits)
                .arg(now.preemptions - was.preemptions)
                .arg(now.faults - was.faults)
                .arg(now.majorFaults - was.majorFaults)
                .arg(_what.text()));
}

SlowTurnLog::What SlowTurnLog::What::of(QObject* receiver, QEvent* event)
{
    What w;
    w.event = int(event->type());
    if (event->type() == QEvent::SockAct || event->type() == QEvent::SockClose) {
        // If the receiver is not a QSocketNotifier, socket stays -1 and notifier stays 0.
        if (auto* notifier = qobject_cast<QSocketNotifier*>(receiver)) {
            w.socket = qint64(notifier->socket());
            w.notifier = int(notifier->type());
        }
    } else if (event->type() == QEvent::Timer) {
        w.timer = static_cast<QTimerEvent*>(event)->timerId();
    }
    int depth = 0;
    // Walks at most five steps up the parent chain, the size of classes, starting with the
    // receiver itself.
    for (QObject* o = receiver; o && depth < 5; o = o->parent())
        w.classes[depth++] = o->metaObject();
    return w;
}

QString SlowTurnLog::What::text() const
{
    QString what;
    switch (event) {
    case QEvent::SockAct:
    case QEvent::SockClose:
        what = QStringLiteral("socket notifier (fd %1, %2)")
                   .arg(socket)
                   .arg(notifier == QSocketNotifier::Read    ? QStringLiteral("read")
                        : notifier == QSocketNotifier::Write ? QStringLiteral("write")
                                                             : QStringLiteral("exception"));
        break;
    case QEvent::Timer:
        what = QStringLiteral("timer %1").arg(timer);
        break;
    case QEvent::MetaCall:
        what = QStringLiteral("queued call");
        break;
    case QEvent::DeferredDelete:
        what = QStringLiteral("deferred delete");
        break;
    default:
        // Events without a case of their own are shown by their numeric type.
        what = QStringLiteral("event %1").arg(event);
        break;
    }
    what += QStringLiteral(" to");
    // Stops at the first empty slot. The names are joined as "to A < B < C", from the receiver up
    // to its ancestors.
    for (int i = 0; i < 5 && classes[i]; ++i)
        what += (i ? QStringLiteral(" < ") : QStringLiteral(" ")) + QLatin1String(classes[i]->className());
    return what;
}

SlowTurnLog::Turn::Turn(SlowTurnLog& log, QObject* receiver, QEvent* event)
    : _log(log)
    , _outer(timedHere == &log && log._depth++ == 0)
{
    if (!_outer)
        return;
    _log._what = What::of(receiver, event);
    _log.begin();
}

SlowTurnLog::Turn::~Turn()
{
    // Repeats the constructor's test so that each increment of _depth is paired with one
    // decrement.
    if (timedHere != &_log)
        return;
    --_log._depth;
    if (_outer)
        _log.end();
}

} // namespace kiv
