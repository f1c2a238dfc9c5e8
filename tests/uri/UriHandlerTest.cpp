// Payload conversions of the handlers and how they fail.
#include "UriTestSupport.h"

#include "kiv.h"
#include "yang/CNameUriBinder.h"
#include "yang/KivBase.h"
#include "yang/ZephlaneNotifications.h"
#include "yang/ZephlanePerformanceMonitoring.h"

#include <memory>

namespace {

// The fixture holds a relative binder. handler() reports a non-fatal failure when no binding
// matches but still returns the pointer, so each test decides whether to stop.
class UriHandlerTest : public testing::Test {
protected:
    std::unique_ptr<kiv::UriHandler> handler(const char* uri)
    {
        std::unique_ptr<kiv::UriHandler> h(binder.create(QString::fromUtf8(uri)));
        EXPECT_TRUE(h) << uri;
        return h;
    }

    // Built for each test, so it is the current factory while that test runs.
    kiv::CNameUriBinder binder{false};
};

// Used both as valid subscribe input and as a request that an output-only handler must refuse.
const char* const subscribeXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<input xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-notifications:subscribe\">"
    "<stream>ab</stream><target-uri>u</target-uri></input>";
// stream "ab", filter absent, target-uri "u", confirmation-token absent
const char* const subscribeData = "00000004 00610062  00  00000002 0075  00";

TEST_F(UriHandlerTest, RequestXmlBecomesTheDataStreamForm)
{
    auto h = handler("/zephlane-notifications/rpc/subscribe");
    ASSERT_TRUE(h);
    // The previous content, longer than the payload, must not survive behind it.
    QByteArray data(64, 'x');
    ASSERT_EQ(h->deserialize(subscribeXml, data), KIV_OK);
    EXPECT_EQ(data.toHex(), hexBytes(subscribeData).toHex());
}

TEST_F(UriHandlerTest, AnswerDataBecomesTheAnswerXml)
{
    auto h = handler("/zephlane-performance-monitoring/rpc/create-monitor");
    ASSERT_TRUE(h);
    // The old text must be replaced, not appended to.
    QString xml = QStringLiteral("old");
    // monitor-id 258, a 64-bit number
    ASSERT_EQ(h->serialize(hexBytes("00000000 00000102"), xml), KIV_OK);
    EXPECT_EQ(xml.toStdString(), std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                  "<output xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-performance-monitoring:"
                                  "create-monitor\"><monitor-id>258</monitor-id></output>\n"));
}

TEST_F(UriHandlerTest, WrongDirectionIsRefused)
{
    // A mon-element handler has only outgoing payload. Deserializing must fail with
    // KIV_ERR_MGMT_BAD_METHOD and leave data untouched.
    auto out = handler("/zephlane-performance-monitoring/monitors/mon-element:[3]");
    QByteArray data("keep");
    int result = 0;
    QString log = loggedBy([&] { result = out->deserialize(subscribeXml, data); });
    EXPECT_EQ(result, KIV_ERR_MGMT_BAD_METHOD);
    EXPECT_EQ(data, QByteArray("keep"));
    EXPECT_TRUE(log.contains(QLatin1String("Trying to deserialize an URI that was defined with outgoing payload only")));

    auto in = handler("/zephlane-notifications/rpc/subscribe");
    QString xml = QStringLiteral("keep");
    // The other direction fails with a different code, KIV_ERR_FAILED, and also leaves xml
    // unchanged.
    log = loggedBy([&] { result = in->serialize(hexBytes(subscribeData), xml); });
    EXPECT_EQ(result, KIV_ERR_FAILED);
    EXPECT_EQ(xml, QStringLiteral("keep"));
    EXPECT_TRUE(log.contains(QLatin1String("Trying to serialize an URI that was defined with incoming payload only")));
}

