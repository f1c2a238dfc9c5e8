// Real kivd processes on a mosquitto of the test's own (TLS, password file, no anonymous access),
// seen by stations made of mosquitto_sub and mosquitto_pub: the retained presence, requests and
// their replies (well-formed XML by xmllint), the role's grants, an application's session
// notifications, what an orderly stop and a crash leave retained, and a fleet of endpoints on
// one broker.
#include "LogIntegrity.h"
#include "XmlLint.h"
#include "KivdDns.h"
#include "MosquittoBroker.h"
#include "MqttMessages.h"

#include "../tls/TlsTestSupport.h"

#include "../e2e/KivdProcess.h"

#include "kiv/FunctionIds.h"
#include "runtime/MainEventLoop.h"

#include <QDir>
#include <QSet>

#include <gtest/gtest.h>

#include <vector>

using mqtttest::Broker;
using mqtttest::readNotification;
using mqtttest::readReply;
using mqtttest::Reply;
using mqtttest::request;
using mqtttest::Subscriber;

using kivtest::wellFormed;

namespace {

const QString presenceTopics = QStringLiteral("kiv/notifications/+/kiv/kiv-presence/kiv-present");

// Writes the whole text and sets the permissions only after closing, so the mode is the last thing
// applied; the callers pass owner-only modes for the authorization and password files.
void writeFile(const QString& path, const QByteArray& text, QFile::Permissions mode)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(text);
    file.close();
    file.setPermissions(mode);
}

// A kivd with the management endpoint and MQTT on the broker, named in the configuration unless
// brokerSource says where the broker is found (and anything else the daemon needs for that).
bool startEndpoint(e2e::Daemon& daemon, const Broker& broker, const QByteArray& brokerSource = QByteArray())
{
    // Every call writes both files afresh into this daemon's own directory: the authorization
    // table for the admin and mqtt roles, and the broker password file with the user and password
    // that the test broker accepts.
    const QDir dir(daemon.dir());
    writeFile(dir.filePath(QStringLiteral("authorization.txt")), "admin:\"/\":crudx\nmqtt:\"/\":rx\n",
              QFile::ReadOwner | QFile::WriteOwner);
    writeFile(dir.filePath(QStringLiteral("broker.pw")),
              QByteArray(mqtttest::endpointUser) + ':' + mqtttest::endpointPassword + '\n',
              QFile::ReadOwner | QFile::WriteOwner);
    // The default names localhost and this broker's port. A non-empty brokerSource replaces those
    // two lines entirely, so it must say on its own where the broker is, by host and port or by a
    // discovery domain.
    const QByteArray source = brokerSource.isEmpty()
                                  ? "broker_host=localhost\nbroker_port=" + QByteArray::number(broker.port()) + '\n'
                                  : brokerSource;
    // The result is whether the daemon started serving with this configuration. The broker's
    // certificate is checked against the test PKI's CA, and the password file is given by the
    // relative name written above.
    return daemon.startServing("[Services]\nManagement=true\nHopscan=false\n[MQTT]\nenabled=true\nbroker_ca="
                               + kivtest::Pki::instance().path(QStringLiteral("ca.pem")).toUtf8()
                               + "\npassword_file=broker.pw\n" + source);
}

// Starts the main event loop's thread once for the whole test binary, before the first test, and
// stops it after the last.
class EventLoopThread : public ::testing::Environment {
public:
    void SetUp() override { kiv::MainEventLoop::startThread(); }
    void TearDown() override { kiv::MainEventLoop::stopThread(); }
};
// Registered while statics are initialized so that it is in place before RUN_ALL_TESTS; gtest
// takes ownership of the environment.
const ::testing::Environment* const eventLoop = ::testing::AddGlobalTestEnvironment(new EventLoopThread);

