// Interim logger: every logger off except "error", which writes to standard error. The full
// repository with targets and outputs replaces this file.
#include "Logger.h"

#include <cstdio>

namespace kiv {

QString LoggerRepository::defaultBackend = QStringLiteral("stdout;Debug");
bool LoggerRepository::allowedDirsUnrestricted = false;

Logger::Logger(const char* name, LoggerConfigurator) : _name(QString::fromUtf8(name)) {}
Logger::~Logger() = default;
// Accepts any target and reports success with 0, without changing where the logger writes.
int Logger::configure(const QString&, LogBackendFactory&) { return 0; }
// Only the logger named error reports stderr; every other name reports off, which matches what
// log() does.
QString Logger::getTarget() const { return _name == QLatin1String("error") ? QStringLiteral("stderr") : QStringLiteral("off"); }
// _minSeverity starts at debug, so for the error logger every severity passes and for every other
// logger none does.
bool Logger::isEnabled(Severity s) const { return _name == QLatin1String("error") && s >= _minSeverity; }
void Logger::log(const QString& text, Severity)
{
    // The text is written in the local 8-bit encoding with an [error] prefix; the severity
    // argument plays no part.
    if (_name == QLatin1String("error"))
        std::fprintf(stderr, "[error] %s\n", text.toLocal8Bit().constData());
}

// Function-local statics are built on first use, so the mutex and the map exist even when
// getLogger is called during another file's static initialisation.
static QMutex& repoMutex()
{
    static QMutex m;
    return m;
}
static std::map<QString, std::shared_ptr<Logger>>& loggers()
{
    static std::map<QString, std::shared_ptr<Logger>> l;
    return l;
}

Logger& LoggerRepository::getLogger(const char* name)
{
    // One lock covers both the lookup and the insertion, so two threads asking for a new name get
    // the same logger.
    QMutexLocker lock(&repoMutex());
    auto& l = loggers();
    QString key = QString::fromUtf8(name);
    auto it = l.find(key);
    if (it == l.end())
        it = l.emplace(key, std::shared_ptr<Logger>(new Logger(name, nullptr))).first;
    return *it->second;
}
std::map<QString, std::shared_ptr<Logger>> LoggerRepository::getLoggers()
{
    QMutexLocker lock(&repoMutex());
    // Returns a copy of the map taken under the lock; its shared pointers keep the loggers alive
    // for the caller.
    return loggers();
}
int LoggerRepository::configure(const char*, const char*, LogBackendFactory&) { return 0; }
void LoggerRepository::configureLoggers() {}
void LoggerRepository::configureQt() {}
LoggerConfigurator LoggerRepository::setConfigurator(LoggerConfigurator) { return nullptr; }
LoggerConfigurator LoggerRepository::getConfigurator() { return nullptr; }
void LoggerRepository::setAllowedDirs(const QString&) {}
void LoggerRepository::clearRepository() {}

void log_error(const QString& text)
{
    // The error logger is enabled at error severity, so this call always reaches standard error.
    LoggerRepository::getLogger("error").log(text, LoggerBase::error);
}

} // namespace kiv
