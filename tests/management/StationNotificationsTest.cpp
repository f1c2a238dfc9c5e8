// Notifications from a real kivd to a real TLS station (station_receiver.py): a station
// subscribes through the management socket, an application's sessions and flows come and go,
// and the station's receiver logs what arrives. One POST per notification with its request
// line, headers and a well-formed body; each delivery keeps the station session alive; a host
// and port belongs to one station; a failing station is retried and given up; a stalled one
// loses the oldest notification of a full buffer and is cut off by the request time-out;
// refused certificates get nothing; a URL's encoded CR LF stays encoded on one request line.
#include "XmlLint.h"
#include "ManagementClient.h"
#include "StationDaemon.h"
#include "StationReceiver.h"

#include "../e2e/KivdProcess.h"
#include "../tls/TlsTestSupport.h"
#include "TestAddresses.h"

#include "runtime/MainEventLoop.h"
#include "xdr/Tuple.h"
#include "yang/ZephlaneNotifications.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <set>

using namespace kiv;
using kivtest::Pki;
using kivtest::pumpUntil;
using kivtest::StationDaemon;
using kivtest::StationReceiver;
using mgmttest::Agent;

using kivtest::wellFormed;

namespace {

using FlowCreate = Tuple<uint64_t, kiv_netaddr_t, kiv_netaddr_t, kiv_ip_protocol, kiv_flow_attr_t, bool>;

// The request time-out of the senders in these daemons.
constexpr int ReplyTimeoutMs = StationDaemon::replyTimeoutMs;

// Each test gives its station a distinct identity, all with the admin role that StationDaemon's
// access rule grants, so their subscriptions can be told apart.
Credentials station(const QString& identity)
{
    return Credentials(QStringLiteral("admin"), identity, QStringLiteral("/kiv"));
}

// One daemon serves every test of the suite. It is started once, and each test opens its own agent
// on the daemon's socket.
class StationNotifications : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The event loop thread starts before any PKI check, so TearDownTestSuite can always stop
        // it. Without a usable PKI no daemon is made, and _started stays false.
        MainEventLoop::startThread();
        if (!Pki::instance().ok())
            return;
        _daemon = new StationDaemon;
        // session_timeout=600 keeps the station sessions alive across the suite. "retry_times = 1
        // 1" gives two retries after the first try, three requests in all. buffer_size = 20 is
        // what the stalled-station test overflows.
        _started = _daemon->start("[Management]\nsession_timeout=600\n__time_factor_ONLY_FOR_FTs=1000\n"
                                  "[Notification]\nretry_times = 1 1\nbuffer_size = 20\n");
    }
    static void TearDownTestSuite()
    {
        delete _daemon;
        _daemon = nullptr;
        MainEventLoop::stopThread();
    }
    void SetUp() override
    {
        KIV_REQUIRE_PKI();
        if (!kivtest::xmllintInstalled())
            GTEST_SKIP() << "xmllint (libxml2-utils) is not installed: the documents cannot be checked";
        ASSERT_TRUE(_started) << _daemon->daemon.output().toStdString();
        _agent = std::make_unique<Agent>(_daemon->socketPath());
        ASSERT_TRUE(_agent->connected());
    }
    // The test's receivers go with it: so do their subscriptions, which would otherwise keep
    // failing beside the next test's.
    void TearDown() override
    {
        // Each entry holds the identity, stream and URL in that order. Results are ignored, since
        // given-up hosts have already lost their subscriptions.
        for (const auto& s : _subscribed)
            _agent->call(mgmttest::Execute, station(s[0]), QStringLiteral("notifications/unsubscribe"), nullptr,
                         descriptor<sub::RpcUnsubscribe::Input>(s[1], s[2]));
    }

    // The descriptor is serialized with the management stream version, forming the payload that
    // the subscribe and unsubscribe calls carry.
    template <class Input>
    static QByteArray descriptor(const QString& stream, const QString& url)
    {
        Input input;
        input.getSubscriptionDescriptorGrouping().setStream(stream);
        input.getSubscriptionDescriptorGrouping().setTargetUri(url);
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(ManagementRequest::StreamVersion);
        writeYangToStream(input, out);
        return bytes;
    }
    int subscribe(const QString& identity, const QString& stream, const QString& url)
    {
        // The subscription is recorded before the call, so even a refused one is unsubscribed in
        // TearDown.
        _subscribed.append(QStringList{identity, stream, url});
        return _agent->call(mgmttest::Execute, station(identity), QStringLiteral("notifications/subscribe"), nullptr,
                            descriptor<sub::RpcSubscribe::Input>(stream, url));
    }
    // Only the stream names of the identity's subscriptions are returned. A failed get is
    // reported, and the list comes back empty.
    QStringList subscriptions(const QString& identity)
    {
        sub::Subscriptions list;
        EXPECT_EQ(_agent->get(station(identity), QStringLiteral("notifications/subscriptions"), list), 0);
        QStringList result;
        for (const auto& s : list.getSubscriptions())
            result << s.getSubscriptionDescriptorGrouping().getStream();
        return result;
    }
    // An application of the daemon's TCP clients.
    std::unique_ptr<e2e::ClientEndpoint> application() { return e2e::connectTo(_daemon->daemon.port()); }
    static uint64_t handleFrom(e2e::ClientEndpoint& client, uint16_t id, const QByteArray& in)
    {
        QByteArray out;
        // The call's answer must decode to a 64-bit handle. If decoding fails the handle stays 0,
        // and the EXPECT records the failure.
        EXPECT_EQ(client.call(id, in, &out), 0);
        uint64_t handle = 0;
        EXPECT_TRUE(e2e::decode(out, handle));
        return handle;
    }
    static uint64_t createSession(e2e::ClientEndpoint& client)
    {
        return handleFrom(client, 0x0401, e2e::encode(kiv_session_attr_t{}));
    }

    static StationDaemon* _daemon;
    static bool _started;
    std::unique_ptr<Agent> _agent;
    QList<QStringList> _subscribed;
};

