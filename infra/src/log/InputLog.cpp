#include "log/InputLog.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace kiv {

const QString InputLog::errorLoggerName = QStringLiteral("error");

namespace {

thread_local const InputPeerScope* innermostScope = nullptr;

int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// How often a busy table is swept for summaries and silent keys.
constexpr int64_t sweepEveryMs = 1000;
// A flush fires this long after the summary it is for falls due.
constexpr int64_t flushSlackMs = 10;

struct State {
    std::mutex mutex;
    std::unique_ptr<LogLimiter> limiter = std::make_unique<LogLimiter>(steadyMs);
    int64_t nextSweep = 0;
    // When the armed flush fires (clock time); -1 when none is armed.
    int64_t flushAt = -1;
    int armed = 0;
};

// Never destroyed: lines may be written from static destructors and other threads until exit.
State& state()
{
    static State* s = new State;
    return *s;
}

// Arms one flush for the next summary due, on the application's thread only: that is where the
// event loop runs. Called with the lock held.
void armFlush(State& s, int64_t now)
{
    const int64_t due = s.limiter->nextDue();
    if (due < 0)
        return;
    // One armed in time is enough (a line left out arms nothing more); one that should have fired
    // long ago went with its event loop.
    if (s.flushAt >= 0 && s.flushAt <= due + flushSlackMs && now < s.flushAt + s.limiter->settings().periodMs)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return;
    const int64_t wait = std::max<int64_t>(0, due - now) + flushSlackMs;
    s.flushAt = now + wait;
    ++s.armed;
    QTimer::singleShot(int(std::min<int64_t>(wait, 24 * 3600 * 1000LL)), app, [] {
        {
            State& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            --s.armed;
        }
        InputLog::flush();
    });
}

void writeSummaries(const std::vector<LogLimiter::Summary>& due)
{
    for (const LogLimiter::Summary& s : due) {
        const QString text = InputLog::summaryText(s.leftOut, s.peer, s.sinceMs, s.lastText);
        if (s.output.logger == InputLog::errorLoggerName) {
            log_error(text);
            continue;
        }
        Logger& logger = LoggerRepository::getLogger(s.output.logger.toUtf8().constData());
        if (logger.isEnabled(s.output.severity))
            logger.log(text, s.output.severity);
    }
}

} // namespace

InputPeerScope::InputPeerScope(const QString& peer)
    : _peer(peer)
    , _outer(innermostScope)
{
    innermostScope = this;
}

InputPeerScope::InputPeerScope(const char* address, int length)
    : _outer(innermostScope)
    , _addressLength(static_cast<unsigned char>(std::clamp(length, 0, int(sizeof _address))))
{
    std::memcpy(_address, address, _addressLength);
    innermostScope = this;
}

InputPeerScope::~InputPeerScope()
{
    innermostScope = _outer;
}

const QString* InputPeerScope::current()
{
    const InputPeerScope* scope = innermostScope;
    if (!scope)
        return nullptr;
    if (scope->_addressLength) {
        scope->_peer = QString::fromLatin1(QByteArray::fromRawData(scope->_address, scope->_addressLength).toHex(':'));
        scope->_addressLength = 0;
    }
    return &scope->_peer;
}

InputLog::Ticket InputLog::admit(const QString& loggerName, LoggerBase::Severity severity, const QByteArray& reason)
{
    Ticket ticket;
    const QString* peer = InputPeerScope::current();
    // Who turns debug on asks for every line.
    if (!peer || severity == LoggerBase::debug)
        return ticket;
    std::vector<LogLimiter::Summary> due;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        const int64_t now = s.limiter->now();
        // Admitted before the sweep: a key whose period just ended writes its count with this
        // line rather than in a summary of its own.
        const LogLimiter::Verdict verdict = s.limiter->admit(*peer, reason, LogLimiter::Output{loggerName, severity});
        if (now >= s.nextSweep) {
            due = s.limiter->takeDue();
            s.nextSweep = now + sweepEveryMs;
        }
        ticket.write = verdict.write;
        ticket.limited = true;
        ticket.leftOut = verdict.leftOut;
        ticket.sinceMs = verdict.sinceMs;
        ticket.peer = verdict.peer;
        ticket.reason = reason;
        if (!verdict.write)
            armFlush(s, now);
    }
    writeSummaries(due);
    return ticket;
}

QString InputLog::line(const Ticket& ticket, const QString& text)
{
    if (!ticket.limited)
        return text;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.limiter->wrote(ticket.peer, ticket.reason, text);
    }
    return ticket.leftOut ? summaryText(ticket.leftOut, ticket.peer, ticket.sinceMs, text) : text;
}

QString InputLog::summaryText(uint64_t leftOut, const QString& peer, int64_t sinceMs, const QString& text)
{
    QString out = QString::number(leftOut) + QStringLiteral(" more like this");
    if (!peer.isEmpty())
        out += QStringLiteral(" from ") + peer;
    return out + QStringLiteral(" left out in the last ") + QString::number((sinceMs + 500) / 1000) + QStringLiteral(" s: ")
        + text;
}

void InputLog::write(Logger& logger, LoggerBase::Severity severity, const QByteArray& reason, const QString& text)
{
    if (!logger.isEnabled(severity))
        return;
    const Ticket ticket = admit(logger.getName(), severity, reason);
    if (ticket.write)
        logger.log(line(ticket, text), severity);
}

void InputLog::writeError(const QByteArray& reason, const QString& text)
{
    const Ticket ticket = admit(errorLoggerName, LoggerBase::error, reason);
    if (ticket.write)
        log_error(line(ticket, text));
}

void InputLog::flush()
{
    std::vector<LogLimiter::Summary> due;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        const int64_t now = s.limiter->now();
        due = s.limiter->takeDue();
        s.nextSweep = now + sweepEveryMs;
        s.flushAt = -1;
        armFlush(s, now);
    }
    writeSummaries(due);
}

void InputLog::reset(LogLimiter::Clock clock, const LogLimiter::Settings& settings)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.limiter = std::make_unique<LogLimiter>(clock ? std::move(clock) : LogLimiter::Clock(steadyMs), settings);
    s.nextSweep = 0;
    s.flushAt = -1;
}

int InputLog::size()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.limiter->size();
}

int InputLog::armedFlushes()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.armed;
}

} // namespace kiv
