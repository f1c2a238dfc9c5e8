// Notification senders against a TLS receiver of the test's own: queue order and the request on
// the wire, the station session kept alive after each delivery, the retry schedule and giving a
// host up, a station that never answers under a full buffer, refused certificates, refused
// requests, and a sender that is released while it still has work.
#include "management/KivNetworkAccessManager.h"
#include "management/ManagementDispatcher.h"
#include "management/NotifManager.h"

#include "core/CallDispatcher.h"
#include "core/ClientAttributes.h"
#include "core/Function.h"
#include "kiv/FunctionIds.h"

#include "runtime/MainEventLoop.h"

#include "../tls/TlsTestSupport.h"
#include "StationReceiver.h"

#include <QPointer>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <vector>

using namespace kiv;
using kivtest::Configuration;
using kivtest::LogCapture;
using kivtest::Pki;
using kivtest::pumpUntil;
using kivtest::StationReceiver;

namespace {

// Each case rewrites the document under the session root, then, for roots starting with '/',
// rewrites the result again and expects no change. Roots without the slash are skipped for that
// second check: "kiv/a" is still relative, so a second pass would give "kiv/kiv/a". Worked case:
// root "/kiv" and text "a/b c" become "/kiv/a/b%20c": exactly one slash joins root and text (root
// "/kiv/" also gives "/kiv/a"), and the space is percent-encoded.
TEST(RewriteUriElements, RelativeTextsBecomePathsUnderTheRoot)
{
    // root stays a C string so the test can read its first byte; for the empty root that byte is
    // '\0', which skips the second-pass check.
    struct Case {
        const char* root;
        QByteArray document;
        QByteArray expected;
    } cases[] = {
        {"/kiv", "<r><hs-report-uri>a/b c</hs-report-uri></r>", "<r><hs-report-uri>/kiv/a/b%20c</hs-report-uri></r>"},
        {"/kiv/", "<x-uri>a</x-uri>", "<x-uri>/kiv/a</x-uri>"},
        {"", "<x-uri>a</x-uri>", "<x-uri>/a</x-uri>"},
        {"kiv", "<x-uri>a</x-uri>", "<x-uri>kiv/a</x-uri>"},
        // Each byte counts as one Latin-1 character before its UTF-8 bytes are encoded.
        {"/kiv", "<x-uri>\xc3\xa9~-._</x-uri>", "<x-uri>/kiv/%C3%83%C2%A9~-._</x-uri>"},
        {"/kiv", "<x-uri>/abs</x-uri><y-uri>http://h/p</y-uri><z-uri>https://h/q</z-uri>",
         "<x-uri>/abs</x-uri><y-uri>http://h/p</y-uri><z-uri>https://h/q</z-uri>"},
        {"/kiv", "<a-uri>p</a-uri><b>-uri></b><c-uri>q<d/></c-uri>",
         "<a-uri>/kiv/p</a-uri><b>-uri>/kiv/</b><c-uri>/kiv/q%3Cd/%3E</c-uri>"},
        // No "</" after an opening: the whole document stays as it is, earlier elements too.
        {"/kiv", "<a-uri>p</a-uri><b-uri>q", "<a-uri>p</a-uri><b-uri>q"},
        // A closing tag cut off by the end of the document.
        {"/kiv", "<a-uri>p</a-u", "<a-uri>/kiv/p</a-u"},
        {"/kiv", "<a-uri></a-uri>", "<a-uri>/kiv/</a-uri>"},
        {"/kiv", "no elements", "no elements"},
    };
    // The cases show the matching rules. Any text ending in "-uri>" opens an element, even inside
    // "<b>-uri>". Its content runs to the next "</", with inner markup percent-encoded as in
    // "q%3Cd/%3E". Absolute paths and http or https URLs are kept as they are.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document.toStdString());
        const QByteArray once = NotifManager::rewriteUriElements(c.document, QLatin1String(c.root));
        EXPECT_EQ(once, c.expected);
        // Only rooted results must be fixed points, so a sender may rewrite a stored notification
        // again without changing it.
        if (c.root[0] == '/') {
            EXPECT_EQ(NotifManager::rewriteUriElements(once, QLatin1String(c.root)), once);
        }
    }
}