StationDaemon* StationNotifications::_daemon = nullptr;
bool StationNotifications::_started = false;

TEST_F(StationNotifications, SessionsAndFlowsArePostedOneByOne)
{
    StationReceiver receiver(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("200"));
    ASSERT_TRUE(receiver.ok());
    const QString url = receiver.url(QStringLiteral("/n"));
    // One station may subscribe to both streams at the same host and port. A second station at
    // that host and port is refused with -3, and the daemon logs why.
    ASSERT_EQ(subscribe(QStringLiteral("station-posts"), QStringLiteral("zephlane-flows"), url), 0);
    ASSERT_EQ(subscribe(QStringLiteral("station-posts"), QStringLiteral("zephlane-sessions"), url), 0);
    EXPECT_EQ(subscribe(QStringLiteral("station-second"), QStringLiteral("zephlane-flows"),
                        receiver.url(QStringLiteral("/other"))),
              -3)
        << "the host and port belong to the first station";
    EXPECT_TRUE(_daemon->daemon.waitForOutput("which has been subscribed to by another NMS", 5000));
    // This baseline count of session updates is taken before any delivery, so the check at the end
    // counts only the four new ones.
    const int keptAlive = _daemon->count("Updating NMS session");

    auto app = application();
    const uint64_t session = createSession(*app);
    const kiv_netaddr_t local = testaddr::v4("10.2.2.1", 5004), remote = testaddr::v4("10.2.2.2", 5006);
    // The flow is created in the session with local and remote addresses, UDP and default
    // attributes. It is then destroyed before the session, which fixes the order of the four
    // notifications.
    const uint64_t flow = handleFrom(*app, 0x0406,
                                     e2e::encode(FlowCreate(session, local, remote, KIV_IP_PROTOCOL_UDP, kiv_flow_attr_t{}, true)));
    EXPECT_EQ(app->call(0x0407, e2e::encode(flow)), 0);
    EXPECT_EQ(app->call(0x0402, e2e::encode(session)), 0);

    // After four requests arrive, another 300 ms of pumping lets any extra request show up before
    // exactly four are required.
    ASSERT_TRUE(pumpUntil([&] { return receiver.requests().size() >= 4; }));
    pumpUntil([] { return false; }, 300);
    const std::vector<StationReceiver::Request> requests = receiver.requests();
    ASSERT_EQ(requests.size(), 4u);
    const char* expected[] = {"<session-created", "<flow-created", "<flow-destroyed", "<session-destroyed"};
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        const StationReceiver::Request& r = requests[i];
        // Each request line is HTTP/1.0, and the headers come in this exact order and spelling,
        // "Content-length" included. The length equals the body's size.
        EXPECT_EQ(r.requestLine, QStringLiteral("POST /n HTTP/1.0\r\n"));
        EXPECT_EQ(r.headers, (std::vector<std::pair<QString, QString>>{
                                 {QStringLiteral("Content-Type"), QStringLiteral("application/xml; charset=utf-8")},
                                 {QStringLiteral("Content-length"), QString::number(r.body.size())}}));
        EXPECT_TRUE(r.body.contains(expected[i])) << r.body.toStdString();
        QString complaint;
        EXPECT_TRUE(wellFormed(r.body, &complaint)) << complaint.toStdString() << r.body.toStdString();
    }
    // Each delivery restarted the station's idle timer.
    EXPECT_EQ(_daemon->count("Updating NMS session", 2000), keptAlive + 4);
}

