#include "platform/Directories.h"

#include <QDir>

#include <sys/stat.h>

namespace kiv {

static QString fromEnv(const char* name, const char* fallback)
{
    QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString::fromLatin1(fallback) : QDir::cleanPath(value);
}

QString stateDirectory()
{
    return fromEnv("KIV_STATE_DIR", "/var/lib/kiv");
}

QString runtimeDirectory()
{
    return fromEnv("KIV_RUNTIME_DIR", "/run/kiv");
}

bool ensurePrivateDirectory(const QString& path)
{
    if (QDir(path).exists())
        return true;
    if (!QDir().mkpath(path))
        return false;
    return ::chmod(QFile::encodeName(path).constData(), 0750) == 0;
}

} // namespace kiv
