/*
 * Describes the running system from uname and the os-release file, and draws random numbers from
 * getrandom. getOsVersionName feeds osVersionNameFromOsRelease with each os-release path in turn
 * and falls back to the kernel release when neither yields a name.
 */
#include "platform/OsInfo.h"

#include "runtime/FatalError.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <cstring>

#include <sys/random.h>
#include <sys/utsname.h>

namespace kiv {

namespace {

// A value of os-release(5): shell-like, optionally in single or double quotes, with backslash
// escapes inside double quotes.
QString unquote(const QByteArray& raw)
{
    QByteArray v = raw.trimmed();
    // Quotes are removed only when the value starts and ends with the same quote character; a lone
    // or mismatched quote is kept as written.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        const char quote = v.front();
        QByteArray out;
        for (int i = 1; i < v.size() - 1; ++i) {
            // Inside double quotes a backslash is dropped and the next character kept, so "a\"b"
            // becomes a"b. A backslash right before the closing quote stays.
            if (quote == '"' && v[i] == '\\' && i + 1 < v.size() - 1)
                ++i;
            out.append(v[i]);
        }
        return QString::fromUtf8(out);
    }
    return QString::fromUtf8(v);
}

} // namespace

QString osVersionNameFromOsRelease(const QByteArray& content)
{
    QString pretty;
    QString name;
    QString version;
    for (const QByteArray& line : content.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#'))
            continue;
        const int eq = trimmed.indexOf('=');
        // An eq of 0 means a line like "=x" with no key, and a line without '=' gives -1; both are
        // skipped.
        if (eq <= 0)
            continue;
        const QByteArray key = trimmed.left(eq);
        const QString value = unquote(trimmed.mid(eq + 1));
        if (key == "PRETTY_NAME")
            pretty = value;
        else if (key == "NAME")
            name = value;
        else if (key == "VERSION_ID")
            version = value;
    }
    if (!pretty.isEmpty())
        return pretty;
    // With NAME=Foo and VERSION_ID=2 but no PRETTY_NAME, the result is "Foo 2". A later duplicate
    // key overrides an earlier one.
    if (!name.isEmpty() && !version.isEmpty())
        return name + QLatin1Char(' ') + version;
    return name;
}

QString getOsName()
{
    utsname u{};
    if (::uname(&u) != 0)
        return QStringLiteral("Linux");
    return QString::fromLocal8Bit(u.sysname);
}

QString getOsVersionName()
{
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(QString::fromLatin1(path));
        // The file is a few hundred bytes; a larger one is not what we are after.
        if (file.open(QIODevice::ReadOnly)) {
            // A file that opens but yields no name falls through to the next path.
            QString text = osVersionNameFromOsRelease(file.read(64 * 1024));
            if (!text.isEmpty())
                return text;
        }
    }
    utsname u{};
    if (::uname(&u) != 0)
        return QString();
    return QString::fromLocal8Bit(u.release);
}

QString getOsDescription()
{
    const QString version = getOsVersionName();
    return version.isEmpty() ? getOsName() : getOsName() + QLatin1Char(' ') + version;
}

uint32_t randomUInt32()
{
    uint32_t value = 0;
    while (true) {
        // A short read or an EINTR interruption loops and asks again for all four bytes; flags 0
        // block until the kernel's pool is initialised.
        ssize_t n = ::getrandom(&value, sizeof value, 0);
        if (n == static_cast<ssize_t>(sizeof value))
            return value;
        if (n < 0 && errno != EINTR) {
            // Handing out a predictable number would be worse than stopping.
            fatalError("Cannot read the system's random numbers: %s", std::strerror(errno));
            return 0;
        }
    }
}

} // namespace kiv
