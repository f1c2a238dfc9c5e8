// Absolute URIs percent-encode the path as Python's urllib.parse.quote(s, safe="/-._~") does.
#include "yang/CNameUriBinder.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <gtest/gtest.h>

namespace {

// Every absolute URI in this file starts with this root. The expectations append the encoded path
// to it as it stands, so the root itself takes no part in the encoding check.
const QString root = QStringLiteral("https://nms.example/r");

// Session keys that the binding copies into the URI as they stand.
const char* const awkwardNames[] = {
    "plain",
    "a b",
    "",
    "%",
    "%25",
    "+&=?#;,@!$'()*",
    "\"\\",
    "[]:",
    "/a/../b//",
    "~-._",
    "tab\there\nline\r",
    "\x7f\x01",
    "\xc3\xbc\xc3\x9f",             // üß
    "\xe6\x97\xa5\xe6\x9c\xac",     // two CJK ideographs
    "\xf0\x9f\x98\x80",             // a character beyond the 16-bit range
    "\xc2\xa0\xe2\x80\x8b",         // no-break space, zero-width space
    "e\xcc\x81",                    // e with a combining accent
    "$3.1",
};

// Builds a session-element name, puts the key in as its parameter, and asks the factory for the
// URI. The key reaches the binding exactly as passed, with no quoting or escaping added here.
QString uriOf(kiv::UriHandlerFactory& factory, const QString& key)
{
    // The parameter 0 here is only a starting value; the next line overwrites it with the key.
    kiv::CommonName cn = kiv::CommonName::create("session-service/sessions/session-element[0]");
    cn[2][0] = key;
    return factory.uriFromCN(cn);
}

TEST(PercentEncodingTest, HandWrittenExamples)
{
    // Passing true together with setRootUri makes uriFromCN return root-prefixed URIs.
    kiv::CNameUriBinder binder(true);
    binder.setRootUri(root);
    // Worked example: in "a b/ü~" the space becomes %20 and ü's two UTF-8 bytes become %C3%BC,
    // while / and ~ stay. The colon and brackets from the binding's template become %3A, %5B and
    // %5D.
    EXPECT_EQ(uriOf(binder, QString::fromUtf8("a b/\xc3\xbc~")),
              root + QStringLiteral("/zephlane-sessions/sessions/session-element%3A%5Ba%20b/%C3%BC~%5D"));
    // A lone percent sign becomes %25, so text that already looks encoded is encoded again.
    EXPECT_EQ(uriOf(binder, QStringLiteral("%")),
              root + QStringLiteral("/zephlane-sessions/sessions/session-element%3A%5B%25%5D"));
}

TEST(PercentEncodingTest, AgreesWithPythonQuote)
{
    // The interpreter is looked for at one fixed path. When it is absent the test is skipped, not
    // failed.
    const QString python = QStringLiteral("/usr/bin/python3");
    if (!QFile::exists(python))
        GTEST_SKIP() << "no /usr/bin/python3 to compare with";

    QJsonArray paths;
    // The paths are built by hand from the template, with the key between ":[" and "]". Python
    // then quotes these whole paths, so the binder must produce the same text before encoding.
    for (const char* name : awkwardNames)
        paths.append(QStringLiteral("/zephlane-sessions/sessions/session-element:[") + QString::fromUtf8(name) +
                     QLatin1Char(']'));
    QProcess process;
    // The names travel as JSON on stdin, so control characters and non-ASCII text never appear on
    // the command line.
    process.start(python, {QStringLiteral("-c"),
                           QStringLiteral("import json, sys, urllib.parse\n"
                                          "paths = json.loads(sys.stdin.buffer.read())\n"
                                          "print(json.dumps([urllib.parse.quote(p, safe='/-._~') for p in paths]))\n")});
    ASSERT_TRUE(process.waitForStarted(10000));
    process.write(QJsonDocument(paths).toJson(QJsonDocument::Compact));
    // Closing the write channel gives Python its end of input. Without it, read() would block
    // until the 30-second wait below runs out.
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(30000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const QJsonArray quoted = QJsonDocument::fromJson(process.readAllStandardOutput()).array();
    // With equal sizes, the loop can index quoted and awkwardNames with the same i.
    ASSERT_EQ(quoted.size(), paths.size());

    kiv::CNameUriBinder binder(true);
    binder.setRootUri(root);
    for (int i = 0; i < quoted.size(); ++i) {
        // Names the failing key in the test output.
        SCOPED_TRACE(awkwardNames[i]);
        EXPECT_EQ(uriOf(binder, QString::fromUtf8(awkwardNames[i])), root + quoted.at(i).toString());
    }
}

} // namespace