class MqttKivd : public ::testing::Test {
protected:
    // A test whose SetUp skips runs no body. The broker is started again for each test, so no
    // retained message is carried from one test into the next.
    void SetUp() override
    {
        KIV_REQUIRE_BROKER();
        if (!kivtest::xmllintInstalled())
            GTEST_SKIP() << "xmllint (libxml2-utils) is not installed: the documents cannot be checked";
        ASSERT_TRUE(_broker.start());
    }
    // The broker is built on the PKI directory so that it serves TLS with the same CA the daemons
    // are given.
    Broker _broker{kivtest::Pki::instance().dir()};
};

TEST_F(MqttKivd, PresenceRequestsNotificationsAndOrderlyStop)
{
    // Both subscriptions exist before the daemon starts, so the first presence is seen whether it
    // arrives live or as the retained message.
    Subscriber presence(_broker, {presenceTopics});
    Subscriber replies(_broker, {QStringLiteral("kiv/unicast/nms/#")});
    ASSERT_TRUE(presence.subscribed() && replies.subscribed());
    e2e::Daemon daemon;
    ASSERT_TRUE(startEndpoint(daemon, _broker)) << daemon.output().toStdString();

    auto messages = presence.messages(1);
    ASSERT_EQ(messages.size(), 1) << daemon.output().toStdString();
    // The notification's sender is the endpoint's id. The topic embeds that same id, which is what
    // lets the requests below be addressed to it.
    const auto [id, document] = readNotification(messages[0].payload);
    ASSERT_EQ(id.size(), 42);
    EXPECT_EQ(messages[0].topic, QStringLiteral("kiv/notifications/%1/kiv/kiv-presence/kiv-present").arg(QString::fromLatin1(id)));
    EXPECT_TRUE(wellFormed(document)) << document.constData();
    EXPECT_TRUE(document.contains("<next-heartbeat>0</next-heartbeat>"));

    const QString requests = QStringLiteral("kiv/unicast/endpoints/") + QString::fromLatin1(id);
    // Three requests with ids 1, 2 and 3. The first is a valid read of the sessions, and the
    // second names a URI with no handler. The third is of type 1, with an empty URI, no reply-to
    // and a single NUL byte as its tail.
    ASSERT_TRUE(_broker.publish(requests, request(2, "nms-1", 1, "zephlane-sessions/sessions")));
    ASSERT_TRUE(_broker.publish(requests, request(2, "nms-1", 2, "no/such")));
    ASSERT_TRUE(_broker.publish(requests, request(1, "nms-1", 3, "", QByteArray(), QByteArray(1, 0))));
    messages = replies.messages(3);
    ASSERT_EQ(messages.size(), 3) << daemon.output().toStdString();
    // The expected statuses follow request ids 1 to 3, so the loop relies on the replies arriving
    // in the order the requests were published.
    const quint16 statuses[] = {0, 65533, 65512};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].topic, QStringLiteral("kiv/unicast/nms/nms-1"));
        const Reply reply = readReply(messages[i].payload);
        // ok is false when the payload is not a reply, that is, when its type byte is not 6 or it
        // is shorter than its sender length needs.
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.sender, id);
        EXPECT_EQ(reply.id, quint32(i + 1));
        EXPECT_EQ(reply.status, statuses[i]);
        EXPECT_TRUE(wellFormed(reply.body)) << reply.body.constData();
    }
    EXPECT_TRUE(readReply(messages[0].payload).body.contains("<sessions xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-sessions\""));
    EXPECT_TRUE(readReply(messages[1].payload).body.contains("<kiv-error>KIV_ERR_INVALID_PARAMETER</kiv-error>"));
    // The third request is logged as a CREATE on /modules/modules, which the mqtt role's grant
    // does not allow.
    EXPECT_TRUE(daemon.waitForOutput("AuthorizationManager: mqtt is not authorized for CREATE on /modules/modules", 5000));

    // An application's session: its notifications under its escaped name.
    Subscriber notifications(_broker, {QStringLiteral("kiv/notifications/%1/+/zephlane-sessions/#").arg(QString::fromLatin1(id))});
    ASSERT_TRUE(notifications.subscribed());
    // The application connects over the daemon's own IPC port. Its name holds a slash, which must
    // not split the MQTT topic.
    auto application = e2e::connectTo(daemon.port());
    kiv_set_client_attributes_t attributes{};
    attributes.name = reinterpret_cast<unsigned char*>(const_cast<char*>("soft/phone"));
    attributes.version = reinterpret_cast<unsigned char*>(const_cast<char*>("1.0"));
    ASSERT_EQ(application->call(kiv::fid::TechSetClientAttributes, e2e::encode(attributes)), 0);
    kiv_session_attr_t session{};
    ASSERT_EQ(application->call(kiv::fid::SessionCreate, e2e::encode(session)), 0);
    messages = notifications.messages(1);
    ASSERT_EQ(messages.size(), 1) << daemon.output().toStdString();
    // The slash in the application's name arrives escaped as %2F within a single topic level.
    EXPECT_EQ(messages[0].topic, QStringLiteral("kiv/notifications/%1/soft%2Fphone/zephlane-sessions/session-created")
                                     .arg(QString::fromLatin1(id)));
    EXPECT_TRUE(wellFormed(readNotification(messages[0].payload).second));

    // SIGTERM: the presence is withdrawn with an empty retained message.
    EXPECT_EQ(daemon.stop(), 0);
    // The second presence message is the withdrawal. An empty retained payload clears the broker's
    // retained message, so a fresh subscriber gets nothing within 500 ms.
    messages = presence.messages(2);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_TRUE(messages[1].payload.isEmpty());
    Subscriber after(_broker, {presenceTopics});
    EXPECT_TRUE(after.messages(1, 500).isEmpty()) << "nothing retained";
}

