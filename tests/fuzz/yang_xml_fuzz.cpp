// The YANG XML reader over every generated class: read, write, read again, compare.
// Input: two bytes choosing the class, then the document.
#include "YangFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    kivfuzz::Input input(data, size);
    const YangClassEntry& entry = kivfuzz::chooseClass(input);
    const QByteArray name = entry.name->toUtf8();
    std::unique_ptr<kiv::YangBase> object = entry.make();
    if (!kiv::xml2yang(*entry.namespaceUri, name.constData(), input.rest(), *object))
        return 0;
    kivfuzz::checkXmlRoundTrip(entry, *object, true);
    return 0;
}
