#pragma once

#include "runtime/KivInfraExport.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kiv {

// One service the program depends on, started and stopped by name. Never throws: a failure gives
// false, and the code (an errno value) and text of the last error stay readable.
class KIV_INFRA_EXPORT WindowsService {
public:
    static constexpr uint32_t defaultTimeout = 20000;

    virtual ~WindowsService();
    bool start() { return start(defaultTimeout); }
    // True when the service runs.
    virtual bool start(uint32_t timeoutMs) = 0;
    bool stop() { return stop(defaultTimeout); }
    // True when the service is stopped.
    virtual bool stop(uint32_t timeoutMs) = 0;
    virtual const std::string& getErrorText() const = 0;
    virtual uint32_t getLastError() const = 0;
};

class KIV_INFRA_EXPORT WindowsServiceManager {
public:
    virtual ~WindowsServiceManager();
    // A new service object for the name, not yet opened.
    virtual std::unique_ptr<WindowsService> getService(const std::string& name) = 0;
    virtual bool isInstalled(const std::string& name) = 0;
};

// The services of this platform run inside the daemon's own process (the packet layer is one);
// the layer that provides one installs it here under its service name.
class KIV_INFRA_EXPORT InProcessService {
public:
    virtual ~InProcessService();
    // 0 on success, else an errno value.
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual bool isRunning() const = 0;
};

KIV_INFRA_EXPORT void installInProcessService(const std::string& name, std::shared_ptr<InProcessService> service);
KIV_INFRA_EXPORT void removeInProcessService(const std::string& name);

// The library's built-in manager, one per process.
KIV_INFRA_EXPORT WindowsServiceManager& getWindowsServiceManager();

} // namespace kiv
