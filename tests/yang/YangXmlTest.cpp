/*
 * Tests the XML form of generated YANG classes through yang2xml and xml2yang: exact documents for
 * the modules, sample, event and RPC input classes, round trips, and the error that each malformed
 * document logs. The fixture installs URI converters for every test and restores the earlier ones
 * afterwards, so an href maps to a common name by adding or removing a /rest/ prefix. Most cases
 * start from the full sample document, change one fragment with fullXmlWith, and read it with
 * readSample, which also checks that xml2yang's result agrees with whether anything was logged.
 * The reader expects children in the class's member order and tries optional members, unions and
 * choices in turn, so the tests record both the errors and what those tries leave set.
 */
#include "SampleFixture.h"
#include "TestSupport.h"
#include "yang/YangXml.h"

namespace {

using TT = kt::ThresholdConfigGrouping::ThresholdType;

// A stand-in for the URI binding: common names live under /rest/; other URIs map to nothing.
QString stubCn2Uri(const QString& cn)
{
    // Every common name gets a URI here, so no check is made.
    return QStringLiteral("/rest/") + cn;
}
QString stubUri2Cn(const QString& uri)
{
    if (!uri.startsWith(QLatin1String("/rest/")))
        throw kiv::YangReaderError(QStringLiteral("No resource for ") + uri);
    // Drops the six characters of /rest/, so a prefixed href gives back the plain common name; any
    // other URI throws YangReaderError, which the link tests below depend on.
    return uri.mid(6);
}

class YangXmlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each register call returns the converter it replaces; that converter is kept for
        // TearDown.
        oldUri2Cn = kiv::registerUri2Cn(&stubUri2Cn);
        oldCn2Uri = kiv::registerCn2Uri(&stubCn2Uri);
    }
    void TearDown() override
    {
        kiv::registerUri2Cn(oldUri2Cn);
        kiv::registerCn2Uri(oldCn2Uri);
    }

    // Reads the sample document; answers the logged error, empty on success.
    QString readSample(const QByteArray& xml, kt::Sample& out)
    {
        LogCapture log;
        // A failed xml2yang logs its error and returns false rather than throwing, so the log is
        // the only place the message can be read.
        bool ok = kiv::xml2yang(kt::namespaceUri, "sample", xml, out);
        QString text = log.take();
        // Success must log nothing and failure must log something, so a silent failure or a logged
        // success both fail the calling test.
        EXPECT_EQ(ok, text.isEmpty()) << text.toStdString();
        // Trimmed so that callers can compare the end of the text with a bare message.
        return text.trimmed();
    }

    kiv::YangUriConverter oldUri2Cn = nullptr;
    kiv::YangUriConverter oldCn2Uri = nullptr;
};

// Equals what yang2xml writes for makeFullSample, byte for byte, trailing newline included.
// Members appear in class order, which the reader requires, and the text member carries UTF-8 plus
// escaped markup so both survive the round trip.
const char* const fullSampleXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<sample xmlns=\"urn:orvan:params:xml:ns:yang:kiv-test\">"
    "<id>16909060</id><small>254</small><medium>4660</medium><signed>-5</signed>"
    "<big>72623859790382856</big><flag>true</flag>"
    "<text>t\xc3\xa9xt &lt;&amp;&gt;</text><data>00ff10</data>"
    "<target>session/flows/flow-element[1,2]</target><is-NMS/>"
    "<colour>light blue</colour><checked-colour>green</checked-colour>"
    "<note></note><address>2001:db8::7</address><counter>NOT COLLECTED</counter>"
    "<tag>a</tag><tag>b</tag>"
    "<owner-link href=\"/rest/clients/clients/client-element[3]\"/>"
    "<member-link href=\"/rest/m/x[1]\"/><member-link href=\"/rest/m/x[2]\"/>"
    "<properties><property><key>k1</key><value>v1</value></property>"
    "<property><key>k2</key><value>v2</value></property></properties>"
    "<range><low-val>10</low-val><high-val>20</high-val></range><variable>jitter</variable>"
    "<setting>fast</setting>"
    "<entry><key>one</key><count>7</count></entry><entry><key>two</key></entry>"
    "</sample>\n";

QByteArray fullXmlWith(const char* from, const char* to)
{
    QByteArray xml(fullSampleXml);
    // An absent fragment fails the calling test, since a replace that changes nothing would
    // quietly test the unchanged document.
    EXPECT_TRUE(xml.contains(from)) << from;
    return xml.replace(from, to);
}

