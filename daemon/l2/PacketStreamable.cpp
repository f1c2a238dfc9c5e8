/*
 * Implements the out-of-line streamable helpers: streaming and text rendering through print, and
 * texts and byte arrays compared to -1, 0 or 1.
 */
#include "l2/PacketStreamable.h"

#include <cstring>

namespace kiv {

PacketStreamable::~PacketStreamable() = default;

QTextStream& operator<<(QTextStream& out, const PacketStreamable& object)
{
    object.print(out);
    return out;
}

int compareValues(const QString& a, const QString& b)
{
    const int c = QString::compare(a, b, Qt::CaseSensitive);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compareValues(const QByteArray& a, const QByteArray& b)
{
    const int n = std::min(a.size(), b.size());
    // With an empty side n is 0 and memcmp is skipped; equal common bytes leave the sizes to
    // decide, so a proper prefix sorts first.
    const int c = n ? std::memcmp(a.constData(), b.constData(), size_t(n)) : 0;
    if (c)
        return c < 0 ? -1 : 1;
    return compareValues(a.size(), b.size());
}

QString toText(const PacketStreamable& object)
{
    QString text;
    QTextStream out(&text);
    object.print(out);
    // Flushes so buffered output reaches text before it is returned.
    out.flush();
    return text;
}

} // namespace kiv
