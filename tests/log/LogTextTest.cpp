// Text from outside in a message, through every log output: nothing in it starts a line or
// reaches the reader's terminal as a control sequence, and every output writes it the same way.
#include "LogTestSupport.h"
#include "log/FileLoggerBackend.h"
#include "log/LogText.h"
#include "log/LoggerBackend.h"
#include "log/SyslogLoggerBackend.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTextStream>

#include <functional>

using kiv::LoggerBase;
using kiv::LogText;

namespace {

struct TextCase {
    const char* what;
    QString text;
    QByteArray written;
};

// Every text starts with a capital: the event log capitalises a message's first character.
QList<TextCase> textCases()
{
    const QString forged = QStringLiteral("X\n[26/12/15 00:00:00.000 I52 server.eastbound] FORGED\r\ny");
    return {
        {"line feed", QStringLiteral("A\nb"), "A\\nb"},
        {"carriage return", QStringLiteral("A\rb"), "A\\rb"},
        {"CRLF", QStringLiteral("A\r\nb"), "A\\r\\nb"},
        {"NUL", QString::fromLatin1("A\0b", 3), "A\\x00b"},
        {"ESC sequence", QStringLiteral("A\x1b[2J\x1b]0;t\x07"), "A\\x1b[2J\\x1b]0;t\\x07"},
        {"DEL", QStringLiteral("A\x7f"), "A\\x7f"},
        {"C1 character", QStringLiteral("A") + QChar(0x9b) + QChar(0x85), "A\\u009b\\u0085"},
        {"tab kept", QStringLiteral("A\tb"), "A\tb"},
        {"valid UTF-8 kept", QStringLiteral("Grüße 東京 ") + QString::fromUtf8("\xf0\x9f\x98\x80"),
         "Gr\xc3\xbc\xc3\x9f" "e \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80"},
        {"invalid UTF-8", LogText::fromUtf8(QByteArray("A\xff\xc0\xaf" "b\xed\xa0\x80\xe2\x82")),
         "A\\xff\\xc0\\xafb\\xed\\xa0\\x80\\xe2\\x82"},
        {"unpaired surrogate", QStringLiteral("A") + QChar(0xd800) + QStringLiteral("b"), "A\\ud800b"},
        {"forged entry", forged, "X\\n[26/12/15 00:00:00.000 I52 server.eastbound] FORGED\\r\\ny"},
        {"parameter lines", LogText::joinLines({QStringLiteral("Head:"), QStringLiteral("p1"), forged}),
         "Head:\n    p1\n    X\\n[26/12/15 00:00:00.000 I52 server.eastbound] FORGED\\r\\ny"},
    };
}

class LogTextTest : public LoggingTest {};

// One output: writes a message of logger "t" and gives back the bytes between its header and its
// line end (its time stamp for the event log).
struct Output {
    const char* name;
    std::function<QByteArray(const QString&)> write;
};

QByteArray between(const QByteArray& bytes, const QByteArray& head, const QByteArray& tail)
{
    if (!bytes.startsWith(head) || !bytes.endsWith(tail))
        return "<" + bytes + ">";
    return bytes.mid(head.size(), bytes.size() - head.size() - tail.size());
}

// The text after " t] " up to the line end: the stream and file outputs' lines.
QByteArray afterHeader(const QByteArray& bytes)
{
    const int at = bytes.indexOf(" t] ");
    return at < 0 ? "<" + bytes + ">" : between(bytes.mid(at + 4), QByteArray(), "\n");
}

std::function<QByteArray(const QString&)> stdio(std::FILE* stream, LoggerBase::Severity severity)
{
    return [stream, severity](const QString& text) {
        kiv::StdioLoggerBackend out(stream, QStringLiteral("stdio"));
        FdCapture capture(stream);
        out.log(QStringLiteral("t"), text, severity);
        return afterHeader(capture.bytes());
    };
}

} // namespace

TEST_F(LogTextTest, EveryOutputWritesOutsideTextEscaped)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    kiv::LoggerRepository::setAllowedDirs(dir.path());
    SyslogReceiver receiver;
    ASSERT_TRUE(receiver.bound());
    kiv::SyslogLoggerBackend syslog;
    QString error;
    ASSERT_TRUE(syslog.init({}, error)) << error.toStdString();
    kiv::SyslogLoggerBackend unopened;
    const QString file = dir.filePath(QStringLiteral("x.log"));
    kiv::FileLoggerBackend fileOutput;
    ASSERT_TRUE(fileOutput.init({file, QStringLiteral("10000000")}, error)) << error.toStdString();

    const Output outputs[] = {
        {"stdout", stdio(stdout, LoggerBase::info)},
        {"stderr", stdio(stderr, LoggerBase::error)},
        {"file",
         [&](const QString& text) {
             const qint64 before = QFileInfo(file).size();
             fileOutput.log(QStringLiteral("t"), text, LoggerBase::warn);
             QFile f(file);
             f.open(QIODevice::ReadOnly);
             f.seek(before);
             return afterHeader(f.readAll());
         }},
        {"syslog",
         [&](const QString& text) {
             syslog.log(QStringLiteral("t"), text, LoggerBase::info);
             const QByteArray message = parse(receiver.receive()).message;
             const int stamp = message.lastIndexOf('<');
             return stamp < 0 ? "<" + message + ">" : message.left(stamp);
         }},
        {"event log unreachable",
         [&](const QString& text) {
             FdCapture capture(stderr);
             unopened.log(QStringLiteral("t"), text, LoggerBase::info);
             return between(capture.bytes(), "KIV: [t] ", "\n");
         }},
    };
    for (const Output& output : outputs) {
        for (const TextCase& c : textCases()) {
            SCOPED_TRACE(std::string(output.name) + ": " + c.what);
            EXPECT_EQ(output.write(c.text), c.written);
        }
    }
    EXPECT_TRUE(receiver.idle());
}