TEST_F(YangXmlTest, ModulesDocument)
{
    const QByteArray expected = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                "<modules xmlns=\"urn:orvan:params:xml:ns:yang:kiv-modules\">"
                                "<kiv-version>4.1.6.0</kiv-version>"
                                "<module-element><name>m</name><description>d</description>"
                                "<revision>2011-11-07</revision><uri-prefix>/u</uri-prefix></module-element>"
                                "<module-element><name>n</name><description></description>"
                                "<revision>2012-10-22</revision><uri-prefix></uri-prefix></module-element>"
                                "</modules>\n";
    EXPECT_EQ(kiv::yang2xml(km::namespaceUri, "modules", makeModules()), expected);

    km::Modules back;
    ASSERT_TRUE(kiv::xml2yang(km::namespaceUri, "modules", expected, back));
    ASSERT_EQ(back.getModuleElements().size(), 2);
    EXPECT_EQ(back.getModuleElements()[1].getRevision(), "2012-10-22");

    km::Modules none;
    none.setKivVersion(QStringLiteral("1.2.3.4"));
    // With no module elements the list writes no element at all, so only kiv-version remains.
    const QByteArray empty = kiv::yang2xml(km::namespaceUri, "modules", none);
    EXPECT_EQ(empty, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                     "<modules xmlns=\"urn:orvan:params:xml:ns:yang:kiv-modules\">"
                     "<kiv-version>1.2.3.4</kiv-version></modules>\n");
    // emptyBack starts with the fixture's two elements, so an empty result shows that reading
    // replaces the list rather than appending to it.
    km::Modules emptyBack = makeModules();
    ASSERT_TRUE(kiv::xml2yang(km::namespaceUri, "modules", empty, emptyBack));
    EXPECT_TRUE(emptyBack.getModuleElements().isEmpty());
}

TEST_F(YangXmlTest, FullObjectGoldenAndRoundTrip)
{
    const kt::Sample full = makeFullSample();
    EXPECT_EQ(kiv::yang2xml(kt::namespaceUri, "sample", full), QByteArray(fullSampleXml));
    kt::Sample back;
    EXPECT_EQ(readSample(fullSampleXml, back), "");
    EXPECT_TRUE(back == full);
    kiv::YangLink owner;
    ASSERT_TRUE(back.getOwnerLink(owner));
    // The href has been turned back into the plain common name by the fixture's converter.
    EXPECT_EQ(owner.uri, "clients/clients/client-element[3]");
}

TEST_F(YangXmlTest, GroupingsAreFlattenedIntoTheirElement)
{
    kt::SampleEvent event;
    ASSERT_TRUE(event.getNotificationBaseGrouping().setEventTime(QStringLiteral("2013-03-04T12:30:00Z")));
    event.getNotificationBaseGrouping().setMessageSeqNumber(4);
    event.setValue(9);
    // The grouping's members are written straight inside sample-event, with no wrapper element of
    // their own.
    const QByteArray xml = kiv::yang2xml(kt::namespaceUri, "sample-event", event);
    EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                   "<sample-event xmlns=\"urn:orvan:params:xml:ns:yang:kiv-test\">"
                   "<eventTime>2013-03-04T12:30:00Z</eventTime><messageSeqNumber>4</messageSeqNumber>"
                   "<value>9</value></sample-event>\n");
    kt::SampleEvent back;
    ASSERT_TRUE(kiv::xml2yang(kt::namespaceUri, "sample-event", xml, back));
    EXPECT_TRUE(back == event);
}

struct XmlCase {
    const char* from;
    const char* to;
    const char* error; // empty: reads
};

