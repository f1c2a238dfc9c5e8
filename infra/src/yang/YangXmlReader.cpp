#include "YangXmlReader.h"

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
} // namespace

bool YangXmlReaderPos::equals(const YangReaderPos& other) const
{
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
    if (_index < int(element.childNodesCount()))
        fail(QStringLiteral("Unread XML elements at the end of ") + element.name() + QStringLiteral(" starting with: ") +
             element.getChild(unsigned(_index)).name());
    _current = savedElement;
    _index = savedIndex + 1;
}

QString YangXmlReader::readText(const char* name)
{
    const XmlElement& e = checkCurElement(name);
    if (e.hasChildNodes())
        throwYangReaderInvalidContent(name);
    ++_index;
    return e.getValue();
}

QString YangXmlReader::readString(const char* name)
{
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
    if (text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("false"))
        return false;
    fail(QStringLiteral("Cannot parse boolean '") + text + QStringLiteral("' in element ") + QString::fromUtf8(name));
}

quint8 YangXmlReader::readUInt8(const char* name)
{
    const QString text = readText(name);
    bool ok = false;
    const quint16 v = text.toUShort(&ok, 10);
    if (!ok || v > 255)
        failNumber(text, name);
    return quint8(v);
}

quint16 YangXmlReader::readUInt16(const char* name)
{
    const QString text = readText(name);
    bool ok = false;
    const quint16 v = text.toUShort(&ok, 10);
    if (!ok)
        failNumber(text, name);
    return v;
}

qint32 YangXmlReader::readInt(const char* name)
{
    const QString text = readText(name);
    bool ok = false;
    const qint32 v = text.toInt(&ok, 10);
    if (!ok)
        failNumber(text, name);
    return v;
}

quint32 YangXmlReader::readUInt32(const char* name)
{
    const QString text = readText(name);
    bool ok = false;
    const quint32 v = text.toUInt(&ok, 10);
    if (!ok)
        failNumber(text, name);
    return v;
}

quint64 YangXmlReader::readUInt64(const char* name)
{
    const QString text = readText(name);
    bool ok = false;
    const quint64 v = text.toULongLong(&ok, 10);
    if (!ok)
        failNumber(text, name);
    return v;
}

QByteArray YangXmlReader::readBytes(const char* name)
{
    return QByteArray::fromHex(readText(name).toLatin1());
}

bool YangXmlReader::readEnum(const char* name, int&, QString& text)
{
    text = readText(name);
    return false;
}

bool YangXmlReader::readEmptyFalse(const char* name)
{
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
    return 2147483647;
}

void YangXmlReader::endList(const char*) {}

YangReader::YangReaderPos* YangXmlReader::getPosition() const
{
    return new YangXmlReaderPos(_current, _index);
}

void YangXmlReader::setPosition(const YangReaderPos& position)
{
    const auto& p = static_cast<const YangXmlReaderPos&>(position);
    _current = p.element;
    _index = p.index;
}

} // namespace kiv
