#include "yang/YangXmlWriter.h"

namespace kiv {

namespace {

// XML 1.0 carries tab, line feed, carriage return and every character from U+0020 on except
// U+FFFE, U+FFFF and the surrogates that do not form a pair; anything else would be written
// broken or dropped, so it is refused.
void checkXmlText(const char* name, const QString& value)
{
    const int n = value.size();
    for (int i = 0; i < n; ++i) {
        const ushort c = value[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < n && value[i + 1].isLowSurrogate()) {
            ++i;
            continue;
        }
        const bool ok = (c >= 0x20 && !QChar::isSurrogate(c) && c < 0xFFFE) || c == '\t' || c == '\n' || c == '\r';
        if (!ok)
            throw YangWriterError(QStringLiteral("Cannot write ") + QString::fromUtf8(name) +
                                  QStringLiteral(": character U+") +
                                  QString::number(c, 16).toUpper().rightJustified(4, QLatin1Char('0')) +
                                  QStringLiteral(" has no XML form"));
    }
}

} // namespace

YangXmlWriter::YangXmlWriter(const QString& namespaceUri) : _namespaceUri(namespaceUri), _xml(&_output)
{
    setRefusesUnreadable(true);
    _xml.setCodec("UTF-8");
    _xml.setAutoFormatting(false);
}

void YangXmlWriter::openDocumentIfNeeded()
{
    if (!_open.isEmpty())
        return;
    _xml.writeStartDocument();
    _xml.writeDefaultNamespace(_namespaceUri);
}

void YangXmlWriter::beginSection(const char* name)
{
    openDocumentIfNeeded();
    _xml.writeStartElement(QString::fromUtf8(name));
    ++_elements;
    _open.append(QString::fromUtf8(name));
}

void YangXmlWriter::endSection(const char* name)
{
    _open.removeLast();
    _xml.writeEndElement();
    if (_open.isEmpty())
        _xml.writeEndDocument();
    checkWriter(name);
}

// The stream writer drops what it cannot encode and only notes it: a document with a hole
// must never leave here.
void YangXmlWriter::checkWriter(const char* name) const
{
    if (_xml.hasError())
        throw YangWriterError(QStringLiteral("Cannot write ") + QString::fromUtf8(name) +
                              QStringLiteral(": the XML writer failed"));
}

void YangXmlWriter::write(const char* name, const YangBase& object)
{
    // Groupings, choices and cases have no element of their own.
    if (object.getType() != YangBase::Other && !_open.isEmpty()) {
        const qint64 before = _elements;
        object.accept(*this);
        // The reader finds a case only by the elements it holds.
        if (object.getType() == YangBase::Case && _elements == before)
            throw YangWriterError(QStringLiteral("Cannot write case ") + QString::fromUtf8(name) +
                                  QStringLiteral(": it has no element in XML"));
        return;
    }
    beginSection(name);
    object.accept(*this);
    endSection(name);
}

void YangXmlWriter::write(const char* name, const QString& value)
{
    if (qstrcmp(name, "uri") == 0) {
        const QString href = convertCn2Uri(value);
        checkXmlText(name, href);
        _xml.writeAttribute(QStringLiteral("href"), href);
        checkWriter(name);
        return;
    }
    checkXmlText(name, value);
    openDocumentIfNeeded();
    _xml.writeStartElement(QString::fromUtf8(name));
    // A carriage return written raw reads back as a line feed; as a reference it stays itself.
    int start = 0;
    for (int i = value.indexOf(QLatin1Char('\r')); i >= 0; i = value.indexOf(QLatin1Char('\r'), start)) {
        _xml.writeCharacters(value.mid(start, i - start));
        _xml.writeEntityReference(QStringLiteral("#13"));
        start = i + 1;
    }
    _xml.writeCharacters(value.mid(start));
    _xml.writeEndElement();
    checkWriter(name);
    ++_elements;
}

void YangXmlWriter::writeEmptyFalse(const char* name, bool present)
{
    if (present) {
        _xml.writeEmptyElement(QString::fromUtf8(name));
        ++_elements;
    }
}

void YangXmlWriter::writeEnum(const char* name, int value, const QString& text)
{
    if (text.isEmpty())
        throw YangWriterError(QStringLiteral("Cannot write ") + QString::fromUtf8(name) +
                              QStringLiteral(": enum value %1 has no name").arg(value));
    YangBaseTxtWriter::writeEnum(name, value, text);
}

void YangXmlWriter::beginList(const char* name, int)
{
    _open.append(QString::fromUtf8(name));
}

void YangXmlWriter::endList(const char*)
{
    _open.removeLast();
}

void YangXmlWriter::writeIsSet(const char*, bool) {}

} // namespace kiv