// The text of the last line logged, without the time and severity in front.
QString lastLine(const QString& log)
{
    // SkipEmptyParts drops the empty piece after the final newline, so last() is the last line
    // with text.
    const QStringList lines = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return QString();
    const QString& line = lines.last();
    // Everything up to and including the first "] " is cut off, and a line without it is returned
    // whole. Example: "x] Cannot decode" gives "Cannot decode".
    const int text = line.indexOf(QLatin1String("] "));
    return text < 0 ? line : line.mid(text + 2);
}

TEST_F(UriHandlerTest, BadAnswerDataGivesInvalidParameterAndNoXml)
{
    struct Case {
        const char* uri;
        const char* data;
        const char* firstLine; // null: no line expected before the last
        const char* lastLine;
        const char* cn;
    };
    // Each case fails during decoding. The stream is empty, or the 64-bit id is seven bytes
    // instead of eight, or one byte trails a complete id, or a list count cannot fit the data. A
    // trailing byte gives the "Didn't read everything" line rather than "Cannot decode".
    const Case cases[] = {
        {"/zephlane-notifications/streams", "", "Problem reading from the stream: 1",
         "Cannot decode the output parameter for ", "notifications/streams"},
        {"/zephlane-performance-monitoring/rpc/create-monitor", "00000000 000001", nullptr,
         "Cannot decode the output parameter for ", "monitor-service/monitors/create"},
        {"/zephlane-performance-monitoring/rpc/create-monitor", "00000000 00000102 00", nullptr,
         "Didn't read everything (invalid type?) for the output parameter of ", "monitor-service/monitors/create"},
        // A list count beyond what the data holds.
        {"/zephlane-notifications/streams", "7fffffff 00000000", nullptr, "Cannot decode the output parameter for ",
         "notifications/streams"},
        // A negative count.
        {"/zephlane-notifications/streams", "ffffffff", nullptr, "Cannot decode the output parameter for ",
         "notifications/streams"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        SCOPED_TRACE(c.data);
        auto h = handler(c.uri);
        QString xml = QStringLiteral("keep");
        int result = 0;
        const QString lines = loggedBy([&] { result = h->serialize(hexBytes(c.data), xml); });
        EXPECT_EQ(result, KIV_ERR_INVALID_PARAMETER);
        // On failure, xml keeps its old text.
        EXPECT_EQ(xml, QStringLiteral("keep"));
        // The last line is the summary naming the common name. The more specific reason, when a
        // case lists one, appears earlier in the log.
        EXPECT_EQ(lastLine(lines), QString::fromUtf8(c.lastLine) + QString::fromUtf8(c.cn)) << lines.toStdString();
        if (c.firstLine) {
            EXPECT_TRUE(lines.contains(QString::fromUtf8(c.firstLine))) << lines.toStdString();
        }
    }
}

TEST_F(UriHandlerTest, BadRequestXmlGivesInvalidParameterAndNoData)
{
    const QString cn = QStringLiteral("notifications/subscribe");
    struct Case {
        const char* xml;
        const char* reason;
    };
    // The cases are: XML that does not parse, an output root where input is expected, the
    // namespace without ":subscribe", a missing target-uri, and an extra element. Each logs its
    // own reason before the same summary line.
    const Case cases[] = {
        {"", "Cannot parse XML: "},
        {"<input xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-notifications:subscribe\"><stream>",
         "Cannot parse XML: "},
        {"<output xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-notifications:subscribe\">"
         "<stream>ab</stream><target-uri>u</target-uri></output>",
         "Wrong element name"},
        {"<input xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-notifications\">"
         "<stream>ab</stream><target-uri>u</target-uri></input>",
         "Invalid XML namespace"},
        {"<input xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-notifications:subscribe\"><stream>ab</stream></input>",
         "Missing XML element target-uri"},
        {"<input xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-notifications:subscribe\">"
         "<stream>ab</stream><target-uri>u</target-uri><extra/></input>",
         "Unread XML elements"},
    };
    // One handler is reused for every case, and each case starts from fresh data.
    auto h = handler("/zephlane-notifications/rpc/subscribe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        QByteArray data("keep");
        int result = 0;
        const QString lines = loggedBy([&] { result = h->deserialize(c.xml, data); });
        EXPECT_EQ(result, KIV_ERR_INVALID_PARAMETER);
        EXPECT_EQ(data, QByteArray("keep"));
        EXPECT_TRUE(lines.contains(QString::fromUtf8(c.reason))) << lines.toStdString();
        EXPECT_EQ(lastLine(lines), QStringLiteral("Cannot fill the object from the XML. For: ") + cn);
    }

    // A value the class refuses: an enum name not in its table.
    auto create = handler("/zephlane-performance-monitoring/rpc/create-monitor");
    QByteArray data("keep");
    int result = 0;
    const QString lines = loggedBy([&] {
        result = create->deserialize("<input xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-performance-monitoring:"
                                     "create-monitor\"><monitor-descriptor><monitor-interval>5</monitor-interval>"
                                     "<host-stats-type>NO SUCH</host-stats-type></monitor-descriptor></input>",
                                     data);
    });
    EXPECT_EQ(result, KIV_ERR_INVALID_PARAMETER);
    EXPECT_EQ(data, QByteArray("keep"));
    EXPECT_EQ(lastLine(lines), QStringLiteral("Cannot fill the object from the XML. For: monitor-service/monitors/create"));
}

// An answer holding a link that cannot be written is a bad payload, not an exception; one whose
// name no binding maps gets an empty href.
TEST_F(UriHandlerTest, LinksInAnswers)
{
    auto h = handler("/zephlane-performance-monitoring/monitors");
    pm::Monitors monitors;
    // "not/bound" is a valid name that no binding maps, so its href is written empty and the call
    // still returns KIV_OK.
    monitors.setMonElementLinks({kiv::YangLink("not/bound")});
    QString xml;
    ASSERT_EQ(h->serialize(rawStreamBytes(monitors), xml), KIV_OK);
    EXPECT_EQ(xml.toStdString(), std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                                  "<monitors xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-performance-monitoring\">"
                                  "<mon-element-link href=\"\"/></monitors>\n"));

    // "bad//name" cannot be turned into a URI. The call returns KIV_ERR_INVALID_PARAMETER, logs
    // the reason, and leaves xml as it was.
    monitors.setMonElementLinks({kiv::YangLink("bad//name")});
    xml = QStringLiteral("keep");
    int result = 0;
    const QString log = loggedBy([&] { result = h->serialize(rawStreamBytes(monitors), xml); });
    EXPECT_EQ(result, KIV_ERR_INVALID_PARAMETER);
    EXPECT_EQ(xml, QStringLiteral("keep"));
    EXPECT_TRUE(log.contains(QLatin1String("Invalid common name while serializing to XML: bad//name")));
}

TEST_F(UriHandlerTest, FreeConversionsWithAnEmptyElementName)
{
    // With no element name the answer is checked but no XML is written.
    QString xml = QStringLiteral("keep");
    // With an empty CommonName and a null element name, the data is still decoded and the call
    // returns true, but xml keeps "keep".
    EXPECT_TRUE(kiv::stream2xml<pm::RpcCreateMonitor::Output>(kiv::CommonName(), pm::namespaceUri, QString(),
                                                              hexBytes("00000000 00000102"), xml));
    EXPECT_EQ(xml, QStringLiteral("keep"));
    QByteArray data;
    // Given the namespace and element name directly, xml2stream produces the same bytes the
    // subscribe handler does.
    EXPECT_TRUE(kiv::xml2stream<sub::RpcSubscribe::Input>(kiv::CommonName(), sub::RpcSubscribe::Input::namespaceUri,
                                                          QStringLiteral("input"), subscribeXml, data));
    EXPECT_EQ(data.toHex(), hexBytes(subscribeData).toHex());
}

} // namespace
