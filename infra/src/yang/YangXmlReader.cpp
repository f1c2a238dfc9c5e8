/*
 * Fills an object from a parsed XML tree by keeping a cursor: the element being read and the index
 * of its next child. Each leaf read checks that the child at the cursor has the expected name and
 * the reader's namespace, converts its text and moves the index past it. An object read descends
 * into its element, requires every child there to be read, then resumes the parent one child
 * further. canReadLeaf and isAbsent probe the next child without moving, and saved positions let
 * callers rewind.
 */
#include "yang/YangXmlReader.h"

#include "yang/YangValues.h"

namespace kiv {

namespace {
[[noreturn]] void fail(const QString& message)
{
    throw YangReaderError(message);
}

[[noreturn]] void failNumber(const QString& text, const char* name)
{
    fail(QStringLiteral("Cannot parse number '") + text + QStringLiteral("' in element ") + QString::fromUtf8(name));
}

// The text conversions of the leaf reads, shared with canReadLeaf so that a trial skipped
// without reading is exactly one that reading would refuse.
bool parseUInt8(const QString& text, quint8& v)
{
    bool ok = false;
    // Parses through 16 bits and then narrows: "300" parses but fails the range check, and "70000"
    // already fails toUShort. v is written either way, so only the result tells.
    const quint16 wide = text.toUShort(&ok, 10);
    v = quint8(wide);
    return ok && wide <= 255;
}
bool parseUInt16(const QString& text, quint16& v)
{
    bool ok = false;
    v = text.toUShort(&ok, 10);
    return ok;
}
bool parseInt(const QString& text, qint32& v)
{
    bool ok = false;
    v = text.toInt(&ok, 10);
    return ok;
}
bool parseUInt32(const QString& text, quint32& v)
{
    bool ok = false;
    v = text.toUInt(&ok, 10);
    return ok;
}
bool parseUInt64(const QString& text, quint64& v)
{
    bool ok = false;
    v = text.toULongLong(&ok, 10);
    return ok;
}
// Only the exact words "true" and "false" pass; "1", "TRUE" and " true" are refused, and v is
// false after a refusal.
bool parseBool(const QString& text, bool& v)
{
    v = text == QLatin1String("true");
    return v || text == QLatin1String("false");
}
} // namespace

bool YangXmlReaderPos::equals(const YangReaderPos& other) const
{
    // A position of another reader type never equals this one; equality needs the same element,
    // compared by address, and the same child index.
    auto* o = dynamic_cast<const YangXmlReaderPos*>(&other);
    return o && o->element == element && o->index == index;
}

YangXmlReader::YangXmlReader(const QString& namespaceUri, const XmlElement* root)
    : _namespaceUri(namespaceUri), _current(root)
{
}

const XmlElement& YangXmlReader::getCurChild(const char* name) const
{
    if (_depth == 0)
        return *_current;
    if (_index >= int(_current->childNodesCount()))
        fail(QStringLiteral("Missing XML element ") + QString::fromUtf8(name));
    return _current->getChild(unsigned(_index));
}

const XmlElement& YangXmlReader::checkCurElement(const char* name) const
{
    const XmlElement& e = getCurChild(name);
    // Node names are ASCII: compare without building a string on the way.
    if (e.name() != QLatin1String(name))
        fail(QStringLiteral("Wrong element name: '") + e.name() + QStringLiteral("' != '") + QString::fromUtf8(name) +
             QStringLiteral("'"));
    if (e.nameSpace() != _namespaceUri)
        fail(QStringLiteral("Invalid XML namespace for element ") + QString::fromUtf8(name) +
             QStringLiteral(", expecting: ") + _namespaceUri + QStringLiteral(" got: ") + e.nameSpace());
    return e;
}

void YangXmlReader::readYangBase(const char* name, YangBase& object)
{
    // A nested object that is not of type Other has no element of its own: its members are read
    // straight from the parent's children at the current index, and only the depth changes.
    if (object.getType() != YangBase::Other && _depth > 0) {
        ++_depth;
        object.accept(*this);
        --_depth;
        return;
    }
    const XmlElement& element = checkCurElement(name);
    const XmlElement* savedElement = _current;
    const int savedIndex = _index;
    _current = &element;
    _index = 0;
    ++_depth;
    object.accept(*this);
    --_depth;
    // Children left over mean the document holds more than the object reads; an element with three
    // children whose object reads two fails, naming the third.
    if (_index < int(element.childNodesCount()))
        fail(QStringLiteral("Unread XML elements at the end of ") + element.name() + QStringLiteral(" starting with: ") +
             element.getChild(unsigned(_index)).name());
    _current = savedElement;
    // Counts the element just read as consumed in its parent; at depth 0 this leaves the root's
    // index at 1.
    _index = savedIndex + 1;
}

QString YangXmlReader::readText(const char* name)
{
    const XmlElement& e = checkCurElement(name);
    if (e.hasChildNodes())
        throwYangReaderInvalidContent(name);
    // The index moves only after the checks pass, so a refused leaf leaves the cursor where it
    // was.
    ++_index;
    return e.getValue();
}

QString YangXmlReader::readString(const char* name)
{
    // The name "uri" is not a child element: the value is the href attribute of the element being
    // read, passed through convertUri2Cn, and no child is consumed.
    if (qstrcmp(name, "uri") == 0) {
        QString href;
        if (!_current->getAttribute(QStringLiteral("href"), href))
            fail(QStringLiteral("Element ") + _current->name() + QStringLiteral(" is missing the href attribute"));
        return convertUri2Cn(href);
    }
    return readText(name);
}

bool YangXmlReader::readBool(const char* name)
{
    const QString text = readText(name);
    bool v = false;
    if (!parseBool(text, v))
        fail(QStringLiteral("Cannot parse boolean '") + text + QStringLiteral("' in element ") +
             QString::fromUtf8(name));
    return v;
}

template <class T, bool (*parse)(const QString&, T&)>
T YangXmlReader::readNumber(const char* name)
{
    const QString text = readText(name);
    T v{};
    if (!parse(text, v))
        failNumber(text, name);
    return v;
}

quint8 YangXmlReader::readUInt8(const char* name)
{
    return readNumber<quint8, parseUInt8>(name);
}

quint16 YangXmlReader::readUInt16(const char* name)
{
    return readNumber<quint16, parseUInt16>(name);
}

qint32 YangXmlReader::readInt(const char* name)
{
    return readNumber<qint32, parseInt>(name);
}

quint32 YangXmlReader::readUInt32(const char* name)
{
    return readNumber<quint32, parseUInt32>(name);
}

quint64 YangXmlReader::readUInt64(const char* name)
{
    return readNumber<quint64, parseUInt64>(name);
}

bool YangXmlReader::canReadLeaf(const char* name, LeafKind kind, const YangEnumTable* table) const
{
    // The root and the uri attribute are not children at the cursor, so the probe cannot judge
    // them and answers true.
    if (_depth == 0 || qstrcmp(name, "uri") == 0)
        return true;
    if (isAbsent(name))
        return false;
    const XmlElement& e = _current->getChild(unsigned(_index));
    if (e.nameSpace() != _namespaceUri || e.hasChildNodes())
        return false;
    const QString& text = e.getValue();
    union {
        bool b;
        quint8 u8;
        quint16 u16;
        qint32 i32;
        quint32 u32;
        quint64 u64;
        int e;
    } v;
    switch (kind) {
    case LeafKind::Bool:
        return parseBool(text, v.b);
    case LeafKind::UInt8:
        return parseUInt8(text, v.u8);
    case LeafKind::UInt16:
        return parseUInt16(text, v.u16);
    case LeafKind::Int32:
        return parseInt(text, v.i32);
    case LeafKind::UInt32:
        return parseUInt32(text, v.u32);
    case LeafKind::UInt64:
        return parseUInt64(text, v.u64);
    case LeafKind::Enum:
        // Without a table any text passes; with one, the text must be a name the table can
        // convert.
        return !table || table->fromString(text, v.e);
    case LeafKind::String:
    case LeafKind::Bytes:
        break;
    }
    return true;
}

QByteArray YangXmlReader::readBytes(const char* name)
{
    // Hex digits to bytes after narrowing to Latin-1: "0aff" gives the two bytes 0x0A and 0xFF.
    return QByteArray::fromHex(readText(name).toLatin1());
}

bool YangXmlReader::readEnum(const char* name, int&, QString& text)
{
    // Hands back the raw text and returns false; the int parameter is never written.
    text = readText(name);
    return false;
}

bool YangXmlReader::readEmptyFalse(const char* name)
{
    // Presence is decided by the next child's name alone; its namespace and content are not
    // checked, and a matching child is consumed.
    if (_index < int(_current->childNodesCount()) &&
        _current->getChild(unsigned(_index)).name() == QLatin1String(name)) {
        ++_index;
        return true;
    }
    return false;
}

bool YangXmlReader::readNullableIsSet(const char*)
{
    return true;
}

int YangXmlReader::readUnionIndex(const char*)
{
    return -1;
}

int YangXmlReader::beginList(const char*)
{
    // XML stores no entry count, so the largest int value is returned in place of one.
    return 2147483647;
}

void YangXmlReader::endList(const char*) {}

bool YangXmlReader::isAbsent(const char* name) const
{
    if (_depth == 0)
        return false;
    // Absent means no child is left or the next child has another name; the namespace is not
    // looked at here.
    return _index >= int(_current->childNodesCount()) ||
           _current->getChild(unsigned(_index)).name() != QLatin1String(name);
}

YangReader::YangReaderPos* YangXmlReader::getPosition() const
{
    // Allocated with new and not kept by the reader; the depth is not part of the saved position.
    return new YangXmlReaderPos(_current, _index);
}

void YangXmlReader::setPosition(const YangReaderPos& position)
{
    const auto& p = static_cast<const YangXmlReaderPos&>(position);
    _current = p.element;
    _index = p.index;
}

} // namespace kiv
