/*
 * Out-of-line members of the checked read cursor, plus append helpers for building byte arrays.
 * The readers fail without moving when too few bytes remain.
 */
#include "flowrecord/ByteReader.h"

#include <cstring>

namespace kiv {

ByteReader::ByteReader(const QByteArray& data)
    : _data(data)
    , _end(int32_t(data.size()))
{
}

bool ByteReader::readBytes(void* destination, int n)
{
    if (n < 0 || n > remaining())
        return false;
    if (n > 0)
        std::memcpy(destination, _data.constData() + _pos, size_t(n));
    _pos += n;
    return true;
}

QString ByteReader::readLatin1(int n)
{
    // Clamps instead of failing: asking for 10 with 4 remaining reads and moves past 4, and a
    // negative count reads nothing.
    n = qBound(0, n, remaining());
    const QString text = QString::fromLatin1(_data.constData() + _pos, n);
    _pos += n;
    return text;
}

bool ByteReader::skip(int n)
{
    if (n < 0 || n > remaining())
        return false;
    _pos += n;
    return true;
}

void writeNumber(QByteArray& array, uint64_t value, int width)
{
    // Room is exactly width bytes. An unsupported width writes nothing, and appendWritten trims
    // the room away, leaving the array unchanged.
    appendWritten(array, width, [value, width](ByteWriter& writer) { writer.put(value, width); });
}

void writeString(QByteArray& array, const QString& text)
{
    array.append(text.toLocal8Bit());
}

void appendZeros(QByteArray& array, int n)
{
    if (n > 0)
        array.append(n, '\0');
}

} // namespace kiv
