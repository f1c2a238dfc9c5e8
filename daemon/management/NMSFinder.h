#pragma once

#include "core/ServerPart.h"

namespace kiv {

// Finds the management station by DNS-SD and announces the endpoint to it.
class NMSFinder : public ServerPart {};

} // namespace kiv
