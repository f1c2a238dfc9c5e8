#pragma once

#include "yang/YangBase.h"

#include <QTextStream>

namespace kiv {

// Turns every scalar into text and hands it to the string write of the derived writer.
class KIV_INFRA_EXPORT YangBaseTxtWriter : public YangWriter {
public:
    using YangWriter::write;
    void write(const char* name, const QByteArray& value) override;
    void write(const char* name, quint64 value) override;
    void write(const char* name, quint32 value) override;
    void write(const char* name, qint32 value) override;
    void write(const char* name, quint16 value) override;
    void write(const char* name, quint8 value) override;
    void write(const char* name, bool value) override;
    void writeUnionIndex(const char* name, int index) override;
    void writeEnum(const char* name, int value, const QString& text) override;
};

// The indented text form used in log lines.
class KIV_INFRA_EXPORT YangTxtWriter : public YangBaseTxtWriter {
public:
    explicit YangTxtWriter(QTextStream& stream) : _stream(&stream) {}

    using YangBaseTxtWriter::write;
    void write(const char* name, const YangBase& object) override;
    void write(const char* name, const QString& value) override;
    void writeEmptyFalse(const char* name, bool present) override;
    void beginList(const char* name, int count) override;
    void endList(const char* name) override;
    void writeIsSet(const char* name, bool isSet) override;

private:
    void line(const QString& text);

    QTextStream* _stream;
    int _level = 0;
};

// Writes the object's members in the text form, from indentation level 0.
KIV_INFRA_EXPORT QTextStream& operator<<(QTextStream& stream, const YangBase& object);

} // namespace kiv
