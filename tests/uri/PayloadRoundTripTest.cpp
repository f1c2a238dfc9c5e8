// Every bound resource's payloads, filled with distinct values, through its handler: XML to the
// data-stream form and back unchanged, links included, with the binder in both modes.
#include "GoldenBindings.h"
#include "UriTestSupport.h"
#include "YangCatalogue.h"

#include "kiv.h"
#include "yang/CNameUriBinder.h"
#include "yang/YangXml.h"

#include <cstring>
#include <memory>

namespace {

// Linear search by exact class name; null when the class is not catalogued.
const YangClassEntry* catalogueEntry(const char* className)
{
    for (int i = 0; i < yangClassCatalogueSize; ++i)
        if (std::strcmp(yangClassCatalogue[i].className, className) == 0)
            return &yangClassCatalogue[i];
    return nullptr;
}

struct Fill {
    // Selects which of the distinct values the fill writes.
    int variant;
    bool optionals;
};
// Seven variants reach every case of every choice and every union arm; the last leaves every
// optional member out.
const Fill fills[] = {{0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}, {6, true}, {0, false}};

// One payload of one handler; answers what went wrong, empty when nothing did.
QString roundTrip(const kiv::UriHandler& handler, const YangClassEntry& entry, const char* element, bool input,
                  const Fill& how, const QString& linkForm)
{
    // A new object of the class, filled by the catalogue's setters; any setter that refuses a
    // value is listed in fill.refused.
    std::unique_ptr<kiv::YangBase> object = entry.make();
    YangFill fill(how.variant, how.optionals);
    fill.linkForm = linkForm;
    entry.fill(*object, fill);
    // A refused value fails the payload before anything is written.
    if (!fill.refused.isEmpty())
        return QStringLiteral("setters refused ") + fill.refused.join(QLatin1Char(','));

    // Log output of the conversions is kept so each failure message can include it.
    LogCapture log;
    QByteArray data;
    QByteArray xml;
    // Either writer may throw YangReaderError; it becomes the answer instead of escaping the test.
    try {
        data = streamBytes(*object);
        xml = kiv::yang2xml(handler.getNs(), element, *object);
    } catch (const kiv::YangReaderError& e) {
        return QStringLiteral("writing the object: ") + QString::fromUtf8(e.what());
    }
    const QString elementName = QString::fromUtf8(element);
    // A fresh object of the same class, handed to the conversions below.
    std::unique_ptr<kiv::YangBase> scratch = entry.make();

    // Input payload: the handler's deserialize must turn the reference XML into exactly
    // streamBytes' data, and that data must give back the same XML bytes.
    if (input) {
        QByteArray fromXml;
        if (handler.deserialize(xml, fromXml) != KIV_OK)
            return QStringLiteral("deserialize failed: ") + log.take() + QString::fromUtf8(xml);
        if (fromXml != data)
            return QStringLiteral("deserialize gave other data");
        QString back;
        if (!kiv::streamToXml(handler.getCN(), handler.getNs(), elementName, fromXml, back, *scratch))
            return QStringLiteral("data to XML failed: ") + log.take();
        if (back.toUtf8() != xml)
            return QStringLiteral("XML differs after the data-stream form: ") + back;
        return QString();
    }

    // Output payload: serialize must give the reference XML, reading it back must give the
    // original data, and serializing that must give the same text again.
    QString answer;
    if (handler.serialize(data, answer) != KIV_OK)
        return QStringLiteral("serialize failed: ") + log.take();
    if (answer.toUtf8() != xml)
        return QStringLiteral("serialize gave other XML: ") + answer;
    QByteArray fromXml;
    if (!kiv::xmlToStream(handler.getCN(), handler.getNs(), elementName, answer.toUtf8(), fromXml, *scratch))
        return QStringLiteral("XML to data failed: ") + log.take() + answer;
    if (fromXml != data)
        return QStringLiteral("data differs after XML: ") + answer;
    QString again;
    if (handler.serialize(fromXml, again) != KIV_OK || again != answer)
        return QStringLiteral("XML written again differs");
    return QString();
}

// Each golden binding's handler is made from its URI; its input and output classes, where set,
// each go through every fill.
void everyPayload(kiv::CNameUriBinder& binder, const QString& linkForm)
{
    for (const GoldenBinding& g : goldenBindings) {
        SCOPED_TRACE(g.row);
        std::unique_ptr<kiv::UriHandler> handler(binder.create(QString::fromUtf8(g.uri)));
        // A failed ASSERT here returns from everyPayload, skipping the remaining bindings.
        ASSERT_TRUE(handler);
        for (const bool input : {true, false}) {
            const char* className = input ? g.inClass : g.outClass;
            // A binding without a class on one side has no payload there.
            if (!className)
                continue;
            const YangClassEntry* entry = catalogueEntry(className);
            ASSERT_TRUE(entry) << className;
            // The class's namespace must equal the binding's.
            EXPECT_EQ(*entry->namespaceUri, QString::fromUtf8(g.ns)) << className;
            for (const Fill& how : fills) {
                const QString problem =
                    roundTrip(*handler, *entry, input ? g.inElement : g.outElement, input, how, linkForm);
                EXPECT_TRUE(problem.isEmpty()) << className << " variant " << how.variant << ": "
                                               << problem.toStdString();
            }
        }
    }
}

TEST(PayloadRoundTripTest, EveryBoundPayloadWithRelativeLinks)
{
    // false selects relative links, matching the link form given.
    kiv::CNameUriBinder binder(false);
    everyPayload(binder, QStringLiteral("monitor-service/monitors/mon-element[%1]/reports"));
}

TEST(PayloadRoundTripTest, EveryBoundPayloadWithAbsoluteLinks)
{
    kiv::CNameUriBinder binder(true);
    // The root carries a bracketed IPv6 address, a port and a percent-escaped space, and the link
    // form carries IPv6 keys, so the round trip covers absolute links built from them.
    binder.setRootUri(QStringLiteral("http://[2001:db8::1]:8080/kiv%20rest"));
    everyPayload(binder, QStringLiteral("session/flows/flow-element[\"2001:db8::%1\",5004,\"fe80::1%eth0\",6,\"udp\"]"));
}

} // namespace
