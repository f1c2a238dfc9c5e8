#pragma once

#include "runtime/KivInfraExport.h"
#include "log/LogText.h"

#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class QDateTime;
class QFileInfo;
class QHostAddress;
class QUrl;
class QVariant;
struct timeval;

namespace kiv {

class KIV_INFRA_EXPORT LoggerBase {
public:
    enum Severity : int32_t { debug = 0, info = 1, success = 2, warn = 3, error = 4 };
};

// A parsed logger target: the output type, its arguments and the minimum severity.
class KIV_INFRA_EXPORT LogInfo {
public:
    enum Type { off = 0, stdout_ = 1, stderr_ = 2, syslog = 3, logcat = 4, file = 5 };

    // A leading "debug", "info", "success" or "warn" in parts is taken as the minimum severity.
    LogInfo(Type type, const QStringList& parts);
    // Target grammar: type word, optional minimum severity, the output's arguments (a file output
    // only), all separated by ";". The logger "error" is never off: "off" gives standard output
    // there. An unknown type or severity word is reported and the default target used instead.
    static LogInfo parse(const QString& loggerName, const QString& target);

    Type getType() const { return _type; }
    const QStringList& getParams() const { return _args; }
    LoggerBase::Severity getMinSeverity() const { return _minSeverity; }

    // Orders by type and first argument only, so one output serves one file name.
    bool operator<(const LogInfo& other) const;
    bool operator==(const LogInfo& other) const;
    // Same type and arguments; the severity does not count.
    bool isSame(const LogInfo& other) const;

private:
    static LogInfo parse(const QString& loggerName, const QString& target, bool fallbackAllowed);
    // Reports an unknown type or severity word and gives the default target in its place.
    static LogInfo refuse(const QString& loggerName, const QString& what, const QString& word, bool fallbackAllowed);

    Type _type;
    QStringList _args;
    LoggerBase::Severity _minSeverity = LoggerBase::debug;
};

class LoggerBackend;
class Logger;

// Creates the output for a target type; null for "off".
class KIV_INFRA_EXPORT LogBackendFactory {
public:
    virtual ~LogBackendFactory();
    virtual std::unique_ptr<LoggerBackend> createBackend(LogInfo::Type type) = 0;
};

class KIV_INFRA_EXPORT DefaultLogBackendFactory : public LogBackendFactory {
public:
    std::unique_ptr<LoggerBackend> createBackend(LogInfo::Type type) override;
};

using LoggerConfigurator = void (*)(Logger&);

class KIV_INFRA_EXPORT Logger : public LoggerBase {
public:
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // 0, or -3 when the target was refused (a logger configured before then keeps its output).
    int configure(const QString& target, LogBackendFactory& factory);
    // The same for a target read from origin (for example "[Loggers] default = 'x' in <file>"):
    // a problem with it names the origin and is reported once for every logger that shares it.
    int configure(const QString& target, LogBackendFactory& factory, const QString& origin);
    const QString& getName() const { return _name; }
    QString getTarget() const;
    bool isEnabled(Severity severity) const
    {
        return static_cast<int>(severity) >= _enabledFrom.load(std::memory_order_relaxed);
    }
    // Callers test isEnabled first; log() does not.
    void log(const QString& text, Severity severity);

protected:
    friend class LoggerRepository;
    Logger(const char* name, LoggerConfigurator configurator);

private:
    static QString logType2str(const QString& target);
    void setBackend(std::shared_ptr<LoggerBackend> backend, Severity minSeverity);

    QString _name;
    std::shared_ptr<LoggerBackend> _backend; // accessed with the atomic shared_ptr functions
    Severity _minSeverity = debug;
    // The lowest severity that reaches the output; INT_MAX while the logger is off.
    std::atomic<int> _enabledFrom{INT_MAX};
    QString _target;
};

class KIV_INFRA_EXPORT LoggerRepository {
public:
    // The reference stays valid until clearRepository.
    static Logger& getLogger(const char* name);
    static std::map<QString, std::shared_ptr<Logger>> getLoggers();
    static int configure(const char* name, const char* target, LogBackendFactory& factory);
    // Re-runs the configurator on every logger, then routes Qt's messages to the loggers.
    static void configureLoggers();
    static void configureQt();
    static LoggerConfigurator setConfigurator(LoggerConfigurator configurator);
    static LoggerConfigurator getConfigurator();
    // ";"-separated absolute directories in which log files may be written.
    static void setAllowedDirs(const QString& dirs);
    static QString getAllowedDirs();
    static void clearRepository();
    // Finds the shared output for a target or creates and initialises it; a refused target
    // sets code to -3 and gives the default target's output instead.
    static std::pair<std::shared_ptr<LoggerBackend>, LoggerBase::Severity>
    getBackend(const QString& loggerName, const LogInfo& info, LogBackendFactory& factory, int& code);
    // Guards the loggers and the shared outputs; recursive because creating a logger runs the
    // configurator, which creates outputs and may log errors, under the same lock.
    static std::recursive_mutex& loggerRepoMutex();

    static QString defaultBackend;
    static bool allowedDirsUnrestricted;

protected:
    static void clearLoggers();
};

// Writes the text at severity error through the logger "error"; always reaches an output.
KIV_INFRA_EXPORT void log_error(const QString& text);

} // namespace kiv

// Logs without building the message when the logger would drop it: the message expression is
// evaluated only after isEnabled passed.
//   KIV_LOG(kiv::LoggerRepository::getLogger("server"), kiv::LoggerBase::info, "x=" + x);
#define KIV_LOG(logger, severity, message)                                                      \
    do {                                                                                         \
        ::kiv::Logger& kivLogTarget_ = (logger);                                                 \
        if (kivLogTarget_.isEnabled(severity))                                                   \
            kivLogTarget_.log((message), (severity));                                            \
    } while (0)

// Text forms used when messages are built.
KIV_INFRA_EXPORT QTextStream& operator<<(QTextStream& out, const QDateTime& value);
KIV_INFRA_EXPORT QTextStream& operator<<(QTextStream& out, const QFileInfo& value);
KIV_INFRA_EXPORT QTextStream& operator<<(QTextStream& out, const QHostAddress& value);
KIV_INFRA_EXPORT QTextStream& operator<<(QTextStream& out, const QUrl& value);
KIV_INFRA_EXPORT QTextStream& operator<<(QTextStream& out, const QVariant& value);
// UTF-8 bytes.
KIV_INFRA_EXPORT QTextStream& operator<<(QTextStream& out, const std::string& value);
// Seconds "." microseconds in 6 digits, after normalising.
KIV_INFRA_EXPORT QTextStream& operator<<(QTextStream& out, const struct timeval& value);
// One item per line (the items separated by LogText::lineBreak()).
KIV_INFRA_EXPORT QTextStream& operator<<(QTextStream& out, const QList<QString>& value);
