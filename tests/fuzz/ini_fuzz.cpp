// The INI reader and writer: read, write, read again, compare. The text itself need not come
// out the same twice: sections the writer leaves out still count for the blank lines between
// sections.
#include "FuzzSupport.h"
#include "IniText.h"

namespace {

using kivtest::readIniText;
using kivtest::writeIniText;

// Equal, names in their spelling included; the writer leaves out what has no written form
// (sections without keys, keys without a name).
bool sameAsWritten(const kiv::IniSections& original, const kiv::IniSections& back)
{
    int sections = 0;
    for (auto s = original.cbegin(); s != original.cend(); ++s) {
        int keys = 0;
        for (auto k = s->cbegin(); k != s->cend(); ++k) {
            if (k.key().getOrigCase().isEmpty())
                continue;
            ++keys;
            auto bs = back.find(s.key());
            if (bs == back.cend() || bs.key().getOrigCase() != s.key().getOrigCase())
                return false;
            auto bk = bs->find(k.key());
            if (bk == bs->cend() || bk.key().getOrigCase() != k.key().getOrigCase() || *bk != *k)
                return false;
        }
        if (keys > 0)
            ++sections;
    }
    return sections == back.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivfuzz::quietLogs();
    const QByteArray text(reinterpret_cast<const char*>(data), int(size));
    kiv::IniSections table;
    try {
        table = readIniText(text);
    } catch (const kiv::ConfigException&) {
        return 0;
    }
    QByteArray written;
    try {
        written = writeIniText(table);
    } catch (const kiv::ConfigException& e) {
        kivfuzz::fail("a table read from text is refused by the writer", e.getMessage());
    }
    kiv::IniSections back;
    try {
        back = readIniText(written);
    } catch (const kiv::ConfigException& e) {
        kivfuzz::fail("the writer's text is refused by the reader", e.getMessage() + "\n" + written);
    }
    kivfuzz::check(sameAsWritten(table, back), "the table reads back changed", written);
    return 0;
}
