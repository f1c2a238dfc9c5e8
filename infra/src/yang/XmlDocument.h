#pragma once

#include "runtime/KivInfraExport.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <vector>

class QXmlStreamReader;

namespace kiv {

// One element of an in-memory XML tree; children are held by value and owned by their parent.
class KIV_INFRA_EXPORT XmlElement {
public:
    XmlElement(const QString& nameSpace, const QString& name);
    virtual ~XmlElement();
    XmlElement(const XmlElement&) = default;
    XmlElement& operator=(const XmlElement&) = default;
    XmlElement(XmlElement&&) noexcept = default;
    XmlElement& operator=(XmlElement&&) noexcept = default;

    const QString& name() const { return _name; }
    const QString& nameSpace() const { return _nameSpace; }
    const QString& getValue() const { return _value; }
    const QMap<QString, QString>& getAttributes() const { return _attributes; }

    void setValue(const QString& value) { _value = value; }
    void setAttribute(const QString& name, const QString& value) { _attributes.insert(name, value); }
    bool getAttribute(const QString& name, QString& value) const;

    XmlElement& createChildElement(const QString& nameSpace, const QString& name);
    unsigned childNodesCount() const { return unsigned(_children.size()); }
    bool hasChildNodes() const { return !_children.empty(); }
    const XmlElement& getChild(unsigned index) const { return _children[index]; }
    XmlElement& getChild(unsigned index) { return _children[index]; }
    // By name; where several children share a name the last one wins.
    QMap<QString, const XmlElement*> getAllChildren() const;

    bool isNullElement() const { return _name.isEmpty(); }

protected:
    friend class XmlDocument;
    XmlElement() = default;
    // Fills the element from a reader standing on its start tag.
    bool readFrom(QXmlStreamReader& reader, QString& error);

private:
    QString _nameSpace;
    QString _name;
    QString _value = QLatin1String("");
    std::vector<XmlElement> _children;
    QMap<QString, QString> _attributes;
};

class KIV_INFRA_EXPORT XmlDocument {
public:
    // Documents come from outside: bounded in size and in nesting so that a hostile one can
    // neither exhaust memory nor the stack.
    static constexpr int MaxDocumentSize = 16 * 1024 * 1024;
    static constexpr int MaxDepth = 256;

    XmlDocument();
    virtual ~XmlDocument();
    XmlDocument(const XmlDocument&) = default;
    XmlDocument& operator=(const XmlDocument&) = default;

    bool loadXml(const QByteArray& data);
    bool loadXml(const QString& text);

    const XmlElement& rootElement() const { return _root; }
    XmlElement& rootElement() { return _root; }
    const QString& getLastError() const { return _lastError; }

protected:
    bool loadXml(QXmlStreamReader& reader);

private:
    XmlElement _root;
    QString _lastError;
};

// Escapes &, <, > and " for use in XML text; an existing entity is escaped again.
KIV_INFRA_EXPORT QString quoteXmlString(QString text);

} // namespace kiv
