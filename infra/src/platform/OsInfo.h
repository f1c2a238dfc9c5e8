#pragma once

#include "runtime/KivInfraExport.h"

#include <QString>

#include <cstdint>

namespace kiv {

// The kernel's name ("Linux").
KIV_INFRA_EXPORT QString getOsName();
// The distribution's release as it calls itself (PRETTY_NAME of os-release, else NAME and
// VERSION_ID, else the kernel release); empty when none can be read.
KIV_INFRA_EXPORT QString getOsVersionName();
// The name, followed by a blank and the version text when there is one.
KIV_INFRA_EXPORT QString getOsDescription();
// The same version text from an os-release file's content; for hosts and tests alike.
KIV_INFRA_EXPORT QString osVersionNameFromOsRelease(const QByteArray& content);

// A 32-bit number from the system's secure generator.
KIV_INFRA_EXPORT uint32_t randomUInt32();

} // namespace kiv
