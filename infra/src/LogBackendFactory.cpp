/*
 * Maps a log output type to a backend. off gives no backend, and stdout and stderr each get a
 * stdio backend. syslog, logcat and file get a backend whose init always fails with an error text.
 */
#include "Logger.h"
#include "LoggerBackend.h"

#include <cstdio>

namespace kiv {

namespace {
// Outputs still to come refuse themselves, so the default target takes over.
class UnavailableBackend : public LoggerBackend {
public:
    // Init always fails and fills error, so a caller checking init never logs through this
    // backend.
    bool init(const QStringList&, QString& error) override
    {
        error = QStringLiteral("Output not available");
        return false;
    }
    void log(const QString&, const QString&, LoggerBase::Severity) override {}
    QString getName() const override { return QStringLiteral("off"); }
};
} // namespace

std::unique_ptr<LoggerBackend> DefaultLogBackendFactory::createBackend(LogInfo::Type type)
{
    switch (type) {
    case LogInfo::off:
        // A null backend means this logger has no output at all.
        return nullptr;
    case LogInfo::stdout_:
        return std::make_unique<StdioLoggerBackend>(stdout, QStringLiteral("stdout"));
    case LogInfo::stderr_:
        return std::make_unique<StdioLoggerBackend>(stderr, QStringLiteral("stderr"));
    case LogInfo::syslog:
    case LogInfo::logcat:
    case LogInfo::file:
        return std::make_unique<UnavailableBackend>();
    }
    // Reached only for a value outside the enumerators: the code logs it and falls back to stdout
    // instead of returning null.
    log_error(QStringLiteral("Unknown logger backend: ") + QString::number(static_cast<int>(type)));
    return std::make_unique<StdioLoggerBackend>(stdout, QStringLiteral("stdout"));
}

} // namespace kiv
