#pragma once

#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <cstdint>
#include <cstring>

namespace kiv {

// A read cursor over a shared copy of received bytes. Every read is checked against the end
// (the array's size unless narrowed): a read that does not fit fails and does not move.
class ByteReader {
public:
    explicit ByteReader(const QByteArray& data);

    int position() const { return _pos; }
    int remaining() const { return _end - _pos; }
    // Narrows reading to the bytes before `end` (never past the array); gives the previous end.
    int setEnd(int end)
    {
        const int previous = _end;
        _end = qBound(_pos, end, int(_data.size()));
        return previous;
    }

    bool readBytes(void* destination, int n);
    // The next n bytes where they stand (valid while the reader lives), moving past them; null,
    // without moving, when fewer remain.
    const char* readInPlace(int n)
    {
        if (n < 0 || n > remaining())
            return nullptr;
        const char* p = _data.constData() + _pos;
        _pos += n;
        return p;
    }
    // Widths 1, 2, 4 and 8 read a big-endian number into host order; any other width only
    // advances and leaves the destination as it is.
    bool readNumber(void* destination, int width)
    {
        if (width < 0 || width > remaining())
            return false;
        const char* p = _data.constData() + _pos;
        switch (width) {
        case 1:
            *static_cast<uint8_t*>(destination) = uint8_t(*p);
            break;
        case 2:
            store(destination, qFromBigEndian<quint16>(p));
            break;
        case 4:
            store(destination, qFromBigEndian<quint32>(p));
            break;
        case 8:
            store(destination, qFromBigEndian<quint64>(p));
            break;
        default:
            break;
        }
        _pos += width;
        return true;
    }
    // The caller makes sure that n bytes remain.
    QString readLatin1(int n);
    bool skip(int n);

    // One step of a wire layout (see ByteWriter): reads the number of the value's width.
    template <class T>
    bool number(T& value)
    {
        return readNumber(&value, int(sizeof(T)));
    }

private:
    template <class T>
    static void store(void* destination, T value)
    {
        std::memcpy(destination, &value, sizeof value);
    }

    QByteArray _data;
    int32_t _pos = 0;
    int32_t _end;
};

// Appends the low `width` bytes (1, 2, 4 or 8) of a host-order value, big-endian.
void writeNumber(QByteArray& array, uint64_t value, int width);
// Appends the text in the local 8-bit encoding.
void writeString(QByteArray& array, const QString& text);
void appendZeros(QByteArray& array, int n);

// The writing twin of ByteReader, over room sized beforehand: wire layouts are written once as a
// template over the stream, `io.number(field)` reading from a ByteReader or writing here. A
// write that does not fit writes nothing.
class ByteWriter {
public:
    ByteWriter(char* begin, char* end)
        : _p(begin)
        , _end(end)
    {
    }
    template <class T>
    bool number(const T& value)
    {
        return put(uint64_t(value), int(sizeof(T)));
    }
    // The low `width` bytes (1, 2, 4 or 8) of the value, big-endian.
    bool put(uint64_t value, int width)
    {
        if (_end - _p < width)
            return false;
        switch (width) {
        case 1:
            *_p = char(value);
            break;
        case 2:
            qToBigEndian(quint16(value), _p);
            break;
        case 4:
            qToBigEndian(quint32(value), _p);
            break;
        case 8:
            qToBigEndian(quint64(value), _p);
            break;
        default:
            return false;
        }
        _p += width;
        return true;
    }
    bool bytes(const char* data, int n)
    {
        if (n < 0 || _end - _p < n)
            return false;
        if (n > 0)
            std::memcpy(_p, data, size_t(n));
        _p += n;
        return true;
    }
    bool zeros(int n)
    {
        if (n < 0 || _end - _p < n)
            return false;
        std::memset(_p, 0, size_t(n));
        _p += n;
        return true;
    }
    char* position() const { return _p; }

private:
    char* _p;
    char* _end;
};

// Appends what `write(ByteWriter&)` writes into `size` bytes of room; room it leaves is cut off.
template <class Write>
void appendWritten(QByteArray& array, int size, Write write)
{
    const int start = array.size();
    array.resize(start + size);
    ByteWriter writer(array.data() + start, array.data() + start + size);
    write(writer);
    array.resize(int(writer.position() - array.constData()));
}

} // namespace kiv
