/*
 * Turns errno values into text and builds exceptions that carry it. kivStrerror asks the C
 * library, and SystemError keeps that text for what() while its context string goes to the
 * runtime_error base.
 */
#include "runtime/SystemError.h"

#include <string.h>

// The XSI form of strerror_r (g++ exposes the GNU one under the plain name).
extern "C" int __xpg_strerror_r(int, char*, size_t);

QString kivStrerror(int code)
{
    char buf[256];
    if (__xpg_strerror_r(code, buf, sizeof buf) != 0)
        return QString::asprintf("unknown error %d (0x%.8x)", code, static_cast<unsigned>(code));
    QString text = QString::fromLocal8Bit(buf);
    // A code the library does not know may still come back as "Unknown error N"; it gets the same
    // form as a failed lookup, e.g. 5000 gives "unknown error 5000 (0x00001388)".
    if (text.startsWith(QLatin1String("Unknown error")))
        return QString::asprintf("unknown error %d (0x%.8x)", code, static_cast<unsigned>(code));
    // Everything from the last carriage return on is cut off.
    int cr = text.lastIndexOf(QLatin1Char('\r'));
    if (cr >= 0)
        text.truncate(cr);
    return text;
}

namespace kiv {

SystemError::SystemError(int code)
    : SystemError("kiv::SystemError", code)
{
}

SystemError::SystemError(const char* context, int code)
    : std::runtime_error(context ? context : "kiv::SystemError")
    , _message(kivStrerror(code).toLocal8Bit())
    , _code(code)
{
}

// The context is converted to Latin-1 before use.
SystemError::SystemError(const QString& context, int code)
    : SystemError(context.toLatin1().constData(), code)
{
}

SystemError::~SystemError() = default;

const char* SystemError::what() const noexcept
{
    return _message.constData();
}

} // namespace kiv