TEST_F(StationNotifications, AFailingStationIsRetriedThenGivenUp)
{
    // This receiver answers every request with 500.
    StationReceiver receiver(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("500"));
    ASSERT_TRUE(receiver.ok());
    ASSERT_EQ(subscribe(QStringLiteral("station-500"), QStringLiteral("zephlane-sessions"), receiver.url(QStringLiteral("/n"))),
              0);
    ASSERT_EQ(subscribe(QStringLiteral("station-500"), QStringLiteral("zephlane-flows"), receiver.url(QStringLiteral("/f"))),
              0);
    auto app = application();
    createSession(*app);
    const QByteArray givenUp = "Failed to send notification, retry timed-out. Unsubscribing all urls with host localhost "
                               "and port "
        + QByteArray::number(receiver.port());
    // After the last retry the daemon drops every URL of the receiver's host and port. Both of
    // this station's subscriptions go, though only the sessions stream sent anything.
    ASSERT_TRUE(_daemon->daemon.waitForOutput(givenUp, 15000));
    EXPECT_EQ(_daemon->count("Failed to send notification to localhost, will retry"), 2);
    const std::vector<StationReceiver::Request> requests = receiver.requests();
    // All three requests carry the same body, so a retry resends the notification unchanged.
    ASSERT_EQ(requests.size(), 3u) << "the first try and two retries";
    for (const auto& r : requests)
        EXPECT_EQ(r.body, requests[0].body);
    EXPECT_TRUE(subscriptions(QStringLiteral("station-500")).isEmpty());
    // A new session after giving up must reach the receiver no more within 500 ms.
    createSession(*app);
    pumpUntil([] { return false; }, 500);
    EXPECT_EQ(receiver.requests().size(), 3u) << "nothing is sent after the host was given up";
}

TEST_F(StationNotifications, AStalledStationLosesTheOldestAndIsCutOff)
{
    // This receiver accepts the first request and never answers it.
    StationReceiver receiver(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("stall"));
    ASSERT_TRUE(receiver.ok());
    ASSERT_EQ(subscribe(QStringLiteral("station-stall"), QStringLiteral("zephlane-sessions"), receiver.url(QStringLiteral("/n"))),
              0);
    const int drops = _daemon->count("Notification buffer full, dropping oldest notification");
    auto app = application();
    uint64_t session = createSession(*app);
    // The first notification is now in flight and stalled. Everything after it queues.
    ASSERT_TRUE(pumpUntil([&] { return receiver.requests().size() == 1; }));
    // Twenty more: each session destroyed and another made, within the client's session limit.
    for (int i = 0; i < 10; ++i) {
        // Each pass makes two notifications, one for the destroyed session and one for the new
        // one. Twenty added to the stalled first make twenty-one against a buffer of 20, and the
        // test expects exactly one drop.
        EXPECT_EQ(app->call(0x0402, e2e::encode(session)), 0);
        session = createSession(*app);
    }
    EXPECT_EQ(_daemon->count("Notification buffer full, dropping oldest notification", 1000), drops + 1);
    // The time-out ends the first request; the next notification goes, never the dropped one.
    ASSERT_TRUE(pumpUntil([&] { return receiver.requests().size() == 2; }, ReplyTimeoutMs + 8000));
    // The reply time-out of 2000 ms closes the stalled connection once. The second request that
    // follows must differ from the first; a duplicate body fails its set insertion.
    EXPECT_EQ(receiver.events(QStringLiteral("closed")), 1);
    EXPECT_GE(_daemon->count("no answer within 2000 ms, closing the connection to https://localhost:"), 1);
    std::set<QByteArray> bodies;
    for (const auto& r : receiver.requests())
        EXPECT_TRUE(bodies.insert(r.body).second) << "no notification is posted twice";
}

