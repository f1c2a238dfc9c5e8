#pragma once

#include "runtime/KivInfraExport.h"
#include "log/LoggerBackend.h"

#include <QMap>

#include <cstdint>
#include <memory>

namespace kiv {

class EventLog;

// The system event log as a log output: event type and id by severity, category by logger name.
class KIV_INFRA_EXPORT SyslogLoggerBackendBase : public LoggerBackend {
public:
    ~SyslogLoggerBackendBase() override;

    // Registers the event source, else falls back to the Application log; arguments are ignored.
    bool init(const QStringList& args, QString& error) override;
    void log(const QString& loggerName, const QString& text, LoggerBase::Severity severity) override;
    QString getName() const override { return QStringLiteral("syslog"); }

    // 0 for a logger outside the table.
    uint16_t category(const QString& loggerName) const { return _categories.value(loggerName, 0); }

protected:
    explicit SyslogLoggerBackendBase(const QString& sourceName);

    QMap<QString, uint16_t> _categories;

private:
    // Where lines go when no event log could be opened or a report is refused.
    static void debugOutput(const QString& loggerName, const QString& text);

    std::unique_ptr<EventLog> _eventLog;
    QString _sourceName;
};

// The product's own event source, "Orvan KIV Service", with its 26 categories.
class KIV_INFRA_EXPORT SyslogLoggerBackend : public SyslogLoggerBackendBase {
public:
    SyslogLoggerBackend();
};

} // namespace kiv
