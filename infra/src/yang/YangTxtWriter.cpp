/*
 * Renders an object as indented text. The base class turns each scalar into text and sends it to
 * the string write. YangTxtWriter prints one line per member, with braces around nested objects
 * and brackets around lists, four spaces per level. The level is its only state; each opening step
 * is paired with the closing step that undoes it.
 */
#include "yang/YangTxtWriter.h"

namespace kiv {

void YangBaseTxtWriter::write(const char* name, const QByteArray& value)
{
    // Bytes appear as lowercase hex; for example the bytes 0x0A, 0xFF give "0aff".
    write(name, QString::fromLatin1(value.toHex()));
}
void YangBaseTxtWriter::write(const char* name, quint64 value)
{
    write(name, QString::number(value));
}
void YangBaseTxtWriter::write(const char* name, quint32 value)
{
    write(name, QString::number(value));
}
void YangBaseTxtWriter::write(const char* name, qint32 value)
{
    write(name, QString::number(value));
}
void YangBaseTxtWriter::write(const char* name, quint16 value)
{
    write(name, QString::number(value));
}
void YangBaseTxtWriter::write(const char* name, quint8 value)
{
    write(name, QString::number(value));
}
void YangBaseTxtWriter::write(const char* name, bool value)
{
    write(name, value ? QStringLiteral("true") : QStringLiteral("false"));
}
// Union indexes are not shown; the alternative's own line stands for it.
void YangBaseTxtWriter::writeUnionIndex(const char*, int) {}
void YangBaseTxtWriter::writeEnum(const char* name, int, const QString& text)
{
    // An enum prints by its table name only; the number is dropped.
    write(name, text);
}

void YangTxtWriter::line(const QString& text)
{
    *_stream << QString(_level * 4, QLatin1Char(' ')) << text << '\n';
    // Each line reaches the device as soon as it is written.
    _stream->flush();
}

void YangTxtWriter::write(const char* name, const YangBase& object)
{
    line(QString::fromUtf8(name) + QStringLiteral(": {"));
    ++_level;
    object.accept(*this);
    // The level goes down before the closing brace, so the brace lines up with the line that
    // opened it.
    --_level;
    line(QStringLiteral("}"));
}

void YangTxtWriter::write(const char* name, const QString& value)
{
    line(QString::fromUtf8(name) + QStringLiteral(": ") + value);
}

void YangTxtWriter::writeEmptyFalse(const char* name, bool present)
{
    line(QString::fromUtf8(name) + (present ? QStringLiteral(": true") : QStringLiteral(": false")));
}

void YangTxtWriter::beginList(const char* name, int)
{
    line(QString::fromUtf8(name) + QStringLiteral(": ["));
    ++_level;
}

void YangTxtWriter::endList(const char*)
{
    --_level;
    line(QStringLiteral("]"));
}

void YangTxtWriter::writeIsSet(const char* name, bool isSet)
{
    // Only unset members get a line here; for a set member the caller writes the value next.
    if (!isSet)
        line(QString::fromUtf8(name) + QStringLiteral(": {NULL}"));
}

QTextStream& operator<<(QTextStream& stream, const YangBase& object)
{
    // A fresh writer starts at level 0, and the top object gets no name line, only lines for its
    // members.
    YangTxtWriter writer(stream);
    object.accept(writer);
    return stream;
}

} // namespace kiv
