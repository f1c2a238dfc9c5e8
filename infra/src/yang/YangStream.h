#pragma once

#include "yang/YangBase.h"

#include <QDataStream>

namespace kiv {

// The data-stream form: members in order, no names, big-endian as QDataStream writes them.
class KIV_INFRA_EXPORT YangStreamWriter : public YangWriter {
public:
    // With refuseUnreadable the writer throws YangWriterError for content that would not read back.
    explicit YangStreamWriter(QDataStream& stream, bool refuseUnreadable = false) : _stream(&stream)
    {
        setRefusesUnreadable(refuseUnreadable);
    }

    void write(const char* name, const YangBase& object) override;
    void write(const char* name, const QByteArray& value) override;
    void write(const char* name, const QString& value) override;
    void write(const char* name, quint64 value) override;
    void write(const char* name, quint32 value) override;
    void write(const char* name, qint32 value) override;
    void write(const char* name, quint16 value) override;
    void write(const char* name, quint8 value) override;
    void write(const char* name, bool value) override;
    void writeUnionIndex(const char* name, int index) override;
    void writeEnum(const char* name, int value, const QString& text) override;
    void writeEmptyFalse(const char* name, bool present) override;
    void beginList(const char* name, int count) override;
    void endList(const char* name) override;
    void writeIsSet(const char* name, bool isSet) override;

private:
    QDataStream* _stream;
};

// Reader of the data-stream form; it has no positions, so every reading error is final.
class KIV_INFRA_EXPORT YangStreamReader : public YangReader {
public:
    explicit YangStreamReader(QDataStream& stream) : _stream(&stream) {}

    bool readNullableIsSet(const char* name) override;
    int readUnionIndex(const char* name) override;
    bool readBool(const char* name) override;
    quint8 readUInt8(const char* name) override;
    quint16 readUInt16(const char* name) override;
    qint32 readInt(const char* name) override;
    quint32 readUInt32(const char* name) override;
    quint64 readUInt64(const char* name) override;
    QString readString(const char* name) override;
    QByteArray readBytes(const char* name) override;
    void readYangBase(const char* name, YangBase& object) override;
    bool readEnum(const char* name, int& value, QString& text) override;
    bool readEmptyFalse(const char* name) override;
    int beginList(const char* name) override;
    void endList(const char* name) override;
    YangReaderPos* getPosition() const override;
    void setPosition(const YangReaderPos& position) override;
    bool isExhausted() const override;

private:
    QDataStream* _stream;
};

KIV_INFRA_EXPORT void writeYangToStream(const YangBase& object, QDataStream& stream);
KIV_INFRA_EXPORT bool readYangFromStream(QDataStream& stream, YangBase& object);

// Writes the object in the data-stream form; throws YangWriterError, writing nothing, for an
// object whose data-stream form would not read back.
template <class T>
void yang2stream(const T& object, QDataStream& stream)
{
    writeYangToStream(object, stream);
}

// Reads the object; false (stream status set to corrupt data) when the content is refused or
// the data runs out. Bytes left after the object are accepted.
template <class T>
bool stream2yang(QDataStream& stream, T& object)
{
    return readYangFromStream(stream, object);
}

} // namespace kiv
