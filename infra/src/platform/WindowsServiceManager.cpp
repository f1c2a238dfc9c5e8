/*
 * Keeps a process-wide table of in-process services, keyed by name and guarded by one mutex, and
 * hands out service objects that look their service up in that table. A WindowsServiceImpl
 * resolves its name lazily on the first start, stop or open, then keeps its own shared reference,
 * so a later removal from the table does not take away a service it already holds. Failures are
 * recorded as an errno-style code plus a formatted text, never thrown. isInstalled builds a
 * throwaway service object and reports whether its look-up succeeds.
 */
#include "platform/WindowsServiceManager.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>

namespace kiv {

namespace {

// Function-local statics are built on first use, and that first use is thread-safe under C++11
// rules, so no global constructor order matters.
std::mutex& servicesMutex()
{
    static std::mutex m;
    return m;
}

std::map<std::string, std::shared_ptr<InProcessService>>& services()
{
    static std::map<std::string, std::shared_ptr<InProcessService>> table;
    return table;
}

// Returns a copy of the shared pointer taken under the lock, so the caller keeps the service alive
// even if it is removed right after; nullptr for an unknown name.
std::shared_ptr<InProcessService> findService(const std::string& name)
{
    std::lock_guard<std::mutex> lock(servicesMutex());
    auto it = services().find(name);
    return it == services().end() ? nullptr : it->second;
}

class WindowsServiceImpl final : public WindowsService {
public:
    explicit WindowsServiceImpl(std::string name)
        : _name(std::move(name))
    {
    }

    // The timeout is ignored because InProcessService::start takes none; a service already running
    // counts as success without a second start.
    bool start(uint32_t) override
    {
        if (!open())
            return false;
        if (_service->isRunning())
            return true;
        int code = _service->start();
        if (code != 0)
            return record(static_cast<uint32_t>(code), "Error starting the %s service\n");
        return true;
    }

    // As for start: the timeout is unused, and a service already stopped is success without
    // calling stop.
    bool stop(uint32_t) override
    {
        if (!open())
            return false;
        if (!_service->isRunning())
            return true;
        int code = _service->stop();
        if (code != 0)
            return record(static_cast<uint32_t>(code), "Error stopping the %s service\n");
        return true;
    }

    const std::string& getErrorText() const override { return _errorText; }
    uint32_t getLastError() const override { return _lastError; }

    // A failed look-up keeps nothing open, so a retry after the service was installed succeeds.
    bool open()
    {
        if (_service)
            return true;
        _service = findService(_name);
        if (!_service)
            return record(ENOENT, "The %s service is not installed.\n");
        return true;
    }

private:
    // Formats the text with the service name, truncated by snprintf to 1022 characters, and
    // returns false so callers can return its result directly; e.g. the name "net" with the
    // look-up format gives "The net service is not installed.\n" with code ENOENT.
    bool record(uint32_t code, const char* format)
    {
        char buffer[1023];
        std::snprintf(buffer, sizeof buffer, format, _name.c_str());
        _lastError = code;
        _errorText = buffer;
        return false;
    }

    std::string _name;
    std::shared_ptr<InProcessService> _service;
    uint32_t _lastError = 0;
    std::string _errorText;
};

class WindowsServiceManagerImpl final : public WindowsServiceManager {
public:
    std::unique_ptr<WindowsService> getService(const std::string& name) override
    {
        return std::make_unique<WindowsServiceImpl>(name);
    }

    // The temporary is discarded, so a true answer leaves nothing open.
    bool isInstalled(const std::string& name) override { return WindowsServiceImpl(name).open(); }
};

} // namespace

WindowsService::~WindowsService() = default;
WindowsServiceManager::~WindowsServiceManager() = default;
InProcessService::~InProcessService() = default;

// A name already present is replaced; service objects that opened the old entry keep using it.
void installInProcessService(const std::string& name, std::shared_ptr<InProcessService> service)
{
    std::lock_guard<std::mutex> lock(servicesMutex());
    services()[name] = std::move(service);
}

// Drops only the table's reference; opened service objects still hold theirs.
void removeInProcessService(const std::string& name)
{
    std::lock_guard<std::mutex> lock(servicesMutex());
    services().erase(name);
}

WindowsServiceManager& getWindowsServiceManager()
{
    static WindowsServiceManagerImpl manager;
    return manager;
}

} // namespace kiv