TEST_F(YangXmlTest, ContentErrorsAndTries)
{
    // Each row replaces one fragment of the full document. small reads 255 but refuses 256 and -1,
    // which brackets its upper bound. Booleans accept the word and not 1. An empty to removes the
    // fragment. The rows about the list and the links show how stopping early leaves an element
    // that the next member then trips over.
    const XmlCase cases[] = {
        {"<small>254</small>", "<small>256</small>", "Cannot parse number '256' in element small"},
        {"<small>254</small>", "<small>255</small>", ""},
        {"<small>254</small>", "<small>-1</small>", "Cannot parse number '-1' in element small"},
        {"<signed>-5</signed>", "<signed>x</signed>", "Cannot parse number 'x' in element signed"},
        {"<flag>true</flag>", "<flag>1</flag>", "Cannot parse boolean '1' in element flag"},
        {"<colour>light blue</colour>", "<colour>purple</colour>", "Invalid value for enum colour: purple"},
        {"<target>session/flows/flow-element[1,2]</target>", "<target>a//b</target>",
         "Cannot parse this common name: a//b"},
        // Children in another order than the class's.
        {"<id>16909060</id><small>254</small>", "<small>254</small><id>16909060</id>",
         "Wrong element name: 'small' != 'id'"},
        {"<entry><key>two</key></entry>", "<entry><key>two</key></entry><extra/>",
         "Unread XML elements at the end of sample starting with: extra"},
        // A list stops at the entry that does not read; its element is then left over.
        {"<entry><key>two</key></entry>", "<entry><key>two</key><extra/></entry>",
         "Unread XML elements at the end of sample starting with: entry"},
        {"<id>16909060</id>", "<id xmlns=\"urn:other\">16909060</id>",
         "Invalid XML namespace for element id, expecting: urn:orvan:params:xml:ns:yang:kiv-test got: urn:other"},
        {"<variable>jitter</variable><setting>fast</setting>"
         "<entry><key>one</key><count>7</count></entry><entry><key>two</key></entry>",
         "", "Missing XML element variable"},
        {"<text>t\xc3\xa9xt &lt;&amp;&gt;</text>", "<text><b/></text>", "Invalid YANG content for text"},
        // Optional members that are absent, or whose content is refused, stay unset.
        {"<note></note><address>2001:db8::7</address>", "", ""},
        // The refused address stays unread, so the counter union finds no alternative.
        {"<address>2001:db8::7</address>", "<address>nowhere</address>", "Invalid YANG content for counter"},
        {"<owner-link href=\"/rest/clients/clients/client-element[3]\"/>", "", ""},
        {"<owner-link href=\"/rest/clients/clients/client-element[3]\"/>", "<owner-link/>",
         "Wrong element name: 'owner-link' != 'properties'"},
        {"<member-link href=\"/rest/m/x[1]\"/>", "<member-link href=\"http://elsewhere/x\"/>",
         "Wrong element name: 'member-link' != 'properties'"},
        // Statistics: a number or a reason; anything else is refused.
        {"<counter>NOT COLLECTED</counter>", "<counter>17</counter>", ""},
        {"<counter>NOT COLLECTED</counter>", "<counter>bogus</counter>", "Invalid YANG content for counter"},
        // The choice is tried case by case; none fits: NULL.
        {"<range><low-val>10</low-val><high-val>20</high-val></range>",
         "<single-edge><threshold-val>3</threshold-val><direction>rising</direction></single-edge>", ""},
        {"<range><low-val>10</low-val><high-val>20</high-val></range>", "<range><low-val>10</low-val></range>",
         "NULL"},
        {"<setting>fast</setting>", "<level>3</level>", ""},
        {"<setting>fast</setting>", "", ""},
        {"<is-NMS/>", "", ""},
        {"<entry><key>one</key><count>7</count></entry><entry><key>two</key></entry>", "", ""},
    };
    for (const XmlCase& c : cases) {
        kt::Sample s;
        const QString logged = readSample(fullXmlWith(c.from, c.to), s);
        // A non-empty expectation only has to match the end of the log, so any text the reader
        // adds before the final message is ignored.
        if (*c.error)
            EXPECT_TRUE(logged.endsWith(QString::fromUtf8(c.error))) << c.to << ": " << logged.toStdString();
        else
            EXPECT_EQ(logged, "") << c.from << " -> " << c.to;
    }
}

