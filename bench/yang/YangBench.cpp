// Conversion speed of a sample object tree: XML -> object -> XML and stream -> object -> stream.
#include "SampleFixture.h"
#include "YangCatalogue.h"
#include "yang/YangStream.h"
#include "yang/YangXml.h"

#include <benchmark/benchmark.h>

namespace {

QString cn2uri(const QString& cn)
{
    return QStringLiteral("/rest/") + cn;
}
QString uri2cn(const QString& uri)
{
    return uri.mid(6);
}

// The full sample with 64 list entries and 32 properties: about 5 KB of XML, 3 KB of stream.
kt::Sample sampleTree()
{
    kt::Sample s = makeFullSample();
    QList<kt::Sample::Entry> entries;
    for (int i = 0; i < 64; ++i) {
        kt::Sample::Entry e;
        e.setKey(QStringLiteral("entry-%1").arg(i));
        if (i % 2)
            e.setCount(quint32(i));
        entries.append(e);
    }
    s.setEntrys(entries);
    QList<zb::PropertiesGrouping::Properties::Property> props;
    for (int i = 0; i < 32; ++i) {
        zb::PropertiesGrouping::Properties::Property p;
        p.setKey(QStringLiteral("key-%1").arg(i));
        p.setValue(QStringLiteral("value number %1").arg(i));
        props.append(p);
    }
    zb::PropertiesGrouping::Properties properties;
    properties.setPropertys(props);
    s.getPropertiesGrouping().setProperties(properties);
    return s;
}

void XmlToObjectToXml(benchmark::State& state)
{
    kiv::registerCn2Uri(&cn2uri);
    kiv::registerUri2Cn(&uri2cn);
    const QByteArray xml = kiv::yang2xml(kt::namespaceUri, "sample", sampleTree());
    for (auto _ : state) {
        kt::Sample s;
        if (!kiv::xml2yang(kt::namespaceUri, "sample", xml, s))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(kiv::yang2xml(kt::namespaceUri, "sample", s));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * xml.size());
}
BENCHMARK(XmlToObjectToXml);

void StreamToObjectToStream(benchmark::State& state)
{
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        kiv::yang2stream(sampleTree(), out);
    }
    for (auto _ : state) {
        kt::Sample s;
        QDataStream in(bytes);
        if (!kiv::stream2yang(in, s))
            state.SkipWithError("read failed");
        QByteArray again;
        QDataStream out(&again, QIODevice::WriteOnly);
        kiv::yang2stream(s, out);
        benchmark::DoNotOptimize(again);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}
BENCHMARK(StreamToObjectToStream);

// A flow report of two RTP streams (the fill's variant 1 takes the ip-flow and rtp cases): 150
// statistics, half numbers and half reasons, about 9 KB of XML.
const YangClassEntry& reportEntry()
{
    for (int i = 0; i < yangClassCatalogueSize; ++i)
        if (qstrcmp(yangClassCatalogue[i].className, "pm::ReportsGrouping::Reports::ReportElement") == 0)
            return yangClassCatalogue[i];
    std::abort();
}

std::unique_ptr<kiv::YangBase> rtpReport(QString& ns, QByteArray& name)
{
    const YangClassEntry& e = reportEntry();
    std::unique_ptr<kiv::YangBase> object = e.make();
    YangFill fill(1, true);
    e.fill(*object, fill);
    ns = *e.namespaceUri;
    name = e.name->toUtf8();
    return object;
}

void ReportXmlToObjectToXml(benchmark::State& state)
{
    QString ns;
    QByteArray name;
    const std::unique_ptr<kiv::YangBase> report = rtpReport(ns, name);
    const QByteArray xml = kiv::yang2xml(ns, name.constData(), *report);
    for (auto _ : state) {
        const std::unique_ptr<kiv::YangBase> back = reportEntry().make();
        if (!kiv::xml2yang(ns, name.constData(), xml, *back))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(kiv::yang2xml(ns, name.constData(), *back));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * xml.size());
}
BENCHMARK(ReportXmlToObjectToXml);

void ReportStreamToObjectToStream(benchmark::State& state)
{
    QString ns;
    QByteArray name;
    const std::unique_ptr<kiv::YangBase> report = rtpReport(ns, name);
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        kiv::yang2stream(*report, out);
    }
    for (auto _ : state) {
        const std::unique_ptr<kiv::YangBase> back = reportEntry().make();
        QDataStream in(bytes);
        if (!kiv::stream2yang(in, *back))
            state.SkipWithError("read failed");
        QByteArray again;
        QDataStream out(&again, QIODevice::WriteOnly);
        kiv::yang2stream(*back, out);
        benchmark::DoNotOptimize(again);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}
BENCHMARK(ReportStreamToObjectToStream);

} // namespace

BENCHMARK_MAIN();
