// Every generated class, filled with distinct values, through the data-stream and XML forms.
#include "TestSupport.h"
#include "YangCatalogue.h"
#include "yang/YangXml.h"

#include <QTextStream>

namespace {

QString cn2uri(const QString& cn)
{
    return QStringLiteral("/rest/") + cn;
}
QString uri2cn(const QString& uri)
{
    if (!uri.startsWith(QLatin1String("/rest/")))
        throw kiv::YangReaderError(QStringLiteral("No resource for ") + uri);
    return uri.mid(6);
}

// The largest choice has seven cases: seven variants select every case of every choice and put
// every union in each of its arms; one more leaves every optional member out.
struct Fill {
    int variant;
    bool optionals;
};
const Fill fills[] = {{0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}, {6, true}, {0, false}};

// Runs one class through both forms; answers what went wrong, empty when nothing did.
QString roundTrip(const YangClassEntry& entry, const Fill& how)
{
    std::unique_ptr<kiv::YangBase> object = entry.make();
    YangFill fill(how.variant, how.optionals);
    entry.fill(*object, fill);
    if (!fill.refused.isEmpty())
        return QStringLiteral("setters refused ") + fill.refused.join(QLatin1Char(','));

    QByteArray bytes;
    try {
        bytes = streamBytes(*object);
    } catch (const kiv::YangReaderError& e) {
        return QStringLiteral("stream write: ") + QString::fromUtf8(e.what());
    }
    std::unique_ptr<kiv::YangBase> fromStream = entry.make();
    QDataStream in(bytes);
    LogCapture log;
    if (!kiv::stream2yang(in, *fromStream) || !in.atEnd())
        return QStringLiteral("stream read failed ") + log.take();
    if (*fromStream != *object)
        return QStringLiteral("stream read differs");

    const QByteArray name = entry.name->toUtf8();
    QByteArray xml;
    try {
        xml = kiv::yang2xml(*entry.namespaceUri, name.constData(), *object);
    } catch (const kiv::YangReaderError& e) {
        return QStringLiteral("XML write: ") + QString::fromUtf8(e.what());
    }
    std::unique_ptr<kiv::YangBase> fromXml = entry.make();
    if (!kiv::xml2yang(*entry.namespaceUri, name.constData(), xml, *fromXml))
        return QStringLiteral("XML read failed ") + log.take() + QString::fromUtf8(xml);
    if (*fromXml != *object)
        return QStringLiteral("XML read differs: ") + QString::fromUtf8(xml);
    if (kiv::yang2xml(*entry.namespaceUri, name.constData(), *fromXml) != xml)
        return QStringLiteral("XML written again differs");

    // The log form takes anything the other forms take.
    QString text;
    QTextStream ts(&text);
    ts << *object;
    if (text.isEmpty() && !bytes.isEmpty() && entry.kind == kiv::YangBase::Other && bytes.size() > 4)
        return QStringLiteral("log text empty");
    return QString();
}

TEST(CatalogueRoundTripTest, EveryClassThroughStreamAndXml)
{
    const kiv::YangUriConverter oldUri2Cn = kiv::registerUri2Cn(&uri2cn);
    const kiv::YangUriConverter oldCn2Uri = kiv::registerCn2Uri(&cn2uri);
    ASSERT_GT(yangClassCatalogueSize, 0);
    for (int i = 0; i < yangClassCatalogueSize; ++i) {
        const YangClassEntry& entry = yangClassCatalogue[i];
        for (const Fill& how : fills) {
            const QString problem = roundTrip(entry, how);
            EXPECT_TRUE(problem.isEmpty()) << entry.className << " variant " << how.variant
                                           << (how.optionals ? "" : " without optionals") << ": "
                                           << problem.toStdString();
        }
    }
    kiv::registerUri2Cn(oldUri2Cn);
    kiv::registerCn2Uri(oldCn2Uri);
}

} // namespace
