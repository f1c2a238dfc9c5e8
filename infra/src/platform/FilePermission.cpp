#include "platform/FilePermission.h"

#include "log/Logger.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {

namespace {

QString octal(mode_t mode)
{
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

// forbidden: the permission bits that group and others must not have.
bool checkFile(const QString& path, const char* kind, mode_t forbidden, const char* what)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    if (!S_ISREG(st.st_mode)) {
        log_error(QStringLiteral("%1 file %2 is not a regular file; refused").arg(QLatin1String(kind), path));
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        log_error(QStringLiteral("%1 file %2 is owned by uid %3, not by root or uid %4; refused")
                      .arg(QLatin1String(kind), path)
                      .arg(st.st_uid)
                      .arg(::geteuid()));
        return false;
    }
    if (st.st_mode & forbidden) {
        log_error(QStringLiteral("%1 file %2 has mode %3: it must not be %4 by group or others; refused")
                      .arg(QLatin1String(kind), path, octal(st.st_mode), QLatin1String(what)));
        return false;
    }
    return true;
}

} // namespace

bool check_certificate_file_permission(const QString& path)
{
    return checkFile(path, "Certificate", S_IWGRP | S_IWOTH, "writable");
}

bool check_key_file_permission(const QString& path)
{
    return checkFile(path, "Key", S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH, "readable or writable");
}

bool check_config_file_permission(const QString& path)
{
    return checkFile(path, "Configuration", S_IWGRP | S_IWOTH, "writable");
}

// The daemon runs with the rights it needs to read its files; nothing to raise or drop.
void privilege_raise() {}
void privilege_reduce() {}

} // namespace kiv
