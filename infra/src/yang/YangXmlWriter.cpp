#include "yang/YangXmlWriter.h"

namespace kiv {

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

void YangXmlWriter::endSection(const char*)
{
    _open.removeLast();
    _xml.writeEndElement();
    if (_open.isEmpty())
        _xml.writeEndDocument();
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
        _xml.writeAttribute(QStringLiteral("href"), convertCn2Uri(value));
        return;
    }
    openDocumentIfNeeded();
    _xml.writeTextElement(QString::fromUtf8(name), value);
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
