/*
 * Checks certificate, key and configuration paths before they are read. Each must be of the
 * expected kind, owned by root or the effective user, and without the permission bits forbidden to
 * group and others. checkPath stats a path and lets a missing one pass; checkStat applies the
 * three rules in that order and logs the first refusal.
 */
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
    // Shows the permission bits as at least three octal digits after a 0: mode 0100644 gives 0644.
    return QStringLiteral("0%1").arg(mode & 07777, 3, 8, QLatin1Char('0'));
}

// forbidden: the permission bits that group and others must not have; kind names the path in
// the messages ("Configuration file", "Template directory").
bool checkStat(const struct stat& st, const QString& path, const char* kind, bool directory, mode_t forbidden,
               const char* what)
{
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        log_error(QStringLiteral("%1 %2 is not a %3; refused")
                      .arg(QLatin1String(kind), path, directory ? QStringLiteral("directory") : QStringLiteral("regular file")));
        return false;
    }
    // Only root (uid 0) or the effective uid may own the path; the real uid plays no part.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        log_error(QStringLiteral("%1 %2 is owned by uid %3, not by root or uid %4; refused")
                      .arg(QLatin1String(kind), path)
                      .arg(st.st_uid)
                      .arg(::geteuid()));
        return false;
    }
    if (st.st_mode & forbidden) {
        log_error(QStringLiteral("%1 %2 has mode %3: it must not be %4 by group or others; refused")
                      .arg(QLatin1String(kind), path, octal(st.st_mode), QLatin1String(what)));
        return false;
    }
    return true;
}

bool checkPath(const QString& path, const char* kind, bool directory, mode_t forbidden, const char* what)
{
    struct stat st;
    // stat follows symbolic links, so the target is judged. Only ENOENT and ENOTDIR pass; any
    // other failure, such as EACCES, refuses without a message.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    return checkStat(st, path, kind, directory, forbidden, what);
}

} // namespace

bool check_certificate_file_permission(const QString& path)
{
    return checkPath(path, "Certificate file", false, S_IWGRP | S_IWOTH, "writable");
}

bool check_key_file_permission(const QString& path)
{
    return checkPath(path, "Key file", false, S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH, "readable or writable");
}

bool check_config_file_permission(const QString& path)
{
    return checkPath(path, "Configuration file", false, S_IWGRP | S_IWOTH, "writable");
}

bool check_config_file_permission(const QString& path, int fd)
{
    struct stat st;
    // The open descriptor is checked, so the file actually read is judged even if the path changes
    // afterwards; a failed fstat refuses without logging.
    if (::fstat(fd, &st) != 0)
        return false;
    return checkStat(st, path, "Configuration file", false, S_IWGRP | S_IWOTH, "writable");
}

bool check_config_directory_permission(const QString& path)
{
    return checkPath(path, "Configuration directory", true, S_IWGRP | S_IWOTH, "writable");
}

// The daemon runs with the rights it needs to read its files; nothing to raise or drop.
void privilege_raise() {}
void privilege_reduce() {}

} // namespace kiv