// A station's URI holds a line feed, a forged entry, CR LF and NUL: the log line that names it
// keeps them escaped on its own line.
TEST_F(MqttKivd, OutsideTextInARequestCannotForgeALogEntry)
{
    Subscriber presence(_broker, {presenceTopics});
    Subscriber replies(_broker, {QStringLiteral("kiv/unicast/nms/#")});
    ASSERT_TRUE(presence.subscribed() && replies.subscribed());
    e2e::Daemon daemon;
    ASSERT_TRUE(startEndpoint(daemon, _broker)) << daemon.output().toStdString();
    const auto messages = presence.messages(1);
    ASSERT_EQ(messages.size(), 1) << daemon.output().toStdString();
    const QByteArray id = readNotification(messages[0].payload).first;

    // The text imitates the prefix of a log line, so that an unescaped line feed would make it
    // look like an entry of its own.
    const QByteArray forged = "[26/12/15 00:00:00.000 I52 server.eastbound]";
    ASSERT_TRUE(_broker.publish(QStringLiteral("kiv/unicast/endpoints/") + QString::fromLatin1(id),
                                request(2, "nms-1", 7, "x%0A" + forged + " FORGED%0D%0Ay%00z")));
    ASSERT_EQ(replies.messages(1).size(), 1) << daemon.output().toStdString();
    // The expected line shows the decoded characters as the escapes \n, \r\n and \x00, and ends in
    // the only real line feed.
    EXPECT_TRUE(daemon.waitForOutput("error] No URI handler for the URI /x\\n" + forged + " FORGED\\r\\ny\\x00z\n", 5000))
        << daemon.output().toStdString();
    EXPECT_EQ(daemon.stop(), 0);
    // Checked after the stop, when all of the daemon's output has been read.
    EXPECT_TRUE(kivtest::noForgedEntry(daemon.output(), forged));
}

