#include "log/PathChecker.h"

#include "kiv.h"

#include "log/Logger.h"

#include <QDir>
#include <QFileInfo>

namespace kiv {

namespace {

// The canonical form of a file that need not exist yet: the file itself when it exists, else
// its directory with a trailing "/"; empty when neither exists.
QString fileLocation(const QString& path)
{
    QFileInfo info(path);
    // A dangling link would let the file be created wherever the link points.
    for (int hops = 0; hops < 16 && !info.exists() && info.isSymLink(); ++hops)
        info = QFileInfo(info.symLinkTarget());
    if (info.exists())
        return info.canonicalFilePath();
    const QString dir = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (dir.isEmpty())
        return QString();
    return dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
}

} // namespace

void PathChecker::splitPath(const QString& list, QStringList& dirs)
{
    const QStringList parts = list.split(QLatin1Char(';'));
    for (const QString& part : parts) {
        if (part.isEmpty())
            continue;
        if (QDir::isRelativePath(part)) {
            log_error(QStringLiteral("The path '") + part + QStringLiteral("' must be absolute"));
            continue;
        }
        if (QFileInfo(part).canonicalFilePath().isEmpty()) {
            log_error(QStringLiteral("The directory '") + part + QStringLiteral("' in '") + list
                      + QStringLiteral("' is invalid"));
            continue;
        }
        dirs.append(part);
    }
}

int PathChecker::checkPath(const QString& path, const QStringList& dirs)
{
    if (dirs.isEmpty())
        return KIV_ERR_INVALID_PARAMETER;
    if (path.isEmpty())
        return KIV_ERR_VALUE_RANGE;
    const QString location = fileLocation(path);
    if (location.isEmpty()) {
        log_error(QStringLiteral("Invalid path given (") + path + QLatin1Char(')'));
        return KIV_ERR_INVALID_PARAMETER;
    }
    for (const QString& dir : dirs) {
        QString allowed = QFileInfo(QDir::cleanPath(dir)).canonicalFilePath();
        // A directory that vanished must not turn into "/", which would allow everything.
        if (allowed.isEmpty())
            continue;
        if (!allowed.endsWith(QLatin1Char('/')))
            allowed += QLatin1Char('/');
        if (location.startsWith(allowed, Qt::CaseSensitive))
            return 0;
    }
    log_error(QStringLiteral("'") + location + QStringLiteral("' (actual location of '") + path
              + QStringLiteral("') is not in the list of allowed paths: ") + dirs.join(QLatin1Char(';')));
    return KIV_ERR_VALUE_RANGE;
}

int PathChecker::checkPath(const QString& path, const QString& list)
{
    QStringList dirs;
    splitPath(list, dirs);
    return checkPath(path, dirs);
}

} // namespace kiv