// Stands for the management endpoint's keep-alive.
class KeepAliveStandIn : public FunctionsImplementation {
public:
    QString name() const override { return QStringLiteral("Management"); }
    // Logs the id of every session the management keep-alive is called for, in call order. The
    // delivery tests compare this list to count successful deliveries, since the sender keeps its
    // session alive once per delivered notification.
    int updateNMSSession(ClientSessionInfo& session)
    {
        sessions.push_back(session.getId());
        return 0;
    }
    // One entry per keep-alive call, duplicates kept, so three deliveries on one session give
    // three equal ids.
    std::vector<quint32> sessions;
};

// Stands for the subscription tables: the host's pairs, dropped from the sender one by one and
// the sender released after the last, when the host is given up.
class Subscriptions : public NotifSubscriptionManagerInterface {
public:
    // Records who was given up, then removes each configured pair from the sender before releasing
    // it. Tests then wait for the QPointer in the fixture to turn null to see that the sender went
    // away.
    void unsubscribeHost(ClientSessionInfo& session, const QString& hostKey) override
    {
        givenUp.emplace_back(session.getId(), hostKey);
        for (const auto& pair : pairs)
            sender->removeSubscription(pair.first, pair.second);
        sender->release();
    }
    void onPingNMSSuccess(const QString&, const QUrl&) override {}
    void forgetStation(const QUrl&) override {}

    // Not owned; makeSender points it at the newest sender, so give-ups act on that one.
    NotifManager* sender = nullptr;
    // Pairs dropped on give-up. An empty list, as in the refused-request test, makes a give-up
    // remove nothing.
    std::vector<std::pair<QString, QUrl>> pairs;
    std::vector<std::pair<quint32, QString>> givenUp;
};

// The trust store naming the CA the client checks each station's certificate against.
const QString Trust = QStringLiteral("[Trust Store]\nMY_CA/certificate = file:ca.pem\n");
const QString ClientIdentity = QStringLiteral("[Identity]\ncertificate = file:client.pem\nprivate_key = file:client.key\n");
// The files the identity and trust sections point to, handed to the test configuration with its
// text.
const QStringList ClientFiles = {QStringLiteral("client.pem"), QStringLiteral("client.key"), QStringLiteral("ca.pem")};

// Builds notification n with a sequence number, so a received body shows which notification it
// was. It also holds a relative report URI, so with root "/kiv" the body on the wire carries
// "/kiv/reports/n".
QByteArray document(int n)
{
    return QStringLiteral("<notification><seq>%1</seq><hs-report-uri>reports/%1</hs-report-uri></notification>")
        .arg(n)
        .toUtf8();
}

class NotificationDelivery : public ::testing::Test {
protected:
    // Installs a dispatcher holding only the keep-alive function as the management dispatcher, so
    // a sender's keep-alive calls land in _standIn. The session's credentials carry the root
    // "/kiv" that notification bodies are rewritten under.
    void SetUp() override
    {
        KIV_REQUIRE_PKI();
        MainEventLoop::switchToUsingMainThread(true);
        _dispatcher = std::make_unique<CallDispatcher>(false, LoggerRepository::getLogger("test.management"));
        _keepAlive = std::make_unique<FunctionNone<KeepAliveStandIn>>(&_standIn, fid::management::KeepAlive,
                                                                      &KeepAliveStandIn::updateNMSSession);
        _dispatcher->registerFunction(_keepAlive.get());
        setManagementDispatcher(_dispatcher.get());
        _session = std::make_unique<ClientSessionInfo>(true);
        _session->setData(SessionCredentials::clientDataKey,
                          new SessionCredentials(Credentials(QString(), QStringLiteral("station"), QStringLiteral("/kiv"))));
    }
    // Releases a sender still alive, then flushes deferred deletions, so every released sender is
    // destroyed before the dispatcher is unhooked and the network access manager is destroyed.
    void TearDown() override
    {
        if (_sender)
            _sender->release();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        setManagementDispatcher(nullptr);
        if (_dispatcher)
            _dispatcher->unregisterFunction(_keepAlive.get());
        _conf.reset();
        KivNetworkAccessManager::destroyInstance();
        MainEventLoop::switchToUsingMainThread(false);
    }

