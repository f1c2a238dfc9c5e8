#pragma once

#include "runtime/KivInfraExport.h"

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QStringList>

namespace kiv {

// How every log output writes a message's text. Text from outside (a peer's frame, a station's
// answer, a file) may hold anything: written as it is, a line feed would start what reads as
// another entry and an escape sequence would rewrite the reader's terminal. So control characters
// (C0 but tab, DEL, C1) are written escaped: "\n", "\r", else "\x" and two hex digits for C0 and
// DEL, "\u" and four for C1. A byte that was not UTF-8 (kept by fromUtf8) shows as "\x" and its
// two digits, any other unpaired surrogate as "\u" and four; the rest of Unicode is written as it is.
//
// A message the code writes on several lines separates them with lineBreak(): there the output
// starts a continuation line, indented, so that every line at column 0 is an entry's own header.
class KIV_INFRA_EXPORT LogText {
public:
    // An unpaired low surrogate: no UTF-8 decoder gives one, and fromUtf8 below keeps bytes in
    // U+DC80..U+DCFF.
    static constexpr ushort lineBreakCode = 0xDFFF;
    static QChar lineBreak() { return QChar(lineBreakCode); }
    // What starts each continuation line after its line feed (at most five characters).
    static QLatin1String continuationIndent() { return QLatin1String("    "); }

    // The lines as one message: the first line, the others continuation lines.
    static QString joinLines(const QStringList& lines);
    // A text whose line structure the message keeps (a file's or a document's lines): each line
    // feed, with a carriage return before it, becomes lineBreak(); the lines themselves are still
    // escaped when written.
    static QString keepLines(const QString& text);

    // The text as the outputs write it; appendUtf8 appends it to out in UTF-8.
    static QString escaped(const QString& text);
    static void appendUtf8(QByteArray& out, const QString& text);

    // UTF-8 bytes from outside as message text: valid UTF-8 decoded, each byte that is not part of
    // it kept as U+DC80 + byte, so that the log shows "\xHH" for it instead of a replacement.
    static QString fromUtf8(const char* bytes, int size);
    static QString fromUtf8(const QByteArray& bytes) { return fromUtf8(bytes.constData(), bytes.size()); }
};

} // namespace kiv
