/*
 * Exercises CommonName, a slash-separated path of named elements that may carry bracketed
 * parameter lists. Text is parsed with parse or the constructor, written back with toString or a
 * text stream, and compared element by element. A refused parse logs a message naming the fault
 * and its character position, which the tests read back through LogCapture. The later tests cover
 * validity of names built in memory, the three match modes against a pattern, and the hash,
 * data-stream and text forms of a single element.
 */
#include "TestSupport.h"
#include "yang/CommonName.h"

#include <QBuffer>
#include <QDataStream>

#include <stdexcept>

using kiv::CommonName;
using kiv::CommonNameElement;

namespace {

// text is parsed, written is the form toString must give, elements the expected element count.
struct RoundTrip {
    const char* text;
    const char* written;
    int elements;
};

TEST(CommonNameTest, ParsesAndWritesBack)
{
    // Writing normalises: a trailing slash is dropped, quotes go where the value is a plain
    // number, and leading zeros stay as written. Quotes stay for empty values, values holding
    // separators and anything past 18446744073709551615, the largest unsigned 64-bit number; 2^64
    // is the first quoted.
    const RoundTrip cases[] = {
        {"", "", 0},
        {"monitor-service/monitors", "monitor-service/monitors", 2},
        {"monitor-service/monitors/", "monitor-service/monitors", 2},
        {"monitor-service/monitors/mon-element[0]", "monitor-service/monitors/mon-element[0]", 3},
        {"monitor-service/monitors/mon-element[\"0\"]", "monitor-service/monitors/mon-element[0]", 3},
        {"session/flows/flow-element[0,1,2,3,4]/", "session/flows/flow-element[0,1,2,3,4]", 3},
        {"a[007]", "a[007]", 1},
        {"a[\"\"]", "a[\"\"]", 1},
        {"a[\"\",5,\"x\"]/b", "a[\"\",5,\"x\"]/b", 2},
        {"a_b-C[\"x/y[z],w\"]", "a_b-C[\"x/y[z],w\"]", 1},
        {"a[\"q\\\"b\\\\c\\nd\"]", "a[\"q\\\"b\\\\c\\nd\"]", 1},
        // One past the unsigned 64-bit range: quoted on the way out.
        {"a[18446744073709551616]", "a[\"18446744073709551616\"]", 1},
        {"a[18446744073709551615]", "a[18446744073709551615]", 1},
        {"a[123456789012345678901]", "a[\"123456789012345678901\"]", 1},
    };
    for (const RoundTrip& c : cases) {
        CommonName name;
        ASSERT_TRUE(name.parse(QString::fromUtf8(c.text))) << c.text;
        EXPECT_EQ(name.size(), c.elements) << c.text;
        EXPECT_EQ(name.toString(), QString::fromUtf8(c.written)) << c.text;
        EXPECT_TRUE(name.isValid()) << c.text;
        CommonName again;
        // Parsing the written form again must give an equal name, so toString output is always
        // parseable by parse.
        ASSERT_TRUE(again.parse(name.toString())) << c.text;
        EXPECT_EQ(again, name) << c.text;
    }
}

TEST(CommonNameTest, ParametersKeepTheirValues)
{
    // Parameters are stored unescaped: the escaped n becomes a real newline, the empty quotes an
    // empty string, and 00 keeps both zeros as text.
    CommonName name(QStringLiteral("s/f[\"a\\nb\",\"\",00]"));
    ASSERT_EQ(name.size(), 2);
    EXPECT_EQ(name[0].getName(), "s");
    EXPECT_TRUE(name[0].isEmpty());
    ASSERT_EQ(name[1].size(), 3);
    EXPECT_EQ(name[1][0], "a\nb");
    EXPECT_TRUE(name[1][1].isEmpty());
    EXPECT_EQ(name[1][2], "00");
}

struct Failure {
    const char* text;
    const char* message;
};

TEST(CommonNameTest, RefusesWithExactMessages)
{
    // Positions count from 0 at the offending character: in a//b, pos=2 is the second slash, where
    // the empty name begins.
    const Failure cases[] = {
        {"/a", "Empty element name at pos=0 in: /a"},
        {"a//b", "Empty element name at pos=2 in: a//b"},
        {"a/[1]", "Start of parameter with empty element name at pos=2 in: a/[1]"},
        {"a1", "Unrecognized character at pos=1 in: a1"},
        {"a b", "Unrecognized character at pos=1 in: a b"},
        {"a.b", "Unrecognized character at pos=1 in: a.b"},
        {"a[]", "Empty last parameter at pos=2 in: a[]"},
        {"a[,1]", "Empty parameter at pos=2 in: a[,1]"},
        {"a[1,]", "Empty last parameter at pos=4 in: a[1,]"},
        {"a[1", "Unexpected end of parameter (missing ']') in: a[1"},
        {"a[1x]", "Invalid character 'x' in un-quoted parameter at pos=3 in: a[1x]"},
        {"a[1]b", "Invalid character following a parameter at pos=4 in: a[1]b"},
        {"a[1\"x\"]", "Bad quote (not at the beginning) at pos=3 in: a[1\"x\"]"},
        {"a[\"x\"", "Invalid end of parameter in: a[\"x\""},
        {"a[\"x\"y]", "Invalid character 'y' following an end of string at pos=5 in: a[\"x\"y]"},
        {"a[\"x", "Invalid end of string in: a[\"x"},
        {"a[\"x\\", "Quote at the end of the string in: a[\"x\\"},
        {"a[\"\\t\"]", "Invalid quoted character at pos=4 in: a[\"\\t\"]"},
    };
    for (const Failure& c : cases) {
        CommonName name;
        LogCapture log;
        EXPECT_FALSE(name.parse(QString::fromUtf8(c.text))) << c.text;
        // contains rather than equality, so text the logger adds around the message does not
        // matter; take empties the capture for the next case.
        EXPECT_TRUE(log.take().contains(QString::fromUtf8(c.message))) << c.text;
    }
}

TEST(CommonNameTest, KeepsElementsReadBeforeTheFault)
{
    CommonName name;
    LogCapture log;
    // Parsing stops at the digit in th1rd, but the two elements read before it stay in the name.
    EXPECT_FALSE(name.parse(QStringLiteral("first/second[1]/th1rd")));
    log.take();
    ASSERT_EQ(name.size(), 2);
    EXPECT_EQ(name.toString(), "first/second[1]");
}

TEST(CommonNameTest, LengthLimit)
{
    // Exactly MaxLength characters are accepted as one element; one more is refused and the name
    // is left empty.
    const QString atLimit(CommonName::MaxLength, QLatin1Char('a'));
    CommonName name;
    EXPECT_TRUE(name.parse(atLimit));
    EXPECT_EQ(name.size(), 1);
    LogCapture log;
    EXPECT_FALSE(name.parse(atLimit + QLatin1Char('a')));
    EXPECT_TRUE(log.take().contains(QStringLiteral("Too long common name: aaaa")));
    EXPECT_TRUE(name.isEmpty());
}

TEST(CommonNameTest, ConstructorThrowsOnBadText)
{
    LogCapture log;
    // The constructor reports a parse failure by throwing runtime_error, whose text is fixed
    // rather than the parser's message.
    EXPECT_THROW(CommonName(QStringLiteral("a//b")), std::runtime_error);
    try {
        CommonName bad(QStringLiteral("9"));
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CommonName constructor parse failure");
    }
    log.take();
}

TEST(CommonNameTest, InMemoryNamesWithBadElementNamesAreNotValid)
{
    CommonName name;
    name.append(CommonNameElement("ok"));
    EXPECT_TRUE(name.isValid());
    // Elements appended directly skip parse; isValid checks their names afterwards, so a space or
    // digit makes the name invalid, and so does an element with an empty name.
    name.append(CommonNameElement("no digits 1"));
    LogCapture log;
    EXPECT_FALSE(name.isValid());
    CommonName empty;
    empty.append(CommonNameElement());
    EXPECT_FALSE(empty.isValid());
    log.take();
}

struct MatchCase {
    const char* name;
    const char* pattern;
    bool exact, sameShape, prefix;
};

TEST(CommonNameTest, MatchModes)
{
    // SameShape needs equal element names and equal parameter counts, not equal values: five
    // against five matches, one against five does not. Prefix accepts a pattern that is a leading
    // part of the name, never the reverse, and a[1]/b fails against a/b in every mode because the
    // first elements differ in shape. Two empty names match in all modes.
    const MatchCase cases[] = {
        {"session/flows/flow-element[5,6,7,8,9]", "session/flows/flow-element[0,1,2,3,4]", false, true, true},
        {"session/flows/flow-element[5]", "session/flows/flow-element[0,1,2,3,4]", false, false, false},
        {"session/flows/flow-element[0]", "session/flows/flow-element[0]", true, true, true},
        {"monitor-service/monitors/mon-element[3]", "monitor-service/monitors", false, false, true},
        {"monitor-service/monitors", "monitor-service/monitors/mon-element[3]", false, false, false},
        {"monitor-service/other[1]", "monitor-service/monitors", false, false, false},
        {"a[1]/b", "a/b", false, false, false},
        {"", "", true, true, true},
    };
    for (const MatchCase& c : cases) {
        const CommonName n(QString::fromUtf8(c.name)), p(QString::fromUtf8(c.pattern));
        EXPECT_EQ(n.matches(p, CommonName::Exact), c.exact) << c.name << " ~ " << c.pattern;
        EXPECT_EQ(n.matches(p, CommonName::SameShape), c.sameShape) << c.name << " ~ " << c.pattern;
        EXPECT_EQ(n.matches(p, CommonName::Prefix), c.prefix) << c.name << " ~ " << c.pattern;
        // An unknown MatchType value never matches.
        EXPECT_FALSE(n.matches(p, CommonName::MatchType(7)));
    }
}

TEST(CommonNameTest, ElementHashStreamAndText)
{
    // Each << appends one parameter to the element.
    CommonNameElement a("flow-element"), b("flow-element");
    a << "1"
      << "2";
    b << "1"
      << "2";
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    EXPECT_EQ(QString(a), "flow-element[1,2]");

    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << a;
    }
    // Name, then the parameter list: count and strings, big-endian UTF-16.
    EXPECT_EQ(bytes.left(4), hexBytes("00000018"));
    EXPECT_EQ(bytes.mid(28, 4), hexBytes("00000002"));
    CommonNameElement back;
    QDataStream in(bytes);
    in >> back;
    EXPECT_EQ(back, a);

    // A count larger than the data stops at the end of the data.
    QByteArray truncated = bytes.left(28) + hexBytes("7fffffff 00000002 0078");
    CommonNameElement partial;
    QDataStream in2(truncated);
    in2 >> partial;
    EXPECT_EQ(partial.getName(), "flow-element");
    EXPECT_EQ(partial.size(), 1);

    QString text;
    QTextStream ts(&text);
    ts << CommonName(QStringLiteral("x/y[\"a b\"]"));
    // QTextStream buffers, so it is flushed before text is read.
    ts.flush();
    EXPECT_EQ(text, "x/y[\"a b\"]");
}

} // namespace
