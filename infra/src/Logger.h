/*
 * Declares the logging API. LoggerRepository hands out named Logger instances, each holding a
 * backend, a minimum severity and a target string. LogInfo is a parsed target with an output type,
 * its arguments and a minimum severity, and a LogBackendFactory turns a target into a backend.
 * Callers test isEnabled before building text and calling log.
 */
#pragma once

#include "KivInfraExport.h"

#include <QMap>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

namespace kiv {

class KIV_INFRA_EXPORT LoggerBase {
public:
    // The values rise with importance, so a minimum-severity check is a plain comparison with >=.
    enum Severity : int32_t { debug = 0, info = 1, success = 2, warn = 3, error = 4 };
};

// A parsed logger target: the output type, its arguments and the minimum severity.
class KIV_INFRA_EXPORT LogInfo {
public:
    // The backend factory switches on these values; off yields no backend at all.
    enum Type { off = 0, stdout_ = 1, stderr_ = 2, syslog = 3, logcat = 4, file = 5 };

    LogInfo(Type type, const QStringList& parts);
    // Builds a LogInfo from the named logger's target text.
    static LogInfo parse(const QString& loggerName, const QString& target);

    Type getType() const { return _type; }
    const QStringList& getParams() const { return _args; }
    LoggerBase::Severity getMinSeverity() const { return _minSeverity; }

    bool operator<(const LogInfo& other) const;
    bool operator==(const LogInfo& other) const;
    bool isSame(const LogInfo& other) const;

private:
    Type _type;
    QStringList _args;
    LoggerBase::Severity _minSeverity = LoggerBase::debug;
};

class LoggerBackend;
class LogBackendFactory;
class Logger;

using LoggerConfigurator = void (*)(Logger&);

class KIV_INFRA_EXPORT Logger : public LoggerBase {
public:
    ~Logger();

    int configure(const QString& target, LogBackendFactory& factory);
    const QString& getName() const { return _name; }
    QString getTarget() const;
    bool isEnabled(Severity severity) const;
    // Callers test isEnabled first; log() does not.
    void log(const QString& text, Severity severity);

protected:
    friend class LoggerRepository;
    // The constructor is protected and LoggerRepository is a friend, so loggers come only from
    // getLogger.
    Logger(const char* name, LoggerConfigurator configurator);

private:
    QString _name;
    std::shared_ptr<LoggerBackend> _backend;
    Severity _minSeverity = debug;
    QString _target;
};

class KIV_INFRA_EXPORT LoggerRepository {
public:
    // The returned logger stays owned by the repository; callers keep the reference and must not
    // delete it.
    static Logger& getLogger(const char* name);
    // Returns a snapshot copy of the map from name to logger.
    static std::map<QString, std::shared_ptr<Logger>> getLoggers();
    static int configure(const char* name, const char* target, LogBackendFactory& factory);
    static void configureLoggers();
    static void configureQt();
    static LoggerConfigurator setConfigurator(LoggerConfigurator configurator);
    static LoggerConfigurator getConfigurator();
    static void setAllowedDirs(const QString& dirs);
    static void clearRepository();

    static QString defaultBackend;
    static bool allowedDirsUnrestricted;
    // (further members: see the implementation)
};

// Writes the text at severity error through the logger "error"; always reaches an output.
KIV_INFRA_EXPORT void log_error(const QString& text);

} // namespace kiv
