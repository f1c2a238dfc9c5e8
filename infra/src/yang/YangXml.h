#pragma once

#include "yang/YangXmlReader.h"
#include "yang/YangXmlWriter.h"

namespace kiv {

KIV_INFRA_EXPORT QByteArray writeYangToXml(const QString& namespaceUri, const char* elementName, const YangBase& object);
KIV_INFRA_EXPORT bool readYangFromXml(const QString& namespaceUri, const char* elementName, const QByteArray& data,
                                      YangBase& object);

// The object as one XML element of that name in the namespace. A link whose common name the
// installed converter refuses throws YangReaderError.
template <class T>
QByteArray yang2xml(const QString& namespaceUri, const char* elementName, const T& object)
{
    return writeYangToXml(namespaceUri, elementName, object);
}

// Fills the object from the XML bytes; false, with one error line, when the document or its
// content is refused.
template <class T>
bool xml2yang(const QString& namespaceUri, const char* elementName, const QByteArray& data, T& object)
{
    return readYangFromXml(namespaceUri, elementName, data, object);
}

} // namespace kiv
