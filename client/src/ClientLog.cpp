/*
 * Sets up the client's logging once per start and shutdown cycle, holding the logger repository's
 * recursive mutex throughout. The first check lifts the directory restriction and installs a
 * configurator only if none is set; that configurator sends new loggers to standard output from
 * severity info up. It then creates the three client loggers. Shutdown clears the flag and the
 * pointers, so a later check runs the whole setup again.
 */
#include "ClientLog.h"

#include "config/DynConf.h"
#include "KivClient.h"

#include <mutex>

namespace kiv {

namespace {

bool g_initialized = false;
Logger* g_clientLoggers[3] = {nullptr, nullptr, nullptr};

// New loggers of an application write to standard output from severity info up.
void configureClientLogger(Logger& logger)
{
    logger.configure(QStringLiteral("stdout") + DynConf::separator + QStringLiteral("info"), clientLogBackendFactory());
}

} // namespace

LogBackendFactory& clientLogBackendFactory()
{
    static DefaultLogBackendFactory factory;
    return factory;
}

} // namespace kiv

using namespace kiv;

void kiv_client_log_check_initialized(void)
{
    std::lock_guard<std::recursive_mutex> lock(LoggerRepository::loggerRepoMutex());
    if (g_initialized)
        return;
    g_initialized = true;
    LoggerRepository::allowedDirsUnrestricted = true;
    // A configurator that the application installed earlier is kept, and the client default is not
    // applied.
    if (!LoggerRepository::getConfigurator())
        LoggerRepository::setConfigurator(configureClientLogger);
    g_clientLoggers[0] = &LoggerRepository::getLogger("client");
    g_clientLoggers[1] = &LoggerRepository::getLogger("client.ipc");
    g_clientLoggers[2] = &LoggerRepository::getLogger("client.event");
}

void kiv_client_log_shutdown(void)
{
    std::lock_guard<std::recursive_mutex> lock(LoggerRepository::loggerRepoMutex());
    if (!g_initialized)
        return;
    g_initialized = false;
    // Only these pointers are cleared; the loggers themselves are not released here.
    for (Logger*& logger : g_clientLoggers)
        logger = nullptr;
}