    // Builds the client identity, the trust store and the given [Notification] section into a
    // fresh configuration. The last test calls it twice and builds a sender after each call.
    void configure(const QString& notification)
    {
        _conf = std::make_unique<Configuration>(ClientIdentity + Trust + QStringLiteral("[Notification]\n") + notification,
                                                ClientFiles);
        ASSERT_TRUE(_conf->ok);
    }
    // A sender for the station's host, its subscriptions the given pairs.
    NotifManager& makeSender(const StationReceiver& station, std::vector<std::pair<QString, QUrl>> pairs,
                             int replyTimeoutMs = KivNetworkReply::defaultTimeoutMs)
    {
        // The host key is "localhost:<port>", the same text a give-up must report for the
        // station's host.
        _sender = new NotifManager(&_subscriptions, *_session, QStringLiteral("localhost:%1").arg(station.port()),
                                   replyTimeoutMs);
        _subscriptions.sender = _sender;
        _subscriptions.pairs = std::move(pairs);
        return *_sender;
    }

    // A private machine: the peer's revocation check reads this store, not the host's.
    kivtest::MachineStores _machine;
    KeepAliveStandIn _standIn;
    std::unique_ptr<CallDispatcher> _dispatcher;
    std::unique_ptr<FunctionNone<KeepAliveStandIn>> _keepAlive;
    std::unique_ptr<ClientSessionInfo> _session;
    std::unique_ptr<Configuration> _conf;
    Subscriptions _subscriptions;
    // Turns null once the sender is deleted, so tests can wait for a released sender to go away,
    // and TearDown releases only a sender that is still alive.
    QPointer<NotifManager> _sender;
};

// Three notifications on two streams go to one host. They must arrive in queue order, each with
// its rewritten body and exactly two headers, and each success must refresh the session once.
TEST_F(NotificationDelivery, PostsInQueueOrderAndKeepsTheStationAlive)
{
    configure(QString());
    StationReceiver station(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("200"));
    ASSERT_TRUE(station.ok());
    const QUrl flows(station.url(QStringLiteral("/n")));
    // Whatever a station's URL holds arrives percent-encoded on the one request line.
    const QUrl injected(station.url(QStringLiteral("/n%0D%0AX-Injected:%20yes")));
    NotifManager& sender = makeSender(station, {{QStringLiteral("zephlane-flows"), flows}});
    sender.notify(QStringLiteral("zephlane-flows"), flows, document(1), true);
    sender.notify(QStringLiteral("zephlane-sessions"), injected, document(2), true);
    sender.notify(QStringLiteral("zephlane-flows"), flows, document(3), true);
    // The first notification is posted at once, while the other two wait, so only one request is
    // in flight at a time.
    EXPECT_EQ(sender.outstanding(), 1u);
    // Both conditions together mean all three were delivered and nothing is left.
    ASSERT_TRUE(pumpUntil([&] { return _standIn.sessions.size() == 3 && sender.queued() == 0; }));

    const std::vector<StationReceiver::Request> requests = station.requests();
    ASSERT_EQ(requests.size(), 3u);
    using Headers = std::vector<std::pair<QString, QString>>;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The expected body is the rewrite under the session root, so each body is rewritten
        // exactly once before it is sent.
        const QByteArray expected = NotifManager::rewriteUriElements(document(i + 1), QStringLiteral("/kiv"));
        EXPECT_TRUE(expected.contains("<hs-report-uri>/kiv/reports/"));
        EXPECT_EQ(requests[i].body, expected);
        EXPECT_EQ(requests[i].headers, (Headers{{QStringLiteral("Content-Type"), QStringLiteral("application/xml; charset=utf-8")},
                                                {QStringLiteral("Content-length"), QString::number(expected.size())}}));
    }
    EXPECT_EQ(requests[0].requestLine, QStringLiteral("POST /n HTTP/1.0\r\n"));
    // The CR and LF from the URL stay percent-encoded, so no extra header line reaches the
    // station.
    EXPECT_EQ(requests[1].requestLine, QStringLiteral("POST /n%0D%0AX-Injected:%20yes HTTP/1.0\r\n"));
    EXPECT_EQ(_standIn.sessions, std::vector<quint32>(3, _session->getId()));
    EXPECT_TRUE(_subscriptions.givenUp.empty());
}

