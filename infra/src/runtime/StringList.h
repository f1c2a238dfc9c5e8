#pragma once

#include "runtime/KivInfraExport.h"

#include <QString>
#include <QStringList>

namespace kiv {

// The configuration's list rule: split at ";", drop empty parts, trim every part.
KIV_INFRA_EXPORT QStringList parseStringList(const QString& text);

} // namespace kiv
