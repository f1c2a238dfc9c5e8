#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace kiv {

// A read cursor over a shared copy of received bytes. Every read is checked against the end
// (the array's size unless narrowed): a read that does not fit fails and does not move.
class ByteReader {
public:
    explicit ByteReader(const QByteArray& data);

    int position() const { return _pos; }
    int remaining() const { return _end - _pos; }
    // Narrows reading to the bytes before `end` (never past the array); gives the previous end.
    int setEnd(int end);

    bool readBytes(void* destination, int n);
    // Widths 1, 2, 4 and 8 read a big-endian number into host order; any other width only
    // advances and leaves the destination as it is.
    bool readNumber(void* destination, int width);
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
    QByteArray _data;
    int32_t _pos = 0;
    int32_t _end;
};

// Appends the low `width` bytes (1, 2, 4 or 8) of a host-order value, big-endian.
void writeNumber(QByteArray& array, uint64_t value, int width);
// Appends the text in the local 8-bit encoding.
void writeString(QByteArray& array, const QString& text);
void appendZeros(QByteArray& array, int n);

// The writing twin of ByteReader for wire layouts written once as a template over the stream:
// `io.number(field)` reads the field from a ByteReader and appends it through a ByteWriter.
class ByteWriter {
public:
    explicit ByteWriter(QByteArray& out)
        : _out(out)
    {
    }
    template <class T>
    bool number(const T& value)
    {
        writeNumber(_out, uint64_t(value), int(sizeof(T)));
        return true;
    }

private:
    QByteArray& _out;
};

} // namespace kiv
