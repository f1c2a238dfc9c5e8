#include "platform/Directories.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>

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
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent))
        return false;
    // Made with its mode at once (the umask may only take bits away), then set exactly.
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0750) != 0)
        return errno == EEXIST && QFileInfo(path).isDir(); // made by another meanwhile
    return ::chmod(name.constData(), 0750) == 0;
}

} // namespace kiv
