/*
 * Implements the data-stream form: the writer puts each member straight onto a QDataStream, and
 * the reader takes members back in the same order, so both sides must visit members identically.
 * Names are ignored throughout. List counts, union indexes, enum numbers and is-set flags are
 * stored as plain values ahead of their content. The reader cannot rewind, so a reading error ends
 * the read, and it reports exhaustion once the stream status leaves Ok. The two free functions
 * wrap the classes: writing stages its bytes in a buffer with the caller's version and byte order,
 * and reading turns every failure into the corrupt-data status.
 */
#include "yang/YangStream.h"

#include "log/Logger.h"

#include <QIODevice>

#include <cstdlib>

namespace kiv {

// An object has no header of its own; its members follow inline, in the order its accept visits
// them.
void YangStreamWriter::write(const char*, const YangBase& object)
{
    object.accept(*this);
}
void YangStreamWriter::write(const char*, const QByteArray& value)
{
    *_stream << value;
}
void YangStreamWriter::write(const char*, const QString& value)
{
    *_stream << value;
}
void YangStreamWriter::write(const char*, quint64 value)
{
    *_stream << value;
}
void YangStreamWriter::write(const char*, quint32 value)
{
    *_stream << value;
}
void YangStreamWriter::write(const char*, qint32 value)
{
    *_stream << value;
}
void YangStreamWriter::write(const char*, quint16 value)
{
    *_stream << value;
}
void YangStreamWriter::write(const char*, quint8 value)
{
    *_stream << value;
}
void YangStreamWriter::write(const char*, bool value)
{
    *_stream << value;
}
// The index is always a qint32, whatever the size of int. An empty union gets the alternative
// count here, because that is what writeUnion passes.
void YangStreamWriter::writeUnionIndex(const char*, int index)
{
    *_stream << qint32(index);
}
// Only the number is stored and the text is dropped, so reading this form never needs the enum
// table.
void YangStreamWriter::writeEnum(const char*, int value, const QString&)
{
    *_stream << qint32(value);
}
// The flag is stored for both states, so the reader always finds exactly one value here.
void YangStreamWriter::writeEmptyFalse(const char*, bool present)
{
    *_stream << present;
}
// Only the count is stored; the entries follow with no end marker, which is why endList writes
// nothing.
void YangStreamWriter::beginList(const char*, int count)
{
    *_stream << qint32(count);
}
void YangStreamWriter::endList(const char*) {}
// Written for both states; when it is true, the value follows it, as VisitorWrite of YangNullable
// does.
void YangStreamWriter::writeIsSet(const char*, bool isSet)
{
    *_stream << isSet;
}

namespace {
// The value is value-initialised, so a short read yields zero or empty rather than garbage; the
// failure shows only in the stream status.
template <class T>
T readValue(QDataStream& s)
{
    T v{};
    s >> v;
    return v;
}
} // namespace

bool YangStreamReader::readNullableIsSet(const char*)
{
    return readValue<bool>(*_stream);
}

int YangStreamReader::readUnionIndex(const char* name)
{
    const qint32 index = readValue<qint32>(*_stream);
    // This form always stores the index; a negative one is damage, not "try each alternative".
    if (index < 0)
        throwYangReaderInvalidContent(name);
    return index;
}

bool YangStreamReader::readBool(const char*)
{
    return readValue<bool>(*_stream);
}
quint8 YangStreamReader::readUInt8(const char*)
{
    return readValue<quint8>(*_stream);
}
quint16 YangStreamReader::readUInt16(const char*)
{
    return readValue<quint16>(*_stream);
}
qint32 YangStreamReader::readInt(const char*)
{
    return readValue<qint32>(*_stream);
}
quint32 YangStreamReader::readUInt32(const char*)
{
    return readValue<quint32>(*_stream);
}
quint64 YangStreamReader::readUInt64(const char*)
{
    return readValue<quint64>(*_stream);
}
QString YangStreamReader::readString(const char*)
{
    return readValue<QString>(*_stream);
}
QByteArray YangStreamReader::readBytes(const char*)
{
    return readValue<QByteArray>(*_stream);
}

void YangStreamReader::readYangBase(const char*, YangBase& object)
{
    object.accept(*this);
}

bool YangStreamReader::readEnum(const char*, int& value, QString&)
{
    // Always answers true with the stored number; the text stays empty because this form keeps no
    // names.
    value = readValue<qint32>(*_stream);
    return true;
}

bool YangStreamReader::readEmptyFalse(const char*)
{
    return readValue<bool>(*_stream);
}

int YangStreamReader::beginList(const char* name)
{
    const qint32 count = readValue<qint32>(*_stream);
    // A short read leaves the count at zero and the status not Ok; returning 0 keeps the caller's
    // entry loop from running.
    if (_stream->status() != QDataStream::Ok)
        return 0;
    // Every entry takes at least one byte, so a count beyond the remaining data is damage.
    QIODevice* device = _stream->device();
    // Example: a count of 1000 with 10 bytes left is refused. On a sequential device only a
    // negative count is caught.
    if (count < 0 || (device && !device->isSequential() && count > device->bytesAvailable())) {
        // The status is set before the throw, so the stream reads as corrupt even to a caller that
        // catches the error.
        _stream->setStatus(QDataStream::ReadCorruptData);
        throwYangReaderInvalidContent(name);
    }
    return count;
}

void YangStreamReader::endList(const char*) {}

YangReader::YangReaderPos* YangStreamReader::getPosition() const
{
    // With no positions, the visitor's retry and rollback paths receive null and cannot rewind.
    return nullptr;
}

void YangStreamReader::setPosition(const YangReaderPos&)
{
    // Never called: this reader hands out no positions.
    std::abort();
}

bool YangStreamReader::isExhausted() const
{
    // Any status other than Ok, whether the data ran out or is corrupt, counts as exhausted;
    // readList stops on it.
    return _stream->status() != QDataStream::Ok;
}

void writeYangToStream(const YangBase& object, QDataStream& stream)
{
    // Checked before anything reaches the caller's stream, so a refusal leaves it untouched.
    QByteArray bytes;
    {
        // A scratch stream over a local buffer; the inner scope ends it before the bytes are
        // copied.
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(stream.version());
        out.setByteOrder(stream.byteOrder());
        YangStreamWriter writer(out, true);
        writer.write("", object);
    }
    // A raw copy, because the bytes already carry QDataStream's encoding; writing the QByteArray
    // itself would add a length prefix.
    stream.writeRawData(bytes.constData(), bytes.size());
}

bool readYangFromStream(QDataStream& stream, YangBase& object)
{
    YangStreamReader reader(stream);
    try {
        // The whole object is read under an empty name, matching the write side.
        reader.readYangBase("", object);
    } catch (const YangReaderError&) {
        // resetStatus comes first because setStatus changes nothing while the status is already
        // not Ok.
        stream.resetStatus();
        stream.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    // Reads that run out of data set the status without throwing, so the status needs this
    // separate check.
    if (stream.status() != QDataStream::Ok) {
        log_error(QStringLiteral("Problem reading from the stream: %1").arg(int(stream.status())));
        stream.resetStatus();
        stream.setStatus(QDataStream::ReadCorruptData);
        return false;
    }
    // Any bytes after the object stay unread in the stream.
    return true;
}

} // namespace kiv