// A broker name that does not resolve is an unreachable broker: tried again, the pause doubling.
TEST_F(MqttKivd, UnresolvableBrokerIsTriedAgain)
{
    e2e::Daemon daemon;
    // A host name with blanks cannot resolve, so the port is never used.
    ASSERT_TRUE(startEndpoint(daemon, _broker, "broker_host=no such host\nbroker_port=1883\n"))
        << daemon.output().toStdString();
    // Only the 2 s pause is checked, within 10 s. Together with the count below, it shows the
    // daemon failed at least once more after the first try.
    EXPECT_TRUE(daemon.waitForOutput("MQTT: connecting to the broker again in 2 s", 10000)) << daemon.output().toStdString();
    EXPECT_GE(daemon.output().count("Cannot resolve the host name"), 2) << daemon.output().toStdString();
    EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(MqttKivd, CrashLeavesTheWill)
{
    Subscriber presence(_broker, {presenceTopics});
    ASSERT_TRUE(presence.subscribed());
    e2e::Daemon daemon;
    ASSERT_TRUE(startEndpoint(daemon, _broker)) << daemon.output().toStdString();
    ASSERT_EQ(presence.messages(1).size(), 1) << daemon.output().toStdString();
    // An unclean end, so the daemon sends no withdrawal of its own.
    daemon.killHard();
    const auto messages = presence.messages(2);
    // Only the broker can publish this empty retained message, as the will it was given when the
    // daemon connected.
    ASSERT_EQ(messages.size(), 2) << "the will, set before the first connection";
    EXPECT_TRUE(messages[1].payload.isEmpty());
    Subscriber after(_broker, {presenceTopics});
    EXPECT_TRUE(after.messages(1, 500).isEmpty()) << "nothing retained";
}

// No broker named: the daemon browses for "_zephlane-mqtt._tcp" in the broker domain, connects to
// the host and port of the SRV record and announces itself there.
TEST_F(MqttKivd, BrokerFoundThroughDnsSd)
{
    if (!sdtest::Dnsmasq::installed())
        GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps.sh installs it)";
    sdtest::Dnsmasq dns;
    // The DNS server answers for the service type with an SRV record that points at this broker's
    // port, plus a TXT record.
    ASSERT_TRUE(dns.start(kivtest::serviceRecords(QStringLiteral("_zephlane-mqtt._tcp"), _broker.port(),
                                                QStringLiteral("txtvers=1"))))
        << dns.output().toStdString();
    Subscriber presence(_broker, {presenceTopics});
    ASSERT_TRUE(presence.subscribed());
    e2e::Daemon daemon;
    // The daemon is pointed at this dnsmasq instead of the system resolver.
    kivtest::useDnsmasq(daemon, dns);
    // No broker_host is given, only the domain. A start delay of 0 makes discovery begin at once,
    // and DNS-SD queries time out after 3000 ms.
    ASSERT_TRUE(startEndpoint(daemon, _broker,
                              "broker_domain=" + kivtest::dnsDomain().toLatin1()
                                  + "\nbroker_discovery_max_start_delay=0\n[DNS_SD]\nenabled=true\ntimeout=3000\n"))
        << daemon.output().toStdString();

    ASSERT_TRUE(daemon.waitForOutput("Initiated the connection to MQTT Broker", 20000))
        << daemon.output().toStdString() << dns.output().toStdString();
    const auto messages = presence.messages(1);
    ASSERT_EQ(messages.size(), 1) << daemon.output().toStdString();
    const auto [id, document] = readNotification(messages[0].payload);
    EXPECT_EQ(id.size(), 42);
    EXPECT_TRUE(wellFormed(document)) << document.constData();
    // dnsmasq's log proves that the daemon resolved the SRV record of the instance, rather than
    // reaching the broker some other way.
    EXPECT_TRUE(dns.output().contains("query[SRV] station._zephlane-mqtt._tcp.example.test"))
        << dns.output().toStdString();
    EXPECT_EQ(daemon.stop(), 0);
}

