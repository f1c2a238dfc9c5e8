#pragma once

#include "runtime/KivInfraExport.h"

#include <QString>

namespace kiv {

// Where the registry store and certificate folders live: $KIV_STATE_DIR, else /var/lib/kiv.
KIV_INFRA_EXPORT QString stateDirectory();
// Where the management socket and temporary files live: $KIV_RUNTIME_DIR, else /run/kiv.
KIV_INFRA_EXPORT QString runtimeDirectory();
// Creates the directory (and its parents) when missing, the directory itself with mode 0750;
// false (errno set) when it cannot.
KIV_INFRA_EXPORT bool ensurePrivateDirectory(const QString& path);

} // namespace kiv
