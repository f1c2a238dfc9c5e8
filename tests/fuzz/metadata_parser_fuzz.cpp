// The metadata-definition file parser over any bytes: no crash, and a valid catalogue answers
// its own names and ids consistently.
#include "FuzzSupport.h"

#include "metadata/rules/MetadataParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const kiv::MetadataParser parser(text);
    if (!parser.isValid())
        return 0;
    // Parsing the same bytes a second time must succeed too, so validity depends on the text
    // alone.
    const kiv::MetadataParser again(text);
    kivfuzz::check(again.isValid(), "a valid file refused the second time", text);
    // Only ids 0 to 63 are probed; each entry found must carry that id, be found again by its own
    // name, and match the second parse's entry under that id.
    for (quint32 id = 0; id < 64; ++id) {
        const kiv::traffic_rules::SharedMetadata m = parser.findById(id);
        if (!m)
            continue;
        kivfuzz::check(m->id() == id, "an entry under another id");
        const kiv::traffic_rules::SharedMetadata byName = parser.findByName(m->name());
        kivfuzz::check(byName && byName->name() == m->name(), "a name not found again");
        kivfuzz::check(again.findById(id) && again.findById(id)->name() == m->name(), "two parses differ");
    }
    return 0;
}