// Two retries one second apart against a station answering 500 each time. The head notification is
// tried three times, then the host is given up and the second notification is never posted.
TEST_F(NotificationDelivery, RetriesOnScheduleThenGivesTheHostUp)
{
    // A root without a leading slash: a rewrite on each try would prefix it again.
    _session->setData(SessionCredentials::clientDataKey,
                      new SessionCredentials(Credentials(QString(), QStringLiteral("station"), QStringLiteral("kiv"))));
    // "1 1" means two retries, each after 1000 ms (the last test shows these values read as
    // seconds).
    configure(QStringLiteral("retry_times = 1 1\n"));
    StationReceiver station(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("500"));
    ASSERT_TRUE(station.ok());
    const QUrl url(station.url(QStringLiteral("/n")));
    LogCapture log;
    NotifManager& sender = makeSender(station, {{QStringLiteral("zephlane-flows"), url}});
    sender.notify(QStringLiteral("zephlane-flows"), url, document(1), true);
    sender.notify(QStringLiteral("zephlane-flows"), url, document(2), true);
    ASSERT_TRUE(pumpUntil([&] { return !_subscriptions.givenUp.empty(); }, 20000));
    // Not asserted here; the check just below reports a sender that was never deleted.
    pumpUntil([&] { return _sender.isNull(); }, 2000);

    EXPECT_TRUE(_sender.isNull());
    const std::vector<StationReceiver::Request> requests = station.requests();
    // One try plus two retries gives three requests, all carrying notification 1.
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests)
        EXPECT_EQ(request.body, requests[0].body);
    // A root without a slash shows up unprefixed twice, so the bodies were not rewritten again on
    // the retries.
    EXPECT_TRUE(requests[0].body.contains("<hs-report-uri>kiv/reports/1<"));
    const QString text = log.text();
    EXPECT_EQ(text.count(QStringLiteral("Failed to send notification to localhost, will retry")), 2);
    EXPECT_EQ(text.count(QStringLiteral("Failed to send notification, retry timed-out. Unsubscribing all urls with host "
                                        "localhost and port %1").arg(station.port())),
              1);
    ASSERT_EQ(_subscriptions.givenUp.size(), 1u);
    EXPECT_EQ(_subscriptions.givenUp[0], std::make_pair(_session->getId(), QStringLiteral("localhost:%1").arg(station.port())));
    // No delivery succeeded, so no keep-alive was made.
    EXPECT_TRUE(_standIn.sessions.empty());
}

