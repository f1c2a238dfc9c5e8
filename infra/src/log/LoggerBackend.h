#pragma once

#include "runtime/KivInfraExport.h"
#include "log/Logger.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace kiv {

// One place log lines go to, shared by every logger with the same target.
class KIV_INFRA_EXPORT LoggerBackend {
public:
    virtual ~LoggerBackend();
    // Prepares the output from the target's arguments; false with a readable reason in error.
    virtual bool init(const QStringList& args, QString& error);
    virtual void log(const QString& loggerName, const QString& text, LoggerBase::Severity severity) = 0;
    // The name Logger::getTarget reports.
    virtual QString getName() const = 0;

    // Local time as "yy/MM/dd hh:mm:ss.zzz".
    static QString getTimeStamp();
    // One output line in UTF-8: "[" time stamp " " tag loggerName "] " text "\n", the text as
    // LogText writes it. A non-empty tag ends with its own blank.
    static QByteArray formatLine(const QString& tag, const QString& loggerName, const QString& text);
    // prefix, the text as LogText writes it and a line end to standard error, flushed: for lines
    // that cannot go through a logger.
    static void writeStandardError(const char* prefix, const QString& text);
};

// Standard output or standard error: "[time L<thread> name] text", flushed per line.
class KIV_INFRA_EXPORT StdioLoggerBackend : public LoggerBackend {
public:
    StdioLoggerBackend(FILE* stream, const QString& name);
    void log(const QString& loggerName, const QString& text, LoggerBase::Severity severity) override;
    QString getName() const override { return _name; }

    // The severity letter of a line ("" for error, "?" for an unknown value).
    static const char* severityLetter(LoggerBase::Severity severity);
    // The calling thread's number as it appears in a line (0 to 99).
    static unsigned threadNumber();

private:
    FILE* _stream;
    QString _name;
};

} // namespace kiv
