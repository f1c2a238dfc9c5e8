// The YANG data-stream reader over every generated class: read, write, read again, compare;
// then the object through the XML form, which carries its texts unchanged or refuses it.
// Input: two bytes choosing the class, then the stream.
#include "YangFuzz.h"

namespace {

QByteArray streamOf(const YangClassEntry& entry, const kiv::YangBase& object)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    try {
        kiv::yang2stream(object, out);
    } catch (const kiv::YangWriterError& e) {
        kivfuzz::fail(entry.className, QByteArray("an object read from the stream is refused by its writer: ") + e.what());
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    kivfuzz::Input input(data, size);
    const YangClassEntry& entry = kivfuzz::chooseClass(input);
    std::unique_ptr<kiv::YangBase> object = entry.make();
    QDataStream in(input.rest());
    if (!kiv::stream2yang(in, *object))
        return 0;
    const QByteArray bytes = streamOf(entry, *object);
    std::unique_ptr<kiv::YangBase> back = entry.make();
    QDataStream again(bytes);
    kivfuzz::check(kiv::stream2yang(again, *back) && again.atEnd(), entry.className, "the stream reads back short");
    kivfuzz::check(*back == *object, entry.className, "the stream reads back changed");
    kivfuzz::check(streamOf(entry, *back) == bytes, entry.className, "written again, the stream differs");
    kivfuzz::checkXmlRoundTrip(entry, *object, false);
    return 0;
}