TEST_F(LogTextTest, ErrorsThatCannotReachALoggerAreEscapedToo)
{
    // A file output that fails while it reports through the logger "error" on itself, and the
    // logger "error" while it is being made, write to standard error directly.
    FdCapture capture(stderr);
    kiv::LoggerBackend::writeStandardError("Error: ", QStringLiteral("a\nb\x1b"));
    EXPECT_EQ(capture.bytes(), QByteArray("Error: a\\nb\\x1b\n"));
}

TEST(LogTextDecoding, KeepsWhatIsNotUtf8AsItsBytes)
{
    const std::pair<QByteArray, QString> cases[] = {
        {QByteArray("plain"), QStringLiteral("plain")},
        {QByteArray("gr\xc3\xbc\xc3\x9f" "e\xf0\x9f\x98\x80"), QStringLiteral("grüße") + QString::fromUtf8("\xf0\x9f\x98\x80")},
        {QByteArray("a\0b", 3), QString::fromLatin1("a\0b", 3)},
        {QByteArray("\xef\xbb\xbfx"), QString(QChar(0xfeff)) + QLatin1Char('x')},
        // A lone continuation byte, an overlong form, an encoded surrogate, a value past U+10FFFF,
        // a sequence cut short by the end and by another lead byte.
        {QByteArray("\x80"), QString(QChar(0xdc80))},
        {QByteArray("\xc0\xaf"), QString(QChar(0xdcc0)) + QChar(0xdcaf)},
        {QByteArray("\xed\xa0\x80"), QString(QChar(0xdced)) + QChar(0xdca0) + QChar(0xdc80)},
        {QByteArray("\xf4\x90\x80\x80"), QString(QChar(0xdcf4)) + QChar(0xdc90) + QChar(0xdc80) + QChar(0xdc80)},
        {QByteArray("\xe2\x82"), QString(QChar(0xdce2)) + QChar(0xdc82)},
        {QByteArray("\xe2\x82\xc3\xa9"), QString(QChar(0xdce2)) + QChar(0xdc82) + QChar(0xe9)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogText::fromUtf8(c.first), c.second) << c.first.toHex().constData();
}

TEST(LogTextLines, ADocumentKeepsItsLinesAsContinuations)
{
    const QString message = QStringLiteral("Loading:") + LogText::lineBreak()
                            + LogText::keepLines(QStringLiteral("rule 1\r\nrule 2\n\x1b[2Jrule 3\r"));
    EXPECT_EQ(LogText::escaped(message), QStringLiteral("Loading:\n    rule 1\n    rule 2\n    \\x1b[2Jrule 3\\r"));
    // The text form of a list of texts: one continuation line an item.
    QString text;
    QTextStream out(&text);
    out << QStringList{QStringLiteral("a"), QStringLiteral("b\nc")};
    out.flush();
    EXPECT_EQ(LogText::escaped(text), QStringLiteral("a\n    b\\nc"));
}

// The stream and file outputs encode and escape in one pass, sixteen units at a time where they
// can: each kind of unit at every place around those blocks comes out as the text form says.
TEST(LogTextUtf8, OnePassWritesWhatTheTextFormSays)
{
    const QString units[] = {QStringLiteral("\n"), QStringLiteral("\t"), QStringLiteral("\x1b"), QString(QChar(0x85)),
                             QStringLiteral("é"), QStringLiteral("東"), QString::fromUtf8("\xf0\x9f\x98\x80"),
                             QString(QChar(0xd800)), QString(QChar(0xdc85)), QString(LogText::lineBreak()),
                             QStringLiteral("\x7f")};
    for (int size = 1; size < 40; ++size) {
        for (int at = 0; at < size; ++at) {
            for (const QString& unit : units) {
                QString text(size, QLatin1Char('b'));
                text.replace(at, 1, unit);
                text += unit;
                QByteArray written("head ");
                LogText::appendUtf8(written, text);
                ASSERT_EQ(written, "head " + LogText::escaped(text).toUtf8()) << size << " " << at;
            }
        }
    }
}

