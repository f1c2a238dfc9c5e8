/*
 * Holds the replaceable crash handler in an atomic so it can be swapped and read from any thread;
 * fatalError formats the message, logs it, then hands the text to the handler.
 */
#include "runtime/FatalError.h"

#include "log/Logger.h"

#include <QString>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {

void defaultCrashHandler(const char* message)
{
    std::printf("Fatal error: %s\n", message);
    // _exit skips stdio flushing, so without this the message could be lost.
    std::fflush(stdout);
    _exit(-1);
}

std::atomic<kiv::CrashHandler> g_crashHandler{defaultCrashHandler};

} // namespace

kiv::FatalErrorReported::FatalErrorReported(const char* message)
    : std::runtime_error(message ? message : "")
{
}

kiv::FatalErrorReported::~FatalErrorReported() = default;

kiv::CrashHandler setCrashHandler(kiv::CrashHandler handler)
{
    return g_crashHandler.exchange(handler ? handler : defaultCrashHandler);
}

void fatalError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    QString message = QString::vasprintf(format, args);
    va_end(args);
    kiv::log_error(message);
    g_crashHandler.load()(message.toLocal8Bit().constData());
}
