// Notification documents through the rewriting of their "-uri" elements: the input's first byte
// is the root URL's length, the root follows, the rest is the document. A document without an
// element comes back unchanged; for a root that starts with "/" (and holds no angle bracket, as
// a path does not), rewriting the result again changes nothing.
#include "management/NotifManager.h"

#include "FuzzSupport.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivfuzz::quietLogs();
    kivfuzz::Input input(data, size);
    const int rootLength = input.u8() % 64;
    QByteArray rootBytes;
    for (int i = 0; i < rootLength && !input.atEnd(); ++i)
        rootBytes.append(char(input.u8()));
    const QString root = QString::fromLatin1(rootBytes);
    const QByteArray document = input.rest();

    const QByteArray once = kiv::NotifManager::rewriteUriElements(document, root);
    if (!document.contains("-uri>"))
        kivfuzz::check(once == document, "nothing to rewrite", once.left(200));
    if (root.startsWith(QLatin1Char('/')) && !root.contains(QLatin1Char('<')) && !root.contains(QLatin1Char('>'))) {
        const QByteArray twice = kiv::NotifManager::rewriteUriElements(once, root);
        kivfuzz::check(twice == once, "a second rewrite changes nothing", once.left(200) + "\n" + twice.left(200));
    }
    return 0;
}
