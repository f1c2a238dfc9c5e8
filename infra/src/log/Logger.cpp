/*
 * Keeps one process-wide registry of named loggers and of the outputs they share. A logger's
 * target string is parsed into a LogInfo. getBackend either returns the output already made for
 * that LogInfo or creates and initialises one through the factory, and falls back to the default
 * target when init fails. The logger swaps its output atomically, so writers on other threads take
 * no lock. log_error writes through the logger "error", which gets the default target when the
 * configurator leaves it unset. A recursive mutex guards the registry, because configuring one
 * logger can report a problem that creates another logger on the same thread.
 */
#include "log/Logger.h"

#include "kiv.h"

#include "log/LogText.h"
#include "log/LoggerBackend.h"
#include "runtime/StringList.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHostAddress>
#include <QThread>
#include <QUrl>
#include <QVariant>

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace kiv {

// This target replaces any target that cannot be used, and "error" falls back to it when nothing
// else configures that logger.
QString LoggerRepository::defaultBackend = QStringLiteral("stdout;Debug");
bool LoggerRepository::allowedDirsUnrestricted = false;

namespace {

const QString kErrorLogger = QStringLiteral("error");

struct RepositoryState {
    // The mutex is recursive because a report made while configuring goes through log_error, which
    // may create and configure "error" while the lock is already held.
    std::recursive_mutex mutex;
    std::map<QString, std::shared_ptr<Logger>> loggers;
    // The map is ordered by LogInfo's operator<, which compares only the type and the first
    // argument. isSame then separates a truly equal target from one that only collides with it.
    std::map<LogInfo, std::shared_ptr<LoggerBackend>> backends;
    LoggerConfigurator configurator = nullptr;
    QString allowedDirs;
    // Where the target being configured comes from (for example "[Loggers] default = 'x' in
    // <file>"). A problem with it is reported once for all the loggers that share it: by the
    // configuration whose reportedHere is set, none after it. Kept for the process's life, so
    // that loggers made again after clearRepository (a daemon's last lines) do not repeat it.
    QString origin;
    bool reportedHere = false;
    std::set<QString> reportedOrigins;
};

// Never destroyed: loggers are used from static destructors and other threads until exit.
RepositoryState& repo()
{
    static RepositoryState* state = new RepositoryState;
    return *state;
}

// The thread that is creating the logger "error" right now, if any.
std::atomic<Qt::HANDLE> errorLoggerCreator{nullptr};
// The logger "error" once obtained; forgotten by clearRepository.
std::atomic<Logger*> errorLogger{nullptr};
// The logger "qt" once obtained by the message handler; forgotten with the handler.
std::atomic<Logger*> qtLogger{nullptr};

// Only debug, info, success and warn are recognised, in any case. For any other word found is
// false and debug is returned.
LoggerBase::Severity severityWord(const QString& word, bool& found)
{
    found = true;
    if (word.compare(QLatin1String("debug"), Qt::CaseInsensitive) == 0)
        return LoggerBase::debug;
    if (word.compare(QLatin1String("info"), Qt::CaseInsensitive) == 0)
        return LoggerBase::info;
    if (word.compare(QLatin1String("success"), Qt::CaseInsensitive) == 0)
        return LoggerBase::success;
    if (word.compare(QLatin1String("warn"), Qt::CaseInsensitive) == 0)
        return LoggerBase::warn;
    found = false;
    return LoggerBase::debug;
}

// True when a problem with the target being configured is to be reported; the text then gets
// the target's origin appended.
bool wantTargetProblem(QString& text)
{
    RepositoryState& r = repo();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    // With no origin set, every problem is reported.
    if (r.origin.isEmpty())
        return true;
    // The first problem of a configuration claims its origin, and later problems in the same
    // configuration are still reported. Another configuration with an origin that was already
    // claimed reports nothing.
    if (!r.reportedHere && !r.reportedOrigins.insert(r.origin).second)
        return false;
    r.reportedHere = true;
    text += QLatin1Char(' ') + r.origin;
    return true;
}

void reportTargetProblem(QString text)
{
    if (wantTargetProblem(text))
        log_error(text);
}

// Sets the origin of the target configured while it lives (nested configurations, such as the
// logger "error" made while another logger reports, have their own).
class OriginScope {
public:
    // The scope is not locked itself. Logger::configure creates it while holding the repository
    // lock and destroys it before releasing that lock.
    explicit OriginScope(const QString& origin)
        : _origin(repo().origin)
        , _reportedHere(repo().reportedHere)
    {
        repo().origin = origin;
        repo().reportedHere = false;
    }
    ~OriginScope()
    {
        repo().origin = _origin;
        repo().reportedHere = _reportedHere;
    }

private:
    QString _origin;
    bool _reportedHere;
};

bool isOneOf(const QString& word, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (word.compare(QLatin1String(w), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Debug and warning messages go to the logger "qt" at the matching severity. Every other type
    // goes through log_error, and a fatal message then aborts.
    if (type == QtDebugMsg || type == QtWarningMsg) {
        Logger* qt = qtLogger.load();
        // The logger is looked up once and cached; clearLoggers forgets the cache together with
        // the handler.
        if (!qt) {
            qt = &LoggerRepository::getLogger("qt");
            qtLogger.store(qt);
        }
        LoggerBase::Severity severity = type == QtDebugMsg ? LoggerBase::debug : LoggerBase::warn;
        if (qt->isEnabled(severity))
            qt->log(message, severity);
        return;
    }
    log_error(message);
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

// ---- LogInfo

LogInfo::LogInfo(Type type, const QStringList& parts)
    : _type(type)
    , _args(parts)
{
    // A leading severity word is taken out of the arguments, and whatever remains are the output's
    // own parameters. Example: parts ("debug", "x") give minSeverity debug and args ("x").
    if (!_args.isEmpty()) {
        bool found = false;
        LoggerBase::Severity severity = severityWord(_args.first(), found);
        if (found) {
            _minSeverity = severity;
            _args.removeFirst();
        }
    }
}

LogInfo LogInfo::parse(const QString& loggerName, const QString& target)
{
    return parse(loggerName, target, true);
}

LogInfo LogInfo::parse(const QString& loggerName, const QString& target, bool fallbackAllowed)
{
    QStringList parts = parseStringList(target);
    const QString word = parts.isEmpty() ? QString() : parts.takeFirst();
    const bool isError = loggerName == kErrorLogger;
    Type type;
    // An empty word or an off-like word means off, except for "error", which goes to standard
    // output instead.
    if (word.isEmpty() || isOneOf(word, {"off", "false", "no", "0"}))
        type = isError ? stdout_ : off;
    else if (isOneOf(word, {"stdout", "true", "yes", "1"}))
        type = stdout_;
    else if (isOneOf(word, {"stderr"}))
        type = stderr_;
    else if (isOneOf(word, {"syslog"}))
        type = syslog;
    else if (isOneOf(word, {"file"}))
        type = file;
    else if (isOneOf(word, {"logcat"}))
        type = logcat;
    else
        return refuse(loggerName, QStringLiteral("Unknown logger type for "), word, fallbackAllowed);
    LogInfo info(type, parts);
    // Only a file output takes arguments: anything else after the type word must be a severity.
    if (type != file && !info._args.isEmpty())
        return refuse(loggerName, QStringLiteral("Unknown logger level for "), info._args.first(), fallbackAllowed);
    return info;
}

LogInfo LogInfo::refuse(const QString& loggerName, const QString& what, const QString& word, bool fallbackAllowed)
{
    // Only the first refusal reports the problem and retries with defaultBackend. The retry passes
    // false, so an unusable default ends at the branch below instead of recursing.
    if (fallbackAllowed) {
        reportTargetProblem(what + loggerName + QStringLiteral(": ") + word);
        return parse(loggerName, LoggerRepository::defaultBackend, false);
    }
    // The default target itself is unusable: off, which is standard output for "error".
    return LogInfo(loggerName == kErrorLogger ? stdout_ : off, QStringList());
}

bool LogInfo::operator<(const LogInfo& other) const
{
    // Targets with arguments sort before targets without them, and two targets without arguments
    // compare equal. Severity and every argument after the first do not take part, so targets that
    // differ only in those share one map slot.
    if (_type != other._type)
        return _type < other._type;
    if (_args.isEmpty() || other._args.isEmpty())
        return !_args.isEmpty() && other._args.isEmpty();
    return _args.first() < other._args.first();
}

bool LogInfo::operator==(const LogInfo& other) const
{
    // The minimum severity is part of equality here, unlike isSame.
    return _type == other._type && _args == other._args && _minSeverity == other._minSeverity;
}

bool LogInfo::isSame(const LogInfo& other) const
{
    return _type == other._type && _args == other._args;
}

// ---- LogBackendFactory

LogBackendFactory::~LogBackendFactory() = default;

// ---- Logger

Logger::Logger(const char* name, LoggerConfigurator configurator)
    : _name(QString::fromUtf8(name))
{
    // The configurator may call configure on this logger before its constructor has finished.
    if (configurator)
        configurator(*this);
    // "error" must reach an output even when the configurator left it alone.
    if (_name == kErrorLogger && _target.isNull()) {
        DefaultLogBackendFactory factory;
        configure(LoggerRepository::defaultBackend, factory);
    }
}

Logger::~Logger() = default;

QString Logger::logType2str(const QString& target)
{
    // An empty or null target reads as off in the change messages.
    return target.isEmpty() ? QStringLiteral("off") : target;
}

void Logger::setBackend(std::shared_ptr<LoggerBackend> backend, Severity minSeverity)
{
    const bool on = backend != nullptr;
    _minSeverity = minSeverity;
    // The store is atomic, so log() on another thread sees either the old output or the new one.
    // An old output stays alive while a writer still holds its copy.
    std::atomic_store(&_backend, std::move(backend));
    // With no output the stored threshold is INT_MAX, which is above every severity value.
    _enabledFrom.store(on ? static_cast<int>(minSeverity) : INT_MAX, std::memory_order_relaxed);
}

int Logger::configure(const QString& target, LogBackendFactory& factory)
{
    return configure(target, factory, QString());
}

int Logger::configure(const QString& target, LogBackendFactory& factory, const QString& origin)
{
    // Serialises reconfiguration of one logger from several threads.
    std::lock_guard<std::recursive_mutex> lock(LoggerRepository::loggerRepoMutex());
    // For the same target string nothing is parsed or reported again, and the code is 0.
    if (target == _target)
        return 0;
    OriginScope scope(origin);
    const QString oldText = logType2str(_target);
    const QString newText = logType2str(target);
    const std::shared_ptr<LoggerBackend> old = std::atomic_load(&_backend);

    int code = 0;
    LogInfo info = LogInfo::parse(_name, target);
    auto result = LoggerRepository::getBackend(_name, info, factory, code);
    const bool configuredBefore = !_target.isNull();
    // On a first configuration the result is taken even when there is an error code, so the logger
    // gets the fallback output. On a later configuration a failing target keeps the old output and
    // only returns the code.
    const bool taken = code == 0 || !configuredBefore;
    // The old output hears of the change unless the new one, the same output, says it next.
    if (old && !(taken && result.first == old))
        old->log(_name, QStringLiteral("Logger is being configured: ") + oldText + QStringLiteral(" -> ") + newText,
                 success);
    if (taken) {
        setBackend(result.first, result.second);
        if (configuredBefore && result.first)
            result.first->log(_name,
                              QStringLiteral("Logger has been configured: ") + oldText + QStringLiteral(" -> ") + newText,
                              success);
        _target = target.isNull() ? QStringLiteral("") : target;
    }
    return code;
}

QString Logger::getTarget() const
{
    std::shared_ptr<LoggerBackend> backend = std::atomic_load(&_backend);
    // This reports the output's own name rather than the target string that was stored.
    return backend ? backend->getName() : QStringLiteral("off");
}

void Logger::log(const QString& text, Severity severity)
{
    // A shared copy is loaded, so a concurrent setBackend cannot destroy the output in the middle
    // of a write.
    if (std::shared_ptr<LoggerBackend> backend = std::atomic_load(&_backend))
        backend->log(_name, text, severity);
}

// ---- LoggerRepository

std::recursive_mutex& LoggerRepository::loggerRepoMutex()
{
    return repo().mutex;
}

Logger& LoggerRepository::getLogger(const char* name)
{
    RepositoryState& r = repo();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    const QString key = QString::fromUtf8(name);
    auto it = r.loggers.find(key);
    if (it != r.loggers.end())
        return *it->second;

    const bool isError = key == kErrorLogger;
    // Marks this thread as the one creating "error". A log_error call made while it is being built
    // then writes to standard error instead of asking for that logger.
    if (isError)
        errorLoggerCreator.store(QThread::currentThreadId());
    // The logger is built under the lock, and the configurator runs inside its constructor.
    std::shared_ptr<Logger> logger(new Logger(name, r.configurator));
    if (isError)
        errorLoggerCreator.store(nullptr);
    // The configurator may have created further loggers, but never this one.
    return *r.loggers.emplace(key, std::move(logger)).first->second;
}

std::map<QString, std::shared_ptr<Logger>> LoggerRepository::getLoggers()
{
    std::lock_guard<std::recursive_mutex> lock(repo().mutex);
    return repo().loggers;
}

int LoggerRepository::configure(const char* name, const char* target, LogBackendFactory& factory)
{
    std::lock_guard<std::recursive_mutex> lock(repo().mutex);
    // The lock is held across the lookup and the configuration, so another thread cannot configure
    // the same name in between.
    return getLogger(name).configure(QString::fromUtf8(target), factory);
}

void LoggerRepository::configureLoggers()
{
    // The configurator runs over a copy of the map, without holding the lock here. Loggers it
    // creates are not revisited, but their own constructors run the configurator on them.
    const std::map<QString, std::shared_ptr<Logger>> loggers = getLoggers();
    LoggerConfigurator configurator = getConfigurator();
    if (configurator)
        for (const auto& entry : loggers)
            configurator(*entry.second);
    configureQt();
}

void LoggerRepository::configureQt()
{
    // Any handler installed before this one is replaced and not kept.
    qInstallMessageHandler(qtMessageHandler);
}

LoggerConfigurator LoggerRepository::setConfigurator(LoggerConfigurator configurator)
{
    std::lock_guard<std::recursive_mutex> lock(repo().mutex);
    LoggerConfigurator previous = repo().configurator;
    repo().configurator = configurator;
    return previous;
}

LoggerConfigurator LoggerRepository::getConfigurator()
{
    std::lock_guard<std::recursive_mutex> lock(repo().mutex);
    return repo().configurator;
}

void LoggerRepository::setAllowedDirs(const QString& dirs)
{
    std::lock_guard<std::recursive_mutex> lock(repo().mutex);
    repo().allowedDirs = dirs;
}

QString LoggerRepository::getAllowedDirs()
{
    std::lock_guard<std::recursive_mutex> lock(repo().mutex);
    return repo().allowedDirs;
}

void LoggerRepository::clearLoggers()
{
    std::lock_guard<std::recursive_mutex> lock(repo().mutex);
    // Only our own handler is removed; one the program installed since then stays.
    QtMessageHandler previous = qInstallMessageHandler(nullptr);
    if (previous != qtMessageHandler)
        qInstallMessageHandler(previous);
    // The cached pointers are cleared together with the map that owns their loggers.
    qtLogger.store(nullptr);
    errorLogger.store(nullptr);
    repo().loggers.clear();
}

void LoggerRepository::clearRepository()
{
    std::lock_guard<std::recursive_mutex> lock(repo().mutex);
    clearLoggers();
    // Outputs are released from the registry only here. A logger still held elsewhere keeps its
    // own shared copy.
    repo().backends.clear();
}

std::pair<std::shared_ptr<LoggerBackend>, LoggerBase::Severity>
LoggerRepository::getBackend(const QString& loggerName, const LogInfo& info, LogBackendFactory& factory, int& code)
{
    RepositoryState& r = repo();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    code = 0;

    // Because of LogInfo's ordering, a hit may be a target with the same type and first argument
    // but with other parameters.
    auto it = r.backends.find(info);
    if (it != r.backends.end()) {
        // A clash returns the existing output together with an error code. It is not reported for
        // "error", because the report would go through log_error.
        if (!it->first.isSame(info)) {
            code = KIV_ERR_INVALID_PARAMETER;
            if (loggerName != kErrorLogger)
                reportTargetProblem(
                    QStringLiteral("Trying to configure the logger <") + loggerName
                    + QStringLiteral("> with the same backend as an existing one, but with different parameters: ")
                    + LogText::lineBreak() + LogText::joinLines(info.getParams()));
        }
        // The severity returned is the one requested, not the one of the logger that first created
        // the output.
        return {it->second, info.getMinSeverity()};
    }

    std::unique_ptr<LoggerBackend> created = factory.createBackend(info.getType());
    // Off gives no output and code 0.
    if (!created)
        return {nullptr, info.getMinSeverity()};

    QString error;
    // Only an output whose init succeeded is cached under info. A failed output is destroyed here.
    if (created->init(info.getParams(), error)) {
        std::shared_ptr<LoggerBackend> backend(std::move(created));
        r.backends.emplace(info, backend);
        return {backend, info.getMinSeverity()};
    }

    code = KIV_ERR_INVALID_PARAMETER;
    created.reset();
    // When the default itself failed: standard output, or standard error in place of a system log
    // that cannot be reached (where a service's own diagnostics go).
    QString fallbackTarget = defaultBackend;
    // When the failing target is the default itself, asking for the default again would fail the
    // same way and recurse without end, so stdout or stderr is used instead.
    if (LogInfo::parse(loggerName, defaultBackend) == info)
        fallbackTarget = info.getType() == LogInfo::syslog ? QStringLiteral("stderr") : QStringLiteral("stdout");
    int fallbackCode = 0;
    // The fallback's own code is dropped, and the caller sees the invalid parameter code from this
    // failure.
    auto fallback = getBackend(loggerName, LogInfo::parse(loggerName, fallbackTarget), factory, fallbackCode);
    if (fallback.first && wantTargetProblem(error)) {
        // For "error" the problem is written to the fallback output it is about to use, not
        // through log_error.
        if (loggerName == kErrorLogger)
            fallback.first->log(kErrorLogger, error, LoggerBase::error);
        else
            log_error(error);
    }
    return fallback;
}

// ---- log_error

void log_error(const QString& text)
{
    // Creating or configuring the logger "error" itself failed: nothing to log through yet.
    if (errorLoggerCreator.load() == QThread::currentThreadId()) {
        LoggerBackend::writeStandardError("Error: ", text);
        return;
    }
    Logger* logger = errorLogger.load();
    // Creation happens under the repository lock. If two threads both arrive here, getLogger
    // returns the same logger to each.
    if (!logger) {
        std::lock_guard<std::recursive_mutex> lock(repo().mutex);
        logger = &LoggerRepository::getLogger("error");
        errorLogger.store(logger);
    }
    logger->log(text, LoggerBase::error);
}

} // namespace kiv

// ---- text forms

QTextStream& operator<<(QTextStream& out, const QDateTime& value)
{
    return out << value.toString();
}

QTextStream& operator<<(QTextStream& out, const QFileInfo& value)
{
    return out << value.absoluteFilePath();
}

QTextStream& operator<<(QTextStream& out, const QHostAddress& value)
{
    return out << value.toString();
}

QTextStream& operator<<(QTextStream& out, const QUrl& value)
{
    return out << value.toString();
}

QTextStream& operator<<(QTextStream& out, const QVariant& value)
{
    return out << value.toString();
}

QTextStream& operator<<(QTextStream& out, const std::string& value)
{
    return out << QString::fromUtf8(value.data(), static_cast<int>(value.size()));
}

QTextStream& operator<<(QTextStream& out, const struct timeval& value)
{
    // Whole seconds are carried out of tv_usec, and a negative remainder borrows a second, so the
    // fraction is always six digits. Example: tv_sec 5 and tv_usec -250000 give 4.750000.
    long long seconds = value.tv_sec + value.tv_usec / 1000000;
    long long micros = value.tv_usec % 1000000;
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    return out << QString::asprintf("%lld.%06lld", seconds, micros);
}

QTextStream& operator<<(QTextStream& out, const QList<QString>& value)
{
    for (int i = 0; i < value.size(); ++i) {
        // Items after the first are separated by lineBreak(), so a list is logged as continuation
        // lines.
        if (i)
            out << kiv::LogText::lineBreak();
        out << value.at(i);
    }
    return out;
}
