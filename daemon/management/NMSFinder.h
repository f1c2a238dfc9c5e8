#pragma once

namespace kiv {

// Finds the management station by DNS-SD and announces the endpoint to it.
class NMSFinder {
public:
    virtual ~NMSFinder() = default;
};

} // namespace kiv
