/*
 * Offers one-call conversions between an object and the XML bytes of one element in a module
 * namespace, built on the XML writer and reader. Reading parses the bytes first and then walks
 * from the root element. Either failure is logged once and returned as false.
 */
#include "yang/YangXml.h"

#include "log/Logger.h"

namespace kiv {

QByteArray writeYangToXml(const QString& namespaceUri, const char* elementName, const YangBase& object)
{
    YangXmlWriter writer(namespaceUri);
    writer.write(elementName, object);
    return writer.getOutput();
}

bool readYangFromXml(const QString& namespaceUri, const char* elementName, const QByteArray& data, YangBase& object)
{
    XmlDocument document;
    if (!document.loadXml(data)) {
        log_error(QStringLiteral("Cannot parse XML: ") + document.getLastError());
        return false;
    }
    YangXmlReader reader(namespaceUri, &document.rootElement());
    try {
        reader.readYangBase(elementName, object);
    } catch (const YangReaderError& error) {
        log_error(QString::fromUtf8(error.what()));
        return false;
    }
    return true;
}

} // namespace kiv