// The station never answers. The sender's reply time-out is one second and its buffer holds 20
// notifications.
TEST_F(NotificationDelivery, StalledStationUnderAFullBuffer)
{
    configure(QStringLiteral("buffer_size = 20\n"));
    StationReceiver station(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("stall"));
    ASSERT_TRUE(station.ok());
    const QUrl url(station.url(QStringLiteral("/n")));
    LogCapture log;
    NotifManager& sender = makeSender(station, {{QStringLiteral("zephlane-flows"), url}}, 1000);
    sender.notify(QStringLiteral("zephlane-flows"), url, document(1), true);
    ASSERT_TRUE(pumpUntil([&] { return station.requests().size() == 1; }));
    for (int n = 2; n <= 21; ++n)
        sender.notify(QStringLiteral("zephlane-flows"), url, document(n), true);
    // The in-flight notification stays counted in the queue: 1 + 20 = 21 exceeds 20, so the oldest
    // (seq 1) is dropped and seq 2 to 21 remain, with one buffer-full log line.
    EXPECT_EQ(sender.queued(), 20u);
    EXPECT_EQ(sender.outstanding(), 1u);
    // The time-out ends the first request; its notification left the queue meanwhile, so the
    // next one goes instead of a second copy.
    ASSERT_TRUE(pumpUntil([&] { return station.requests().size() == 2; }));
    // Exactly one connection was closed, the one that timed out.
    EXPECT_EQ(station.events(QStringLiteral("closed")), 1);
    // Lets 300 ms pass with a condition that is never true, to show that no third request goes out
    // while the second one stalls too.
    pumpUntil([] { return false; }, 300);

    const std::vector<StationReceiver::Request> requests = station.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].body.contains("<seq>1</seq>"));
    EXPECT_TRUE(requests[1].body.contains("<seq>2</seq>"));
    EXPECT_EQ(log.text().count(QStringLiteral("Notification buffer full, dropping oldest notification")), 1);
    EXPECT_EQ(sender.outstanding(), 1u);
}

// Each server identity must fail the TLS handshake. No request reaches the station, no session is
// kept alive, and the host is given up each time.
TEST_F(NotificationDelivery, RefusedCertificatesPostNothing)
{
    configure(QStringLiteral("retry_times = 0\n"));
    for (const char* certificate : {"stranger", "wronghost"}) {
        SCOPED_TRACE(certificate);
        StationReceiver station(Pki::instance().dir(), QLatin1String(certificate), QStringLiteral("200"));
        ASSERT_TRUE(station.ok());
        const QUrl url(station.url(QStringLiteral("/n")));
        LogCapture log;
        // Cleared each round, because each round's new sender must give up its own host.
        _subscriptions.givenUp.clear();
        // The previous round's sender was released by its give-up, so the fixture now tracks only
        // this one.
        NotifManager& sender = makeSender(station, {{QStringLiteral("zephlane-flows"), url}});
        sender.notify(QStringLiteral("zephlane-flows"), url, document(1), true);
        ASSERT_TRUE(pumpUntil([&] { return !_subscriptions.givenUp.empty(); }));
        EXPECT_TRUE(station.requests().empty());
        const QString text = log.text();
        EXPECT_TRUE(text.contains(QStringLiteral("SSL error "))) << text.toStdString();
        EXPECT_EQ(text.count(QStringLiteral("Cannot send notification to ") + url.toString()), 2);
        EXPECT_TRUE(_standIn.sessions.empty());
    }
}

// A URL with a query is refused at once, without queueing. Later, a failed head that gets
// unsubscribed while it waits for its retry is dropped, and the timer sends the next notification
// instead.
TEST_F(NotificationDelivery, RefusedRequestMovesOnAndUnsubscribedHeadIsNotRetried)
{
    configure(QStringLiteral("retry_times = 1\n"));
    StationReceiver station(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("500"));
    ASSERT_TRUE(station.ok());
    const QUrl good(station.url(QStringLiteral("/n")));
    const QUrl refused(QStringLiteral("https://localhost:%1/n?q=1").arg(station.port()));
    LogCapture log;
    // No pairs, so a give-up, if one came, would leave the subscriptions untouched.
    NotifManager& sender = makeSender(station, {});
    sender.notify(QStringLiteral("a"), refused, document(1), true);
    EXPECT_EQ(sender.queued(), 0u);
    EXPECT_TRUE(log.text().contains(QStringLiteral("Could not send notification to ") + refused.toString()
                                    + QStringLiteral(" for stream a payload ")));
    sender.notify(QStringLiteral("a"), good, document(2), true);
    sender.notify(QStringLiteral("b"), good, document(3), true);
    // The head fails and waits for its retry; unsubscribed meanwhile, it is not tried again:
    // the next notification goes when the timer fires.
    ASSERT_TRUE(pumpUntil([&] { return log.text().contains(QStringLiteral("will retry")); }));
    // Unsubscribing stream "a" takes the waiting head out of the queue, leaving only seq 3.
    sender.removeSubscription(QStringLiteral("a"), good);
    EXPECT_EQ(sender.queued(), 1u);
    // The second request carries seq 3, not seq 2 again.
    ASSERT_TRUE(pumpUntil([&] { return station.requests().size() == 2; }));
    const std::vector<StationReceiver::Request> requests = station.requests();
    EXPECT_TRUE(requests[0].body.contains("<seq>2</seq>"));
    EXPECT_TRUE(requests[1].body.contains("<seq>3</seq>"));
}

