/*
 * Turns a parsed target type into a new output that has not been initialised yet. It gives no
 * output for off, one stdio output for standard output or standard error, the system log for both
 * syslog and logcat, and a file output for file.
 */
#include "log/Logger.h"
#include "log/FileLoggerBackend.h"
#include "log/LoggerBackend.h"
#include "log/SyslogLoggerBackend.h"

#include <cstdio>

namespace kiv {

std::unique_ptr<LoggerBackend> DefaultLogBackendFactory::createBackend(LogInfo::Type type)
{
    switch (type) {
    case LogInfo::off:
        return nullptr;
    case LogInfo::stdout_:
        return std::make_unique<StdioLoggerBackend>(stdout, QStringLiteral("stdout"));
    case LogInfo::stderr_:
        return std::make_unique<StdioLoggerBackend>(stderr, QStringLiteral("stderr"));
    case LogInfo::syslog:
    case LogInfo::logcat:
        return std::make_unique<SyslogLoggerBackend>();
    case LogInfo::file:
        return std::make_unique<FileLoggerBackend>();
    }
    // A value outside the enumeration ends up here. It is reported, and standard output is still
    // returned so the logger keeps an output.
    log_error(QStringLiteral("Unknown logger backend: ") + QString::number(static_cast<int>(type)));
    return std::make_unique<StdioLoggerBackend>(stdout, QStringLiteral("stdout"));
}

} // namespace kiv
