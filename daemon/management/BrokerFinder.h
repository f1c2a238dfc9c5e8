#pragma once

namespace kiv {

// Finds the MQTT broker by DNS-SD.
class BrokerFinder {
public:
    virtual ~BrokerFinder() = default;
};

} // namespace kiv