// How the product scales past one host: many endpoints on one broker, stations anywhere.
TEST_F(MqttKivd, FleetOfTwentyEndpointsOnOneBroker)
{
    constexpr int fleet = 20;
    std::vector<std::unique_ptr<e2e::Daemon>> daemons;
    for (int i = 0; i < fleet; ++i) {
        daemons.push_back(std::make_unique<e2e::Daemon>());
        const QDir dir(daemons.back()->dir());
        // The fleet's daemons hold only the mqtt role's grant; no admin role is needed for reading
        // sessions.
        writeFile(dir.filePath(QStringLiteral("authorization.txt")), "mqtt:\"/\":rx\n", QFile::ReadOwner | QFile::WriteOwner);
        writeFile(dir.filePath(QStringLiteral("broker.pw")),
                  QByteArray(mqtttest::endpointUser) + ':' + mqtttest::endpointPassword + '\n',
                  QFile::ReadOwner | QFile::WriteOwner);
        // Each daemon is given a configuration written into its own directory, the same broker and
        // CA, and Info logging to stdout, which is what the waits below read.
        daemons.back()->start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"),
                               daemons.back()->writeConfig(
                                   QStringLiteral("[Services]\nManagement=true\nHopscan=false\n"
                                                  "[MQTT]\nenabled=true\nbroker_host=localhost\nbroker_port=%1\n"
                                                  "broker_ca=%2\npassword_file=broker.pw\n")
                                       .arg(_broker.port())
                                       .arg(kivtest::Pki::instance().path(QStringLiteral("ca.pem")))
                                       .toUtf8(),
                                   "[Loggers]\ndefault=stdout;Info\n")});
    }
    // The ready line of every daemon is awaited, each for up to 60 s, before any presence is
    // counted.
    for (auto& daemon : daemons)
        ASSERT_TRUE(daemon->waitForOutput("Server listening on", 60000)) << daemon->output().toStdString();

    // The station lists the retained presences, then reads the sessions of every endpoint.
    Subscriber presence(_broker, {presenceTopics});
    QList<Subscriber::Message> presences;
    // Up to 20 reads of up to 1 s each. The loop ends as soon as one read returns a presence for
    // every endpoint.
    for (int round = 0; round < 20 && presences.size() < fleet; ++round) {
        presences = presence.messages(fleet, 1000);
    }
    // The lambda runs only to build the failure message. It gathers each daemon's MQTT lines and
    // separates the daemons with "--".
    ASSERT_EQ(presences.size(), fleet) << [&daemons] {
        // What each endpoint said of its broker connection.
        std::string said;
        for (auto& daemon : daemons) {
            // Waits 10 ms for a text that does not appear, which lets pending output arrive before
            // it is read.
            daemon->waitForOutput("no such line", 10);
            for (const QByteArray& line : daemon->output().split('\n'))
                if (line.contains("MQTT"))
                    said += line.toStdString() + '\n';
            said += "--\n";
        }
        return said;
    }();
    QSet<QByteArray> endpoints;
    for (const auto& message : presences)
        endpoints.insert(readNotification(message.payload).first);
    // Collected as a set, so a repeated presence from one endpoint would leave fewer than twenty
    // ids.
    ASSERT_EQ(endpoints.size(), fleet);

    Subscriber replies(_broker, {QStringLiteral("kiv/unicast/nms/station-1")});
    ASSERT_TRUE(replies.subscribed());
    // Request ids 1 to 20 are unique across the fleet. Every request names station-1, so all
    // replies come to the one topic.
    quint32 next = 1;
    for (const QByteArray& id : endpoints)
        ASSERT_TRUE(_broker.publish(QStringLiteral("kiv/unicast/endpoints/") + QString::fromLatin1(id),
                                    request(2, "station-1", next++, "zephlane-sessions/sessions")));
    const auto messages = replies.messages(fleet, 20000);
    ASSERT_EQ(messages.size(), fleet);
    QSet<QByteArray> answered;
    for (const auto& message : messages) {
        const Reply reply = readReply(message.payload);
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.status, 0);
        EXPECT_TRUE(reply.body.contains("<sessions xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-sessions\""));
        answered.insert(reply.sender);
    }
    // Twenty replies from twenty distinct senders, equal to the set of endpoints, means each
    // endpoint answered exactly once.
    EXPECT_EQ(answered, endpoints) << "every endpoint answered once";
}

} // namespace
