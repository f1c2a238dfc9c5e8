// Path-trace responses from any host on the path: the block loop of an initiator, for the
// profile the first byte names, ends on every input without reading past it, and the report
// text it writes is always well-formed XML.
#include "FuzzSupport.h"

#include "pathtrace/ResponseBlocks.h"

#include <QXmlStreamReader>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivfuzz::quietLogs();
    kivfuzz::Input input(data, size);
    const int profile = input.u8() % 6;
    kiv::NFv9::TemplateRecord templateRecord(300);
    if (profile <= 1)
        kiv::buildVmTemplate(profile, templateRecord);
    const QByteArray blocks = input.rest();
    kiv::ByteReader reader(blocks);
    QString report;
    QVariantList values;
    int guard = 0;
    while (reader.remaining() > 0) {
        const int before = reader.position();
        uint8_t type = 0;
        if (!kiv::decodeResponseBlock(profile, templateRecord, reader, type, report, values))
            break;
        kivfuzz::check(reader.position() > before, "a block that reads nothing");
        kivfuzz::check(++guard <= blocks.size(), "more blocks than bytes");
    }
    QXmlStreamReader xml(QStringLiteral("<report>") + report + QStringLiteral("</report>"));
    while (!xml.atEnd())
        xml.readNext();
    kivfuzz::check(!xml.hasError(), "report not well-formed", report.toUtf8());
    return 0;
}
