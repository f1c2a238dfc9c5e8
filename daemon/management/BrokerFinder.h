#pragma once

#include "core/ServerPart.h"

namespace kiv {

// Finds the MQTT broker by DNS-SD.
class BrokerFinder : public ServerPart {};

} // namespace kiv