TEST_F(StationNotifications, RefusedCertificatesGetNothing)
{
    // Both certificates are refused by the daemon's TLS check, so no request reaches the receiver.
    // The receiver logs at least one failed handshake, and the daemon logs at least three failures
    // before giving up the host and port.
    for (const char* certificate : {"stranger", "wronghost"}) {
        SCOPED_TRACE(certificate);
        StationReceiver receiver(Pki::instance().dir(), QLatin1String(certificate), QStringLiteral("200"));
        ASSERT_TRUE(receiver.ok());
        const QString identity = QStringLiteral("station-") + QLatin1String(certificate);
        ASSERT_EQ(subscribe(identity, QStringLiteral("zephlane-sessions"), receiver.url(QStringLiteral("/n"))), 0);
        auto app = application();
        createSession(*app);
        const QByteArray givenUp = "Unsubscribing all urls with host localhost and port " + QByteArray::number(receiver.port());
        ASSERT_TRUE(_daemon->daemon.waitForOutput(givenUp, 15000));
        EXPECT_TRUE(receiver.requests().empty());
        EXPECT_GE(receiver.events(QStringLiteral("failed")), 1);
        EXPECT_GE(_daemon->count("Cannot send notification to " + receiver.url(QStringLiteral("/n")).toUtf8()), 3);
    }
    // Across both certificates, at least two SSL errors are logged.
    EXPECT_GE(_daemon->count("SSL error "), 2);
}

TEST_F(StationNotifications, AnEncodedLineBreakStaysInTheTarget)
{
    StationReceiver receiver(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("200"));
    ASSERT_TRUE(receiver.ok());
    // The target's path holds an encoded CR LF followed by what would be a header.
    ASSERT_EQ(subscribe(QStringLiteral("station-crlf"), QStringLiteral("zephlane-sessions"),
                        receiver.url(QStringLiteral("/n%0D%0AX-Injected:%20yes"))),
              0);
    auto app = application();
    createSession(*app);
    ASSERT_TRUE(pumpUntil([&] { return receiver.requests().size() == 1; }));
    const StationReceiver::Request r = receiver.requests()[0];
    // The encoding survives into the request line unchanged, and no X-Injected header appears
    // among the parsed headers.
    EXPECT_EQ(r.requestLine, QStringLiteral("POST /n%0D%0AX-Injected:%20yes HTTP/1.0\r\n"));
    for (const auto& header : r.headers)
        EXPECT_NE(header.first, QStringLiteral("X-Injected"));
}

// Deliveries alone keep a station session whose idle time-out is three seconds.
TEST(StationNotificationTimer, EachDeliveryRestartsTheStationTimer)
{
    // This test runs its own daemon with a three-second idle time-out and its own event loop. The
    // inner block destroys the daemon and receiver before the loop stops.
    KIV_REQUIRE_PKI();
    MainEventLoop::startThread();
    {
        StationDaemon daemon;
        ASSERT_TRUE(daemon.start("[Management]\nsession_timeout=3\n__time_factor_ONLY_FOR_FTs=1000\n"))
            << daemon.daemon.output().toStdString();
        StationReceiver receiver(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("200"));
        ASSERT_TRUE(receiver.ok());
        Agent agent(daemon.socketPath());
        ASSERT_TRUE(agent.connected());
        // The subscribe payload is built here the same way descriptor builds it.
        sub::RpcSubscribe::Input input;
        input.getSubscriptionDescriptorGrouping().setStream(QStringLiteral("zephlane-sessions"));
        input.getSubscriptionDescriptorGrouping().setTargetUri(receiver.url(QStringLiteral("/n")));
        QByteArray payload;
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(ManagementRequest::StreamVersion);
        writeYangToStream(input, out);
        ASSERT_EQ(agent.call(mgmttest::Execute, station(QStringLiteral("station-timer")),
                             QStringLiteral("notifications/subscribe"), nullptr, payload),
                  0);
        auto app = e2e::connectTo(daemon.daemon.port());
        // Longer than the idle time-out, a delivery about every 0.6 s (eight sessions: within
        // the client's limit, with room for one more below).
        for (int i = 0; i < 8; ++i) {
            QByteArray answer;
            EXPECT_EQ(app->call(0x0401, e2e::encode(kiv_session_attr_t{}), &answer), 0);
            // Each pass waits up to 2 s for its delivery and then 600 ms more. Eight passes take
            // longer than the 3 s idle time-out, so the missing time-out line shows that each
            // delivery restarted the timer.
            pumpUntil([&] { return int(receiver.requests().size()) == i + 1; }, 2000);
            pumpUntil([] { return false; }, 600);
        }
        EXPECT_EQ(receiver.requests().size(), 8u);
        EXPECT_EQ(daemon.count(" timing out, deleting"), 0) << "the station is still there";
        // Without deliveries the session ends, and its subscriptions with it.
        EXPECT_TRUE(daemon.daemon.waitForOutput(" timing out, deleting", 8000));
        QByteArray answer;
        EXPECT_EQ(app->call(0x0401, e2e::encode(kiv_session_attr_t{}), &answer), 0);
        pumpUntil([] { return false; }, 500);
        EXPECT_EQ(receiver.requests().size(), 8u);
    }
    MainEventLoop::stopThread();
}

} // namespace
