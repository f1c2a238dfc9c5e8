/*
 * Trims only after splitting, so a whitespace-only part such as " " stays as an empty string.
 */
#include "runtime/StringList.h"

namespace kiv {

QStringList parseStringList(const QString& text)
{
    QStringList parts = text.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (QString& part : parts)
        part = part.trimmed();
    return parts;
}

} // namespace kiv
