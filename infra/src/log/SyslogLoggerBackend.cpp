/*
 * Sends log lines to the system event log, choosing the event type and id from the severity and a
 * category from the logger name. init must run first: until it opens an event log, and whenever a
 * report fails, log writes the line to standard error instead. The base class leaves the category
 * table empty, and SyslogLoggerBackend fills it with its fixed list of logger names.
 */
#include "log/SyslogLoggerBackend.h"

#include "log/EventLog.h"

#include <cstdio>
#include <exception>


namespace kiv {

SyslogLoggerBackendBase::SyslogLoggerBackendBase(const QString& sourceName)
    : _sourceName(sourceName)
{
}

SyslogLoggerBackendBase::~SyslogLoggerBackendBase() = default;

bool SyslogLoggerBackendBase::init(const QStringList&, QString& error)
{
    error.clear();
    // Only std::exception is caught; its message, with the socket path, stays in error if the
    // fallback below fails too.
    try {
        _eventLog = EventLog::create(_sourceName, QString());
        return true;
    } catch (const std::exception& e) {
        const char* what = e.what();
        error = QStringLiteral("Cannot reach the system log at ") + QString::fromLocal8Bit(EventLog::socketPath())
                + QStringLiteral(": ") + QString::fromUtf8(what && *what ? what : "???");
    }
    // Falls back to the Application log; success here clears the first attempt's reason.
    try {
        _eventLog = EventLog::open(EventLog::Application, QString());
        error.clear();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void SyslogLoggerBackendBase::debugOutput(const QString& loggerName, const QString& text)
{
    writeStandardError(("KIV: [" + loggerName.toUtf8() + "] ").constData(), text);
}

void SyslogLoggerBackendBase::log(const QString& loggerName, const QString& text, LoggerBase::Severity severity)
{
    if (!_eventLog) {
        debugOutput(loggerName, text);
        return;
    }
    EventLog::EventType type;
    uint32_t eventId;
    // Debug and info share an event id but differ in type; any value outside the enum is reported
    // as an error.
    switch (severity) {
    case LoggerBase::debug: type = EventLog::information; eventId = 0x400003EA; break;
    case LoggerBase::info: type = EventLog::success; eventId = 0x400003EA; break;
    case LoggerBase::success: type = EventLog::information; eventId = 0x000003EB; break;
    case LoggerBase::warn: type = EventLog::warning; eventId = 0x800003E9; break;
    default: type = EventLog::error; eventId = 0xC00003E8; break;
    }
    // The local time as "<yy/MM/dd hh:mm:ss.zzz>", like the other outputs' time stamps.
    const QString message = text + QLatin1Char('<') + getTimeStamp() + QLatin1Char('>');
    // A refused report goes to standard error with the time stamp already appended.
    if (!_eventLog->report(type, category(loggerName), eventId, QStringList{message}))
        debugOutput(loggerName, message);
}

SyslogLoggerBackend::SyslogLoggerBackend()
    : SyslogLoggerBackendBase(QStringLiteral("Orvan KIV Service"))
{
    static const char* const names[] = {
        "error",
        "client",
        "client.ipc",
        "client.event",
        "server",
        "server.ipc",
        "server.client",
        "server.handlemgr",
        "server.services",
        "server.services.neighbor",
        "server.services.location",
        "server.services.session",
        "server.services.monitoring",
        "server.services.hopscan",
        "server.services.sd",
        "server.services.reg",
        "server.services.md",
        "server.services.management",
        "server.protocols",
        "server.protocols.odp",
        "server.protocols.lldp",
        "server.protocols.dhcp",
        "server.protocols.rsvp",
        "server.protocols.kiv2kiv",
        "server.snmp",
        "server.ext.process",
    };
    // Categories are numbered from 1 in table order, so "error" is 1 and "server.ext.process" is
    // 26; 0 is left for loggers outside the table.
    uint16_t category = 1;
    for (const char* name : names)
        _categories.insert(QString::fromLatin1(name), category++);
}

} // namespace kiv
