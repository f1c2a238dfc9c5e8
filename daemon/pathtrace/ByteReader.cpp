/*
 * Implements the bounded read cursor and the big-endian append helpers. Each read copies from the
 * held array at _pos and advances only when the requested count fits before _end, which setEnd can
 * narrow; the writers append to a caller's array.
 */
#include "pathtrace/ByteReader.h"

#include <QtEndian>

#include <cstring>

namespace kiv {

ByteReader::ByteReader(const QByteArray& data)
    : _data(data)
    , _end(int32_t(data.size()))
{
}

int ByteReader::setEnd(int end)
{
    const int previous = _end;
    // An end below the position becomes the position, so remaining() stays at zero or above: with
    // _pos 10 and end 4, _end becomes 10.
    _end = qBound(_pos, end, int(_data.size()));
    return previous;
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

bool ByteReader::readNumber(void* destination, int width)
{
    if (width < 0 || width > remaining())
        return false;
    const uchar* p = reinterpret_cast<const uchar*>(_data.constData()) + _pos;
    // Bytes 01 02 at width 2 give 258 in host order.
    switch (width) {
    case 1:
        *static_cast<uint8_t*>(destination) = *p;
        break;
    case 2: {
        const uint16_t v = qFromBigEndian<uint16_t>(p);
        std::memcpy(destination, &v, 2);
        break;
    }
    case 4: {
        const uint32_t v = qFromBigEndian<uint32_t>(p);
        std::memcpy(destination, &v, 4);
        break;
    }
    case 8: {
        const quint64 v = qFromBigEndian<quint64>(p);
        std::memcpy(destination, &v, 8);
        break;
    }
    default:
        break;
    }
    _pos += width;
    return true;
}

QString ByteReader::readLatin1(int n)
{
    // An overlong request yields only the bytes left instead of failing.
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
    char bytes[8];
    width = qBound(0, width, 8);
    // Fills from the last byte backwards, dropping the value's higher bytes: 0x10203 at width 2
    // appends 02 03.
    for (int i = width - 1; i >= 0; --i) {
        bytes[i] = char(value & 0xFF);
        value >>= 8;
    }
    array.append(bytes, width);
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
