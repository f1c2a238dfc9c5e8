#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kiv {

class CallDispatcher;
class ManagementRegistry;

// Base of the management helpers: a helper binds one YANG module to the daemon by registering
// its management functions, by common name, in the registry while it is built.
class ManagementHelper {
public:
    ManagementHelper(const QString& name, ManagementRegistry& registry)
        : _name(name)
        , _registry(registry)
    {
    }
    virtual ~ManagementHelper() = default;
    ManagementHelper(const ManagementHelper&) = delete;
    ManagementHelper& operator=(const ManagementHelper&) = delete;

    const QString& getName() const { return _name; }
    ManagementRegistry& getRegistry() const { return _registry; }

private:
    QString _name;
    ManagementRegistry& _registry; // not owned
};

// What a helper is built with: the registry it fills and the dispatchers on which it calls the
// services' client-visible and internal functions.
struct ManagementHelperContext {
    ManagementRegistry& registry;
    CallDispatcher& clientDispatcher;
    CallDispatcher& protocolDispatcher;
};

// The helpers in the order the management service builds them; it deletes them in reverse.
enum class ManagementHelperSlot {
    PerformanceMonitoring,
    PathTrace,
    Flows,
    Sessions,
    Modules,
    Notifications,
    Thresholds,
    Clients,
};

// The helpers' creators, each entered by the room whose objects the helper reads.
class ManagementHelperCreators {
public:
    // Null when the helper is not made.
    using Creator = std::function<std::unique_ptr<ManagementHelper>(const ManagementHelperContext&)>;

    void add(ManagementHelperSlot slot, Creator creator) { _creators.emplace_back(slot, std::move(creator)); }
    bool empty() const { return _creators.empty(); }

    // One helper per creator in slot order, the creators of one slot in the order entered.
    std::vector<std::unique_ptr<ManagementHelper>> createAll(const ManagementHelperContext& context) const;

private:
    std::vector<std::pair<ManagementHelperSlot, Creator>> _creators;
};

} // namespace kiv