TEST_F(YangXmlTest, WhatTheTriesLeaveBehind)
{
    kt::Sample s;
    // 17 reads as the numeric alternative of the counter union, not as a reason text.
    ASSERT_EQ(readSample(fullXmlWith("<counter>NOT COLLECTED</counter>", "<counter>17</counter>"), s), "");
    ASSERT_TRUE(s.getCounter().is<quint32>());
    EXPECT_EQ(*s.getCounter().getPtr<quint32>(), 17u);

    // s still holds the previous read's note and address, so this shows that a read leaves
    // optionals unset when the document lacks them, instead of keeping the old values.
    ASSERT_EQ(readSample(fullXmlWith("<note></note><address>2001:db8::7</address>", ""), s), "");
    EXPECT_FALSE(s.isNoteSet());
    EXPECT_FALSE(s.isAddressSet());

    // With setting replaced by level, the mode choice falls through to its Auto case.
    ASSERT_EQ(readSample(fullXmlWith("<setting>fast</setting>", "<level>3</level>"), s), "");
    kt::Sample::Mode mode;
    ASSERT_TRUE(s.getMode(mode));
    kt::Sample::Mode::ModeEnum sel;
    kt::Sample::Mode::ModeUnion cases;
    mode.getMode(sel, cases);
    EXPECT_EQ(sel, kt::Sample::Mode::ModeEnum::Auto);
    EXPECT_EQ(cases.getPtr<kt::Sample::Mode::Auto>()->getLevel(), 3);

    ASSERT_EQ(readSample(fullXmlWith("<is-NMS/>", ""), s), "");
    // An absent empty leaf reads as false, even though the previous read set it.
    EXPECT_FALSE(s.getIsNMS());
    ASSERT_EQ(readSample(fullXmlWith("<entry><key>one</key><count>7</count></entry><entry><key>two</key></entry>",
                                     "<entry><key>only</key></entry>"),
                         s),
              "");
    // The one-entry list replaces the two entries left over from the earlier reads of s.
    ASSERT_EQ(s.getEntrys().size(), 1);
    EXPECT_EQ(s.getEntrys()[0].getKey(), "only");
}

TEST_F(YangXmlTest, LinksGoThroughTheConverters)
{
    kt::Sample s;
    const QString err = readSample(
        fullXmlWith("<member-link href=\"/rest/m/x[1]\"/><member-link href=\"/rest/m/x[2]\"/>",
                    "<member-link href=\"/rest/m/x[1]\"/><member-link href=\"/other/x\"/>"),
        s);
    // The list stops at the link that does not map, and the rest of the document no longer fits.
    EXPECT_TRUE(err.endsWith("Wrong element name: 'member-link' != 'properties'")) << err.toStdString();

    kt::Sample withLinks;
    ASSERT_EQ(readSample(fullSampleXml, withLinks), "");
    ASSERT_EQ(withLinks.getMemberLinks().size(), 2);
    // The converter strips /rest/ from each href, leaving the plain common name.
    EXPECT_EQ(withLinks.getMemberLinks()[1].uri, "m/x[2]");

    // A link read on its own reports the converter's refusal and a missing href.
    kiv::XmlDocument doc;
    // A lone link element read on its own shows the converter's exception text unchanged; inside a
    // document that text is hidden behind the list stopping.
    ASSERT_TRUE(doc.loadXml(QByteArray("<l xmlns=\"urn:x\" href=\"/other\"/>")));
    // The reader starts at the root element and matches names in the given namespace.
    kiv::YangXmlReader reader(QStringLiteral("urn:x"), &doc.rootElement());
    kiv::YangLink link;
    try {
        reader.readYangBase("l", link);
        ADD_FAILURE();
    } catch (const kiv::YangReaderError& e) {
        EXPECT_STREQ(e.what(), "No resource for /other");
    }
    ASSERT_TRUE(doc.loadXml(QByteArray("<l xmlns=\"urn:x\"/>")));
    kiv::YangXmlReader reader2(QStringLiteral("urn:x"), &doc.rootElement());
    try {
        // The second document has no href at all, so the read fails before any converter is
        // called.
        reader2.readYangBase("l", link);
        ADD_FAILURE();
    } catch (const kiv::YangReaderError& e) {
        EXPECT_STREQ(e.what(), "Element l is missing the href attribute");
    }
}

TEST_F(YangXmlTest, RpcPayloadsLiveInTheRpcNamespace)
{
    kt::RpcDoThing::Input input;
    input.getMonitorIdGrouping().setMonitorId(12);
    // Input is written in its RPC's own namespace rather than the module's.
    const QByteArray xml = kiv::yang2xml(kt::RpcDoThing::Input::namespaceUri, "input", input);
    EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                   "<input xmlns=\"urn:orvan:params:xml:ns:yang:kiv-test:do-thing\">"
                   "<monitor-id>12</monitor-id></input>\n");
    kt::RpcDoThing::Input back;
    // Reading with RpcDoThing::namespaceUri accepts what Input::namespaceUri wrote, so the two
    // name the same namespace.
    EXPECT_TRUE(kiv::xml2yang(kt::RpcDoThing::namespaceUri, "input", xml, back));
    // comment was never set and stays unset after the read.
    EXPECT_FALSE(back.isCommentSet());
    LogCapture log;
    // The module's namespace refuses the same document at its root element.
    EXPECT_FALSE(kiv::xml2yang(kt::namespaceUri, "input", xml, back));
    EXPECT_TRUE(log.take().contains("Invalid XML namespace for element input"));
}

