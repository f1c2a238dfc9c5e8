/*
 * Declares a reader that fills an object from an XML element tree by walking a cursor made of the
 * current element and the index of its next child. Leaf reads check and consume the child at the
 * cursor, and nested objects descend into their own element. Probes such as isAbsent and
 * canReadLeaf look ahead without moving, and saved and restored positions let callers try an
 * alternative and roll back.
 */
#pragma once

#include "yang/XmlDocument.h"
#include "yang/YangBase.h"

namespace kiv {

class KIV_INFRA_EXPORT YangXmlReaderPos : public YangReader::YangReaderPos {
public:
    // A saved cursor made of the element being read and the index of its next child.
    YangXmlReaderPos(const XmlElement* element, int index) : element(element), index(index) {}
    bool equals(const YangReaderPos& other) const override;

    const XmlElement* element;
    int index;
};

// Reads one object from an element tree that the caller owns. Members must appear in the
// class's serialisation order; optional members, unions and lists are tried and rolled back.
class KIV_INFRA_EXPORT YangXmlReader : public YangReader {
public:
    YangXmlReader(const QString& namespaceUri, const XmlElement* root);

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
    bool isAbsent(const char* name) const override;
    bool canReadLeaf(const char* name, LeafKind kind, const YangEnumTable* table) const override;

    const XmlElement& getCurChild(const char* name) const;
    const XmlElement& checkCurElement(const char* name) const;

private:
    QString readText(const char* name);
    template <class T, bool (*parse)(const QString&, T&)>
    T readNumber(const char* name);

    QString _namespaceUri;
    const XmlElement* _current;
    // Index of the next unread child of _current.
    int _index = 0;
    // Nesting depth of object reads; at zero the root itself is the element to match, not one of
    // its children.
    int _depth = 0;
};

} // namespace kiv
