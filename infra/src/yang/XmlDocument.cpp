/*
 * Parses XML from bytes or text into an in-memory tree of XmlElement using QXmlStreamReader with
 * namespace processing on. loadXml rejects oversized input and skips everything before the first
 * start tag. It builds the root from that tag and lets readFrom fill the tree without recursion,
 * under a depth limit. Only non-element content may then follow up to the end of the document.
 * Each failure is reported through _lastError, so the bool result and getLastError are read
 * together.
 */
#include "yang/XmlDocument.h"

#include <QXmlStreamReader>

namespace kiv {

namespace {

QString readerError(const QXmlStreamReader& reader)
{
    // Without a parser message a generic text is returned; otherwise the line and column show
    // where the parser stopped.
    if (reader.errorString().isEmpty())
        return QStringLiteral("Invalid XML document");
    return QStringLiteral("%1 (line %2, column %3)")
        .arg(reader.errorString())
        .arg(reader.lineNumber())
        .arg(reader.columnNumber());
}

bool isAllWhitespace(const QString& text)
{
    // An empty string counts as blank.
    for (QChar c : text)
        if (!c.isSpace())
            return false;
    return true;
}

} // namespace

XmlElement::XmlElement(const QString& nameSpace, const QString& name) : _nameSpace(nameSpace), _name(name) {}

XmlElement::~XmlElement() = default;

bool XmlElement::getAttribute(const QString& name, QString& value) const
{
    auto it = _attributes.constFind(name);
    if (it == _attributes.constEnd())
        return false;
    // On a miss, value is left untouched.
    value = it.value();
    return true;
}

XmlElement& XmlElement::createChildElement(const QString& nameSpace, const QString& name)
{
    _children.emplace_back(nameSpace, name);
    // The reference stays valid only until this element gains another child, because the children
    // live in a vector.
    return _children.back();
}

QMap<QString, const XmlElement*> XmlElement::getAllChildren() const
{
    QMap<QString, const XmlElement*> all;
    for (const XmlElement& child : _children)
        all.insert(child._name, &child);
    return all;
}

// Iterative so that nesting depth costs heap, not stack. An open element's place stays valid:
// only the innermost open element gains children while it is open.
bool XmlElement::readFrom(QXmlStreamReader& reader, QString& error)
{
    error.clear();
    // The reader must stand on this element's start tag; loadXml builds the root from that same
    // tag, so for the root the names agree.
    if (reader.name() != _name) {
        error = QStringLiteral("XML parse error");
        return false;
    }
    // The elements whose end tag is still awaited, with the root at the bottom.
    std::vector<XmlElement*> open;
    auto startElement = [&](XmlElement& element) {
        for (const QXmlStreamAttribute& a : reader.attributes())
            element._attributes.insert(a.name().toString(), a.value().toString());
        open.push_back(&element);
    };
    startElement(*this);
    while (!reader.atEnd()) {
        reader.readNext();
        // A parser error leaves the loop and ends in the missing-closing-tag message below, which
        // loadXml extends with the parser's position.
        if (reader.hasError())
            break;
        XmlElement& current = *open.back();
        switch (reader.tokenType()) {
        case QXmlStreamReader::EndElement:
            if (reader.name() != current._name) {
                error = QStringLiteral("Unexpected closing tag </%1> found").arg(reader.name());
                return false;
            }
            // Blanks between child elements are layout, not content.
            if (current.hasChildNodes() && isAllWhitespace(current._value))
                current._value = QLatin1String("");
            open.pop_back();
            // The root's end tag finishes the read, leaving the reader just after it.
            if (open.empty())
                return true;
            break;
        case QXmlStreamReader::StartElement:
            // open includes the root, so at most MaxDepth elements are open at once, and the start
            // tag that would open a 257th fails.
            if (int(open.size()) >= XmlDocument::MaxDepth) {
                error = QStringLiteral("XML document nested deeper than %1 elements (line %2, column %3)")
                            .arg(XmlDocument::MaxDepth)
                            .arg(reader.lineNumber())
                            .arg(reader.columnNumber());
                return false;
            }
            startElement(current.createChildElement(reader.namespaceUri().toString(), reader.name().toString()));
            break;
        case QXmlStreamReader::Characters:
            // A comment or CDATA section splits the text into runs; together they are the text.
            current._value += reader.text();
            break;
        default:
            break;
        }
    }
    // Reached at the end of input or after a parser error; open is never empty here, because the
    // root's end tag returns above.
    error = QStringLiteral("Closing tag for element <%1> not found").arg(open.back()->_name);
    return false;
}

// With empty names the root is a null element until a load builds one.
XmlDocument::XmlDocument() : _root(QString(), QString()) {}

XmlDocument::~XmlDocument() = default;

bool XmlDocument::loadXml(const QByteArray& data)
{
    _lastError.clear();
    if (data.size() > MaxDocumentSize) {
        _lastError = QStringLiteral("XML document larger than %1 bytes").arg(MaxDocumentSize);
        return false;
    }
    QXmlStreamReader reader(data);
    return loadXml(reader);
}

bool XmlDocument::loadXml(const QString& text)
{
    _lastError.clear();
    // For text the size is counted in UTF-16 code units.
    if (text.size() > MaxDocumentSize) {
        _lastError = QStringLiteral("XML document larger than %1 bytes").arg(MaxDocumentSize);
        return false;
    }
    QXmlStreamReader reader(text);
    return loadXml(reader);
}

bool XmlDocument::loadXml(QXmlStreamReader& reader)
{
    // Reset first, so a load that fails before the root's start tag leaves a null root; a failure
    // after it may leave a partly filled one.
    _root = XmlElement(QString(), QString());
    // Needed for namespaceUri to return the resolved namespace of each element.
    reader.setNamespaceProcessing(true);
    if (reader.readNext() != QXmlStreamReader::StartDocument) {
        _lastError = QStringLiteral("Invalid XML document");
        return false;
    }
    // Comments, processing instructions, a DTD and whitespace before the root are skipped; input
    // holding no element at all ends in an error.
    while (reader.readNext() != QXmlStreamReader::StartElement) {
        if (reader.atEnd() || reader.hasError()) {
            _lastError = readerError(reader);
            return false;
        }
    }
    _root = XmlElement(reader.namespaceUri().toString(), reader.name().toString());
    QString error;
    if (!_root.readFrom(reader, error)) {
        // Parser errors carry their place in the document.
        if (reader.hasError() && error.startsWith(QLatin1String("Closing tag")))
            error += QStringLiteral(" (%1)").arg(readerError(reader));
        _lastError = error.isEmpty() ? QStringLiteral("XML parse error") : error;
        return false;
    }
    // After the root only non-element content may follow, up to EndDocument.
    for (;;) {
        switch (reader.readNext()) {
        case QXmlStreamReader::EndDocument:
            return true;
        case QXmlStreamReader::StartElement:
            _lastError = QStringLiteral("Multiple root elements found in the XML document");
            return false;
        case QXmlStreamReader::Invalid:
            _lastError = readerError(reader);
            return false;
        default:
            if (reader.atEnd()) {
                _lastError = readerError(reader);
                return false;
            }
            break;
        }
    }
}

QString quoteXmlString(QString text)
{
    // & is replaced first; if it came later, the entities written for the other characters would
    // turn into &amp;lt; and the like.
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    text.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    return text;
}

} // namespace kiv
