#pragma once

#include "runtime/KivInfraExport.h"

#include <QString>
#include <QStringList>

namespace kiv {

// Decides whether a file lies inside one of a list of allowed directories, after links and
// ".." steps are resolved.
class KIV_INFRA_EXPORT PathChecker {
public:
    // Appends the existing absolute directories of a ";"-separated list; logs the others.
    static void splitPath(const QString& list, QStringList& dirs);
    // 0 inside an allowed directory; -3 without directories or when the file's directory does
    // not exist; -4 for an empty path or a location outside every directory.
    static int checkPath(const QString& path, const QStringList& dirs);
    static int checkPath(const QString& path, const QString& list);
};

} // namespace kiv
