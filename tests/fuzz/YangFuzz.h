#pragma once

// What the two YANG form targets share: the class an input chooses, link conversion, and the
// round trip through the XML form.
#include "FuzzSupport.h"
#include "YangCatalogue.h"
#include "yang/YangStream.h"
#include "yang/YangTxtWriter.h"
#include "yang/YangXml.h"

#include <memory>

namespace kivfuzz {

// Common names travel as hrefs under a root of their own; any other href maps to nothing.
inline QString restCn2Uri(const QString& cn)
{
    return QStringLiteral("/rest/") + cn;
}
inline QString restUri2Cn(const QString& uri)
{
    if (!uri.startsWith(QLatin1String("/rest/")))
        throw kiv::YangReaderError(QStringLiteral("No resource for ") + uri);
    return uri.mid(6);
}

// The generated class the input's first two bytes choose.
inline const YangClassEntry& chooseClass(Input& input)
{
    static const bool converters = [] {
        kiv::registerUri2Cn(&restUri2Cn);
        kiv::registerCn2Uri(&restCn2Uri);
        return true;
    }();
    (void)converters;
    return yangClassCatalogue[input.u16() % unsigned(yangClassCatalogueSize)];
}

// The object in the log form, which shows every value as text.
inline QString logForm(const kiv::YangBase& object)
{
    QString text;
    QTextStream out(&text);
    out << object;
    out.flush();
    return text;
}

// An object the XML writer takes reads back from its document, and that document is written
// again byte for byte; one it refuses is refused with the writer's error. An object read from
// XML must be written and read back equal; one from the data-stream form may hold null texts,
// which XML writes as empty ones, so there the values must read back as the same texts.
inline void checkXmlRoundTrip(const YangClassEntry& entry, const kiv::YangBase& object, bool fromXml)
{
    const QByteArray name = entry.name->toUtf8();
    QByteArray xml;
    try {
        xml = kiv::yang2xml(*entry.namespaceUri, name.constData(), object);
    } catch (const kiv::YangWriterError& e) {
        check(!fromXml, entry.className, QByteArray("an object read from XML is refused by the writer: ") + e.what());
        return;
    }
    std::unique_ptr<kiv::YangBase> back = entry.make();
    check(kiv::xml2yang(*entry.namespaceUri, name.constData(), xml, *back), entry.className,
          "the writer's document is refused: " + xml);
    const bool same = fromXml ? *back == object : logForm(*back) == logForm(object);
    check(same, entry.className,
          "the document reads back changed: " + xml + "\n" + (logForm(object) + logForm(*back)).toUtf8());
    check(kiv::yang2xml(*entry.namespaceUri, name.constData(), *back) == xml, entry.className,
          "written again, the document differs: " + xml);
}

} // namespace kivfuzz
