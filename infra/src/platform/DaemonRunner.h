#pragma once

#include "runtime/KivInfraExport.h"

#include <QString>

#include <cstdint>

namespace kiv {

// Runs a long-lived program around a Runnable, either in the foreground of a terminal (the first
// SIGINT, SIGQUIT, SIGTERM or SIGHUP stops it) or in service mode under a service manager: the
// same loop, stopped by SIGTERM, with its start-up and shut-down reported to $NOTIFY_SOCKET when
// that is set ("READY=1" once running, "STOPPING=1" when the stop begins).
class KIV_INFRA_EXPORT DaemonRunner {
public:
    class KIV_INFRA_EXPORT Runnable {
    public:
        virtual ~Runnable();
        virtual void init(int& argc, char** argv) = 0;
        virtual int run() = 0;
        virtual void cleanup() = 0;
        // Asks a running run() to return; called from another thread than run() in service
        // mode, and possibly while init() is still under way.
        virtual void stop() = 0;
        virtual QString getServiceName() = 0;
        virtual void logError(const QString& text) = 0;
        virtual void logInfo(const QString& text) = 0;
    };

    enum ServiceState : uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };
    enum : uint32_t { OwnProcessService = 16, AcceptStop = 1, ControlStop = 1, InternalError = 1359 };

    // The last status the service run reported.
    struct ServiceStatus {
        uint32_t serviceType = 0;
        uint32_t currentState = 0;
        uint32_t controlsAccepted = 0;
        uint32_t win32ExitCode = 0;
        uint32_t serviceSpecificExitCode = 0;
        uint32_t checkPoint = 0;
        uint32_t waitHint = 0;
    };

    // The foreground run when `detached` is false, else the service run.
    static int run(bool detached, int argc, char** argv, Runnable& runnable);
    static ServiceStatus lastServiceStatus();

protected:
    static int runDetached(int argc, char** argv, Runnable& runnable);
};

// The installation directory: the directory of the running program.
KIV_INFRA_EXPORT QString getInstallDataPath();

// The path of a test or notification file: `name` itself, or with the temporary output on, the
// name with every "/" made "_" inside the system's temporary directory. Written into `buffer`
// (cut to size - 1 bytes and terminated); returns `buffer`.
KIV_INFRA_EXPORT const char* getFixedTempPath(char* buffer, int size, const char* name);
KIV_INFRA_EXPORT void setUseTempOutput(bool on);
KIV_INFRA_EXPORT bool getUseTempOutput();

} // namespace kiv
