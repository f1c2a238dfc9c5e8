// URIs to common names and back through the product's bindings.
#include "GoldenBindings.h"
#include "UriTestSupport.h"

#include "yang/CNameUriBinder.h"
#include "yang/KivModules.h"
#include "yang/YangXml.h"
#include "yang/ZephlanePerformanceMonitoring.h"

#include <QElapsedTimer>

#include <memory>

namespace {

// The root has a port and a path, so the expectations check that it is prefixed exactly as given.
const QString root = QStringLiteral("https://nms.example:8443/rest");

// Takes ownership of what create returns. A null pointer means no binding matched, and the tests
// check this through the unique_ptr's bool conversion.
std::unique_ptr<kiv::UriHandler> handlerOf(kiv::UriHandlerFactory& factory, const QString& uri)
{
    return std::unique_ptr<kiv::UriHandler>(factory.create(uri));
}

TEST(UriBindingTest, EveryRowMapsItsUriToItsCommonNameAndBack)
{
    // Passing false gives relative URIs with no root.
    kiv::CNameUriBinder relative(false);
    int rows = 0;
    // Each golden row holds a URI, its common name and namespace, its input and output classes,
    // and the relative and absolute URIs expected back.
    for (const GoldenBinding& g : goldenBindings) {
        SCOPED_TRACE(g.row);
        ++rows;
        auto handler = handlerOf(relative, QString::fromUtf8(g.uri));
        // An ASSERT inside the loop ends the whole test, not just this row, since a null handler
        // is used below.
        ASSERT_TRUE(handler);
        EXPECT_EQ(handler->getCN().toString(), QString::fromUtf8(g.commonName));
        EXPECT_EQ(handler->getNs(), QString::fromUtf8(g.ns));
        // A row with an input class must give a handler that takes a request payload; one with an
        // output class must give a handler that gives an answer.
        EXPECT_EQ(handler->hasInput(), g.inClass != nullptr);
        EXPECT_EQ(handler->hasOutput(), g.outClass != nullptr);

        const kiv::CommonName cn(QString::fromUtf8(g.commonName));
        // The reverse mapping starts from the row's own text, not from the handler's name, so the
        // two directions are checked independently.
        const QString back = relative.uriFromCN(cn);
        // uriFromCN returns a null string when no binding maps the name.
        EXPECT_FALSE(back.isNull());
        EXPECT_EQ(back, QString::fromUtf8(g.relative));
        // The relative form is the resource path without its slash: it leads to the same name.
        auto again = handlerOf(relative, QLatin1Char('/') + back);
        ASSERT_TRUE(again);
        // The round trip compares CommonName objects, not their text.
        EXPECT_EQ(again->getCN(), handler->getCN());
    }
    // The fixed count makes rows dropped from or added to the table fail the test.
    EXPECT_EQ(rows, 33);

    // The most recent factory serves the links; the absolute one keeps its root.
    kiv::CNameUriBinder absolute(true);
    // The root must be set before the loop, since uriFromCN and both free converters below give
    // root-prefixed forms.
    absolute.setRootUri(root);
    for (const GoldenBinding& g : goldenBindings) {
        SCOPED_TRACE(g.row);
        const kiv::CommonName cn(QString::fromUtf8(g.commonName));
        EXPECT_EQ(absolute.uriFromCN(cn), root + QString::fromUtf8(g.absolute));
        // The free converters go through the current factory, so here they must match the absolute
        // binder's own output.
        EXPECT_EQ(kiv::convertCn2Uri(QString::fromUtf8(g.commonName)), root + QString::fromUtf8(g.absolute));
        // The reverse converter takes the full absolute URI, root included, and gives back the
        // row's name.
        EXPECT_EQ(kiv::convertUri2Cn(root + QString::fromUtf8(g.absolute)), QString::fromUtf8(g.commonName));
    }
}

// Each URI either reaches exactly one name or none. The cases probe letter case, trailing and
// doubled slashes, a missing colon or key, key counts and extra segments.
TEST(UriBindingTest, FirstMatchingRowAndShapeDecide)
{
    kiv::CNameUriBinder binder(false);
    struct Case {
        const char* uri;
        const char* commonName; // null: no binding matches
    };
    // Worked cases: "" and "/" both reach the modules root, but "//" matches nothing.
    // "flow-element:[1]:[2]" has the wrong number of keys, yet "flow-element:[1]/flow-attributes"
    // fits a one-key binding. The fifth flow key must be a name: "udp" passes, "17" is refused.
    const Case cases[] = {
        {"", "modules/modules"},
        {"/", "modules/modules"},
        {"//", nullptr},
        {"/zephlane-sessions/sessions/", nullptr},
        {"/Zephlane-sessions/sessions", nullptr},
        {"/zephlane-sessions/Sessions", nullptr},
        {"/zephlane-sessions/sessions/session-element:[x]", nullptr},
        {"/zephlane-sessions/sessions/session-element:[]", nullptr},
        {"/zephlane-sessions/sessions/session-element[1]", nullptr},
        {"/zephlane-sessions/sessions/session-element:[1]/other", nullptr},
        {"zephlane-sessions/sessions", nullptr},
        {"/zephlane-flows/flows/flow-element:[1]:[2]", nullptr},
        {"/zephlane-flows/flows/flow-element:[::1]:[1]:[::2]:[2]:[udp]",
         R"(session/flows/flow-element["::1",1,"::2",2,"udp"])"},
        {"/zephlane-flows/flows/flow-element:[::1]:[1]:[::2]:[2]:[17]", nullptr},
        {"/zephlane-flows/flows/flow-element:[1.2.3.4]:[1]:[1.2.3.4]:[2]:[tcp]/flow-attributes",
         R"(session/flows/flow-element["1.2.3.4",1,"1.2.3.4",2,"tcp"]/flow-attributes)"},
        {"/zephlane-flows/flows/flow-element:[1]/flow-attributes", "session/flows/flow-element[1]/flow-attributes"},
        {"/zephlane-performance-monitoring/monitors/mon-element:[3]/reports/report-element:[x]", nullptr},
        {"/zephlane-performance-monitoring/rpc/create-monitor/", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        auto handler = handlerOf(binder, QString::fromUtf8(c.uri));
        // A null expectation means create must return nullptr.
        if (!c.commonName) {
            EXPECT_FALSE(handler);
            continue;
        }
        ASSERT_TRUE(handler);
        EXPECT_EQ(handler->getCN().toString(), QString::fromUtf8(c.commonName));
    }

    struct Back {
        const char* commonName;
        const char* uri; // null: no binding maps the name
    };
    // A name with the wrong element or key count maps to nothing. A five-parameter flow name maps
    // to five bracketed keys, and the quotes around string parameters do not reach the URI.
    const Back backs[] = {
        {"monitor-service/monitors/mon-element[1,2]", nullptr},
        {"monitor-service/monitors/mon-element", nullptr},
        {"monitor-service/monitors/other[1]", nullptr},
        {"", nullptr},
        {R"(session/flows/flow-element[1,2,3,4,5])", "zephlane-flows/flows/flow-element:[1]:[2]:[3]:[4]:[5]"},
        {"session/flows/flow-element[9]", "zephlane-flows/flows/flow-element:[9]"},
        // A parameter is put in as it stands, placeholders and all.
        {R"(monitor-service/monitors/mon-element["$2"])", "zephlane-performance-monitoring/monitors/mon-element:[$2]"},
        {R"(monitor-service/monitors/mon-element["$1.1"]/reports/report-element["$5.1"])",
         "zephlane-performance-monitoring/monitors/mon-element:[$1.1]/reports/report-element:[$5.1]"},
    };
    for (const Back& b : backs) {
        SCOPED_TRACE(b.commonName);
        const QString uri = binder.uriFromCN(kiv::CommonName(QString::fromUtf8(b.commonName)));
        if (b.uri) {
            EXPECT_EQ(uri, QString::fromUtf8(b.uri));
        } else {
            // A null string is required here, not merely an empty one.
            EXPECT_TRUE(uri.isNull());
        }
    }
}

// Addresses must not reach over brackets or slashes into the next key or segment, and what they
// capture must be an address.
TEST(UriBindingTest, FlowKeysAreAddressesPortsAndProtocolNames)
{
    kiv::CNameUriBinder binder(false);
    // Each refused URI breaks one rule. An address stops at its closing bracket, "x" is not an
    // address, and "g" and "h" are not hex digits. Nine groups are too many, and a port above
    // 65535 or too long to fit is refused. An IPv4 part above 255 fails, and a '%' needs a zone
    // after it.
    const char* const refused[] = {
        "/zephlane-flows/flows/flow-element:[a::b]:[1]:[::1]:[2]:[udp]/x/..::]:[3]:[tcp]",
        "/zephlane-flows/flows/flow-element:[::1]:[1]:[a::]/flow-attributes/[:[2]:[udp]",
        "/zephlane-flows/flows/flow-element:[::1]:[1]:[x]:[1]:[::1]:[2]:[udp]",
        "/zephlane-flows/flows/flow-element:[a:b:c:d:e:f:g:h]:[1]:[::1]:[2]:[udp]",
        "/zephlane-flows/flows/flow-element:[1:2:3:4:5:6:7:8:9]:[1]:[::1]:[2]:[udp]",
        "/zephlane-flows/flows/flow-element:[::1]:[65536]:[::1]:[2]:[udp]",
        "/zephlane-flows/flows/flow-element:[::1]:[1]:[::1]:[99999999999999999999]:[udp]",
        "/zephlane-flows/flows/flow-element:[1.2.3.256]:[1]:[::1]:[2]:[udp]",
        "/zephlane-flows/flows/flow-element:[::1%]:[1]:[::1]:[2]:[udp]",
    };
    for (const char* uri : refused) {
        SCOPED_TRACE(uri);
        EXPECT_FALSE(handlerOf(binder, QString::fromUtf8(uri)));
    }
    // The accepted cases sit at the limits: ports 0 and 65535, an IPv4-mapped address, eight full
    // groups, zone ids after '%', and a protocol name other than tcp or udp.
    const char* const accepted[] = {
        "/zephlane-flows/flows/flow-element:[::ffff:192.0.2.1]:[0]:[1:2:3:4:5:6:7:8]:[65535]:[sctp]",
        "/zephlane-flows/flows/flow-element:[fe80::1%eth0]:[1]:[fe80::2%25]:[2]:[udp]",
    };
    for (const char* uri : accepted) {
        SCOPED_TRACE(uri);
        auto handler = handlerOf(binder, QString::fromUtf8(uri));
        ASSERT_TRUE(handler);
        // The flow name has three elements, and its last one holds all five keys as parameters.
        EXPECT_EQ(handler->getCN().size(), 3);
        EXPECT_EQ(handler->getCN().at(2).size(), 5);
    }
}

TEST(UriBindingTest, HostileUrisAndNamesFailCleanlyAndAreLoggedShort)
{
    kiv::CNameUriBinder binder(false);
    // The address key holds long runs of letters and colons; rejecting it must fit within the time
    // bound checked below.
    const QString colons = QStringLiteral("/zephlane-flows/flows/flow-element:[") + QString(20000, QLatin1Char('a')) +
                           QStringLiteral(":a:a:a:a:a:a:a::") + QString(20000, QLatin1Char(':')) +
                           QStringLiteral("]:[1]:[::1]:[2]:[udp]");
    // The key is never closed and consists of 300000 brackets followed by 300000 dots.
    const QString junk = QStringLiteral("/zephlane-flows/flows/flow-element:[") +
                         QString(300000, QLatin1Char('[')) + QString(300000, QLatin1Char('.'));
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(handlerOf(binder, colons));
    EXPECT_FALSE(handlerOf(binder, junk));
    // The URI is 1 << 20 slashes, about a million characters.
    EXPECT_FALSE(handlerOf(binder, QString(1 << 20, QLatin1Char('/'))));
    // All three rejections together must take less than 20 seconds.
    EXPECT_LT(timer.elapsed(), 20000);

    // An href that no binding maps makes the document unreadable; the message keeps its head.
    const QString longHref = QStringLiteral("/nothing/") + QString(100000, QLatin1Char('x'));
    // convertUri2Cn throws YangReaderError for an href that no binding maps. For this
    // 100009-character href, the message must keep the start of the href and stay under 1000
    // characters.
    try {
        kiv::convertUri2Cn(longHref);
        ADD_FAILURE() << "no error for an unbound href";
    } catch (const kiv::YangReaderError& e) {
        const QString message = QString::fromUtf8(e.what());
        EXPECT_TRUE(message.contains(QLatin1String("/nothing/xxx")));
        EXPECT_LT(message.size(), 1000);
    }

    // A common name too long to parse is refused without its whole text in the log.
    const QString longName = QStringLiteral("a/") + QString(60000, QLatin1Char('b'));
    QString longMessage;
    QString shortMessage;
    // loggedBy collects what is logged while the lambda runs; the checks come after it returns.
    const QString log = loggedBy([&] {
        try {
            kiv::convertCn2Uri(longName);
        } catch (const kiv::YangReaderError& e) {
            longMessage = QString::fromUtf8(e.what());
        }
        try {
            kiv::convertCn2Uri(QStringLiteral("a//b"));
        } catch (const kiv::YangReaderError& e) {
            shortMessage = QString::fromUtf8(e.what());
        }
    });
    // The message for the 60002-character name keeps its fixed prefix and the start of the name,
    // but stays under 1000 characters.
    EXPECT_TRUE(longMessage.startsWith(QLatin1String("Invalid common name while serializing to XML: a/bbb")));
    EXPECT_LT(longMessage.size(), 1000);
    // A short invalid name is quoted whole.
    EXPECT_EQ(shortMessage, QStringLiteral("Invalid common name while serializing to XML: a//b"));
    // Both failures together log under 2000 characters.
    EXPECT_LT(log.size(), 2000);
}

// A factory of the test's own with reverse templates that name what the name does not have.
class FaultyFactory : public kiv::UriHandlerFactory {
public:
    // Passing false gives relative URIs. Every add pairs the same pattern and name with its own
    // reverse template, and uriFromCN tries them in the order added.
    FaultyFactory() : kiv::UriHandlerFactory(false)
    {
        // $3 names a third element, which the two-element name a/b lacks.
        add("/a/b", "a/b", "/x/$3");
        // $1.1 names a parameter, and element a has none.
        add("/a/b", "a/b", "/y/$1.1");
        // This template can be filled: element 2, then element 1, giving "z/b/a" without the
        // leading slash.
        add("/a/b", "a/b", "/z/$2/$1");
        // For c["v$1.1"], $1.2 names a parameter the name lacks, so this template fails partway
        // and the search moves on.
        add("/c", "c[1]", "/c/$1.0:$1.1:$1.2");
        // Worked example: $1.1 puts in the parameter text v$1.1, then $1 adds the element c. The
        // inserted "$1.1" is left as it is, so the result is "c/v$1.1c".
        add("/c", "c[1]", "/c/$1.1$1");
    }

private:
    // Each binding uses the Modules class, namespace and name; only the pattern, name and template
    // differ between them.
    void add(const char* pattern, const char* cn, const char* reverse)
    {
        addBinding(new FactoryTOut<km::Modules>(km::Modules::namespaceUri, QLatin1String(pattern),
                                                QLatin1String(cn), QLatin1String(reverse), km::Modules::name));
    }
};

TEST(UriBindingTest, UnfillablePlaceholderLogsAndTheSearchGoesOn)
{
    FaultyFactory factory;
    QString uri;
    // The first two bindings cannot fill their templates; the third can.
    QString lines = loggedBy([&] { uri = factory.uriFromCN(kiv::CommonName(QStringLiteral("a/b"))); });
    EXPECT_EQ(uri, QStringLiteral("z/b/a"));
    // Each skipped binding logs the placeholder it could not fill, its template and the name.
    EXPECT_TRUE(lines.contains(QLatin1String("Invalid element position $3 in reverse URI=/x/$3 for common name: a/b")));
    EXPECT_TRUE(
        lines.contains(QLatin1String("Invalid parameter position $1.1 in reverse URI=/y/$1.1 for common name: a/b")));
    // Text taken from the name is not searched for placeholders again.
    lines = loggedBy([&] { uri = factory.uriFromCN(kiv::CommonName(QStringLiteral(R"(c["v$1.1"])"))); });
    EXPECT_EQ(uri, QStringLiteral("c/v$1.1c"));
    EXPECT_TRUE(lines.contains(QLatin1String("Invalid parameter position $1.2 in reverse URI=/c/$1.0:$1.1:$1.2")));
}

TEST(UriBindingTest, LinksReadAndWriteThroughTheCurrentBinder)
{
    pm::Monitors monitors;
    // The second link's parameter is quoted text; when read back, it comes out bare.
    monitors.setMonElementLinks({kiv::YangLink("monitor-service/monitors/mon-element[1]"),
                                 kiv::YangLink(R"(monitor-service/monitors/mon-element["22"])")});
    // Hrefs are written relative, with no leading slash and no percent-encoding. The trailing
    // newline is part of what yang2xml writes.
    const QByteArray relativeXml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<monitors xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-performance-monitoring\">"
        "<mon-element-link href=\"zephlane-performance-monitoring/monitors/mon-element:[1]\"/>"
        "<mon-element-link href=\"zephlane-performance-monitoring/monitors/mon-element:[22]\"/>"
        "</monitors>\n";
    // For reading, both a root-prefixed href with encoded brackets and a slash-led relative href
    // must map back to names.
    const QByteArray absoluteXml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<monitors xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-performance-monitoring\">"
        "<mon-element-link href=\"https://nms.example:8443/rest/zephlane-performance-monitoring/monitors/"
        "mon-element%3A%5B1%5D\"/>"
        "<mon-element-link href=\"/zephlane-performance-monitoring/monitors/mon-element:[22]\"/>"
        "</monitors>";
    const QString ns = pm::Monitors::namespaceUri;
    {
        // Constructing this binder makes it current, so the conversions in this block use relative
        // URIs.
        kiv::CNameUriBinder binder(false);
        EXPECT_EQ(kiv::yang2xml(ns, "monitors", monitors).toStdString(), relativeXml.toStdString());
        pm::Monitors read;
        ASSERT_TRUE(kiv::xml2yang(ns, "monitors", relativeXml, read));
        ASSERT_EQ(read.getMonElementLinks().size(), 2);
        EXPECT_EQ(read.getMonElementLinks().at(0).uri, QStringLiteral("monitor-service/monitors/mon-element[1]"));
        // Read back as the binder writes the name: a digit parameter is bare.
        EXPECT_EQ(read.getMonElementLinks().at(1).uri, QStringLiteral("monitor-service/monitors/mon-element[22]"));
    }
    {
        // A new current binder with the root, so the absolute href can be read.
        kiv::CNameUriBinder binder(true);
        binder.setRootUri(root);
        pm::Monitors read;
        ASSERT_TRUE(kiv::xml2yang(ns, "monitors", absoluteXml, read));
        EXPECT_EQ(read.getMonElementLinks().at(0).uri, QStringLiteral("monitor-service/monitors/mon-element[1]"));
        EXPECT_EQ(read.getMonElementLinks().at(1).uri, QStringLiteral("monitor-service/monitors/mon-element[22]"));

        // An href that no binding maps is a reading error; the link's trial is undone, so the
        // document fails on the element left unread.
        QByteArray unbound = relativeXml;
        // No binding maps mon-element:[x].
        unbound.replace("mon-element:[22]", "mon-element:[x]");
        pm::Monitors refused;
        bool ok = true;
        const QString log = loggedBy([&] { ok = kiv::xml2yang(ns, "monitors", unbound, refused); });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.contains(QLatin1String("Unread XML elements at the end of monitors")))
            << log.toStdString();
    }
}

TEST(UriBindingTest, OnlyTheCurrentFactoryTakesTheConvertersAway)
{
    const QString cn = QStringLiteral("monitor-service/monitors");
    {
        auto older = std::make_unique<kiv::CNameUriBinder>(false);
        kiv::CNameUriBinder current(false);
        // The older binder is destroyed while current still exists, and the converters must keep
        // working through current.
        older.reset();
        EXPECT_EQ(kiv::convertCn2Uri(cn), QStringLiteral("zephlane-performance-monitoring/monitors"));
    }
    // With no binder left, names pass unchanged.
    EXPECT_EQ(kiv::convertCn2Uri(cn), cn);
    EXPECT_EQ(kiv::convertUri2Cn(QStringLiteral("/x")), QStringLiteral("/x"));
}

} // namespace
