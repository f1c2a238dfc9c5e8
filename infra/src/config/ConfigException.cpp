/*
 * Builds the configuration error, keeping the message both as the runtime_error text and as a
 * local 8-bit copy. It formats the message with the file, line and code appended where they are
 * known.
 */
#include "config/ConfigException.h"

#include "kiv.h"

namespace kiv {

ConfigException::ConfigException(const QString& message, int error, int lineNumber, const QString& filename)
    : std::runtime_error(message.toStdString()), message(message.toLocal8Bit()), error(error),
      lineNumber(lineNumber), filename(filename)
{
}

ConfigException::~ConfigException() = default;

QString ConfigException::toString() const
{
    QString text = QString::fromLocal8Bit(message);
    if (!filename.isEmpty())
        text += QStringLiteral(" file=") + filename;
    if (lineNumber > 0)
        text += QStringLiteral(" line=") + QString::number(lineNumber);
    // Code 0 stands for no result code, so nothing is appended.
    if (error != 0)
        text += QStringLiteral(" error=") + QString::fromUtf8(kiv_get_strerror(error));
    return text;
}

} // namespace kiv
