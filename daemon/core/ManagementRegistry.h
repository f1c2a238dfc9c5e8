#pragma once

namespace kiv {

// The registry of management functions by operation and common name.
class ManagementRegistry {
public:
    ManagementRegistry() = default;
    virtual ~ManagementRegistry() = default;
    ManagementRegistry(const ManagementRegistry&) = delete;
    ManagementRegistry& operator=(const ManagementRegistry&) = delete;
};

} // namespace kiv
