#pragma once

namespace kiv {

// The registry of management functions by operation and common name. The protocol manager owns
// one that it hands to every protocol creator; the management plane fills and serves its own.
class ManagementRegistry {
public:
    ManagementRegistry() = default;
    virtual ~ManagementRegistry() = default;
    ManagementRegistry(const ManagementRegistry&) = delete;
    ManagementRegistry& operator=(const ManagementRegistry&) = delete;
};

} // namespace kiv
