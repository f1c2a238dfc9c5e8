#pragma once

#include "log/Logger.h"

namespace kiv {

// The one output factory of the client's loggers.
LogBackendFactory& clientLogBackendFactory();

} // namespace kiv