TEST_F(YangXmlTest, BrokenDocumentsAreRefusedWithTheParserError)
{
    kt::Sample s;
    LogCapture log;
    // The XML parser's own message is passed through into the logged error.
    EXPECT_FALSE(kiv::xml2yang(kt::namespaceUri, "sample", QByteArray("<sample><id>1</sample>"), s));
    EXPECT_TRUE(log.take().contains("Cannot parse XML: Closing tag for element <id> not found"));
}

// Every text XML 1.0 can carry reads back as it was written; what it cannot carry is refused
// with the writer's error and nothing is written.
TEST_F(YangXmlTest, TextReadsBackAsWrittenOrIsRefused)
{
    const QChar cr(u'\r');
    // Two UTF-16 units that are valid only together, as a surrogate pair; they are used alone and
    // in swapped order below.
    const QChar high(ushort(0xD83D)), low(ushort(0xDE00));
    struct TextCase {
        const char* name;
        QString text;
        const char* refused; // the code point the writer names, empty when it writes
    };
    // XML 1.0 allows tab, line feed, carriage return and C1 controls, but not the other C0
    // controls, lone surrogates or U+FFFE. A swapped pair is refused at its first unit, U+DE00.
    const TextCase cases[] = {
        {"carriage return", QStringLiteral("a") + cr + QStringLiteral("b"), ""},
        {"carriage return and line feed", QString(cr) + QStringLiteral("\n") + cr, ""},
        {"blanks only", QStringLiteral("  "), ""},
        {"tab and line feed only", QStringLiteral("\t\n"), ""},
        {"blanks around", QStringLiteral(" x\t"), ""},
        {"paired surrogates", QString(high) + low, ""},
        {"markup characters", QStringLiteral("]]> <&>\""), ""},
        {"C1 control", QString(QChar(ushort(0x85))), ""},
        {"NUL", QString(QChar(ushort(0))), "U+0000"},
        {"U+0001", QStringLiteral("a") + QChar(ushort(1)), "U+0001"},
        {"vertical tab", QStringLiteral("\v"), "U+000B"},
        {"form feed", QStringLiteral("\f"), "U+000C"},
        {"U+001F", QString(QChar(ushort(0x1F))), "U+001F"},
        {"lone high surrogate", QStringLiteral("a") + high, "U+D83D"},
        {"lone low surrogate", QString(low) + QStringLiteral("a"), "U+DE00"},
        {"swapped surrogates", QString(low) + high, "U+DE00"},
        {"U+FFFE", QString(QChar(ushort(0xFFFE))), "U+FFFE"},
    };
    for (const TextCase& c : cases) {
        kt::Sample s = makeFullSample();
        s.setText(c.text);
        QByteArray xml;
        try {
            xml = kiv::yang2xml(kt::namespaceUri, "sample", s);
        } catch (const kiv::YangWriterError& e) {
            // The writer names the first code point it cannot write, as U+ followed by four hex
            // digits, and throws before returning any bytes.
            EXPECT_EQ(std::string(e.what()), std::string("Cannot write text: character ") + c.refused +
                                                 " has no XML form")
                << c.name;
            continue;
        }
        // Reached only when writing succeeded, which the case must expect.
        EXPECT_STREQ(c.refused, "") << c.name << " was written: " << xml.constData();
        kt::Sample back;
        EXPECT_EQ(readSample(xml, back), "") << c.name;
        // Blanks, carriage returns and markup characters must come back exactly as set, with no
        // whitespace trimming or line-end change by the parser.
        EXPECT_EQ(back.getText(), c.text) << c.name << ": " << xml.constData();
    }
    kt::Sample s = makeFullSample();
    s.setText(QStringLiteral("a") + cr);
    // The carriage return is written as a character reference, because XML line-end handling would
    // turn a literal one into a line feed.
    EXPECT_TRUE(kiv::yang2xml(kt::namespaceUri, "sample", s).contains("<text>a&#13;</text>"));
}

} // namespace
