// Outside bytes as log text: decoded keeping what is not UTF-8, then written as every log output
// writes a message. What comes out holds no control character but tab and no unpaired surrogate,
// so it cannot start a line or rewrite a terminal; valid UTF-8 decodes as Qt decodes it; writing
// the written text again changes nothing; and the outputs' one pass into UTF-8 writes the same.
#include "FuzzSupport.h"
#include "log/LogText.h"

#include <QString>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    const QString decoded = kiv::LogText::fromUtf8(bytes);
    const QString written = kiv::LogText::escaped(decoded);
    for (int i = 0; i < written.size(); ++i) {
        const ushort c = written.at(i).unicode();
        kivfuzz::check(c == '\t' || (c >= 0x20 && c != 0x7F && (c < 0x80 || c >= 0xA0)), "a control character is written",
                       written.toUtf8());
        if (QChar::isHighSurrogate(c)) {
            kivfuzz::check(i + 1 < written.size() && QChar::isLowSurrogate(written.at(i + 1).unicode()),
                           "an unpaired surrogate is written", written.toUtf8());
            ++i;
        } else {
            kivfuzz::check(!QChar::isLowSurrogate(c), "an unpaired surrogate is written", written.toUtf8());
        }
    }
    kivfuzz::check(kiv::LogText::escaped(written) == written, "writing the text twice changes it", written.toUtf8());
    // The stream and file outputs' one pass into UTF-8 writes the same.
    QByteArray utf8;
    kiv::LogText::appendUtf8(utf8, decoded);
    kivfuzz::check(utf8 == written.toUtf8(), "the UTF-8 writing differs from the text form", utf8);
    // Where the bytes are UTF-8 throughout, the decoding is Qt's (a replacement means they were
    // not; Qt drops a leading byte-order mark, which a log keeps).
    const QString qt = QString::fromUtf8(bytes.constData(), bytes.size());
    if (!qt.contains(QChar::ReplacementCharacter) && !bytes.startsWith("\xEF\xBB\xBF"))
        kivfuzz::check(decoded == qt, "valid UTF-8 decodes otherwise than Qt decodes it", bytes);
    return 0;
}