// The sender is released while one request stalls and one more is queued, and its session is
// destroyed right after. Later notifications are ignored. The connection is closed and the sender
// is deleted without touching the session or giving up the host.
TEST_F(NotificationDelivery, ReleasedSenderLeavesItsSessionAlone)
{
    configure(QString());
    StationReceiver station(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("stall"));
    ASSERT_TRUE(station.ok());
    const QUrl url(station.url(QStringLiteral("/n")));
    NotifManager& sender = makeSender(station, {{QStringLiteral("zephlane-flows"), url}});
    sender.notify(QStringLiteral("zephlane-flows"), url, document(1), true);
    sender.notify(QStringLiteral("zephlane-flows"), url, document(2), true);
    ASSERT_TRUE(pumpUntil([&] { return station.requests().size() == 1; }));
    sender.release();
    // Destroyed right away, so any keep-alive after the release would reach a dead session; the
    // empty keep-alive list confirms none was made.
    _session.reset();
    sender.notify(QStringLiteral("zephlane-flows"), url, document(3), true);
    EXPECT_TRUE(pumpUntil([&] { return station.events(QStringLiteral("closed")) == 1; }));
    EXPECT_TRUE(pumpUntil([&] { return _sender.isNull(); }));
    EXPECT_EQ(station.requests().size(), 1u);
    EXPECT_TRUE(_standIn.sessions.empty());
    EXPECT_TRUE(_subscriptions.givenUp.empty());
}

TEST_F(NotificationDelivery, ConfigurationHeldToWhatWorks)
{
    // Out-of-range values are held to usable ones. Buffer size 0 becomes 1. Retry values in
    // seconds become milliseconds, with -5 raised to 0 and 3000000 s (3e9 ms, above the int
    // maximum) capped at that maximum. Each adjustment is logged.
    configure(QStringLiteral("buffer_size = 0\nretry_times = -5  3000000 2\n"));
    LogCapture log;
    // A sender on the stack that is never notified, so it opens no connection and TearDown does
    // not release it.
    NotifManager sender(&_subscriptions, *_session, QStringLiteral("localhost:1"));
    EXPECT_EQ(sender.bufferSize(), 1u);
    EXPECT_EQ(sender.retryIntervals(), (QList<qint64>{0, std::numeric_limits<int>::max(), 2000}));
    const QString text = log.text();
    EXPECT_TRUE(text.contains(QStringLiteral("[Notification] buffer_size 0")));
    // Two retry values were adjusted, -5 and 3000000, so two warnings appear.
    EXPECT_EQ(text.count(QStringLiteral("[Notification] retry_times: ")), 2);

    configure(QString());
    // The defaults: 20 buffered notifications and seven retries at 1, 1, 1, 2, 4, 8 and 16
    // seconds.
    NotifManager defaults(&_subscriptions, *_session, QStringLiteral("localhost:1"));
    EXPECT_EQ(defaults.bufferSize(), 20u);
    EXPECT_EQ(defaults.retryIntervals(), (QList<qint64>{1000, 1000, 1000, 2000, 4000, 8000, 16000}));
}

} // namespace
