// The MQTT side in this process against a real mosquitto with TLS: the connection with its
// retained presence and last will, requests and their replies, where replies may go, the
// station limit, notifications and their topics, refused connections (password, CA, host name),
// back-off while the broker is away, brokers found by discovery, and the configuration checks.
#include "MosquittoBroker.h"
#include "MqttMessages.h"

#include "../tls/TlsTestSupport.h"

#include "management/AuthorizationManager.h"
#include "management/MQTTManager.h"
#include "management/MQTTMgmtCallback.h"
#include "management/MosquittoClient.h"
#include "management/MqttData.h"

#include "core/CallDispatcher.h"
#include "core/ClientAttributes.h"
#include "core/ManagementHelper.h"
#include "core/ManagementRegistry.h"
#include "core/NotifMsg.h"
#include "kiv/FunctionIds.h"

#include "../rpc/LogCapture.h"

#include "runtime/ClientSessionInfo.h"
#include "yang/KivModules.h"

#include <gtest/gtest.h>

#include <memory>

using namespace kiv;
using mqtttest::pumpUntil;
using mqtttest::Broker;
using mqtttest::Reply;
using mqtttest::u16;
using mqtttest::readReply;
using mqtttest::request;
using mqtttest::Subscriber;

namespace {

// Serves the one resource the requests here read: a get on modules/modules, matched with
// CommonName::SameShape. It is registered on the endpoint's registry when the helper is built.
class ModulesHelper : public ManagementHelper {
public:
    explicit ModulesHelper(ManagementRegistry& registry)
        : ManagementHelper(QStringLiteral("MQTT-TEST"), registry)
    {
        registry.registerGet(QStringLiteral("modules/modules"), CommonName::SameShape, this, &ModulesHelper::get);
    }
    // Fills only the version. Every reply with status 0 in the first test is checked for this
    // exact kiv-version element, so changing the string means changing those checks.
    kiv_err_t get(ClientSessionInfo&, const CommonName&, km::Modules& out)
    {
        out.setKivVersion(QStringLiteral("4.1.6.0"));
        return KIV_OK;
    }
};

// Builds the one-line user:password text the manager reads from its password file. The defaults
// are the credentials the test broker accepts; other text makes the login or the parse fail.
QByteArray passwordLine(const char* user = mqtttest::endpointUser, const char* password = mqtttest::endpointPassword)
{
    return QByteArray(user) + ':' + password + '\n';
}

// One manager in this process: its configuration, password file, dispatcher and registry.
class Endpoint {
public:
    // mqtt is the text of [MQTT] after the keys every test shares; the password file is written
    // with the given text and mode.
    Endpoint(const QString& mqtt, const QByteArray& passwords = passwordLine(),
             QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner, const QString& more = QString())
        : _config(QStringLiteral("[Loggers]\ndefault=stdout;Debug\n[MQTT]\nenabled=true\npassword_file=pw\n") + mqtt
                  + QLatin1Char('\n') + more)
    {
        // The file goes to the configuration's path for pw, the name given by password_file. It is
        // written before the manager exists because the fault tests read the manager's log lines
        // straight after construction.
        QFile file(_config.path(QStringLiteral("pw")));
        file.open(QIODevice::WriteOnly);
        file.write(passwords);
        file.close();
        // Permissions are set only after the write and the close, so every mode still gets the
        // content. The group- and other-readable mode is what trips the manager's permission
        // check.
        file.setPermissions(mode);
        // Built last in the body because the manager's constructor reads the configuration and the
        // password file and registers its functions on the dispatcher, and all of these exist by
        // now.
        _manager = std::make_unique<MQTTManager>(_dispatcher, _registry, _authorization);
    }
    ~Endpoint() { _manager.reset(); }

    MQTTManager& manager() { return *_manager; }
    MosquittoClient& client() { return _manager->client(); }
    CallDispatcher& dispatcher() { return _dispatcher; }
    // Ends the manager while the test goes on, so its orderly disconnect can be seen on the
    // broker.
    void destroy() { _manager.reset(); }

private:
    // Declared first so the configuration text is in place before any member that reads it is
    // built.
    kivtest::Configuration _config;
    CallDispatcher _dispatcher{true, LoggerRepository::getLogger("test.mqtt")};
    ManagementRegistry _registry;
    ModulesHelper _helper{_registry};
    // The only ACL entry: role mqtt on the whole tree from "/", with the grants the first test
    // calls read and execute. A create request lies outside them and is refused with -24.
    AuthorizationManager _authorization{std::vector<AuthorizationManager::AclEntry>{
        {QStringLiteral("mqtt"), QStringLiteral("/"), 0x12}}};
    std::unique_ptr<MQTTManager> _manager;
};

// Keys for a broker on this machine: host localhost, the broker's own port and a CA file from the
// test PKI. Passing other.pem instead of ca.pem makes the certificate check fail.
QString brokerKeys(const Broker& broker, const QString& ca = QStringLiteral("ca.pem"))
{
    return QStringLiteral("broker_host=localhost\nbroker_port=%1\nbroker_ca=%2\n")
        .arg(broker.port())
        .arg(kivtest::Pki::instance().path(ca));
}

class MqttClient : public ::testing::Test {
protected:
    void SetUp() override { KIV_REQUIRE_BROKER(); }
};

TEST_F(MqttClient, ConnectsPublishesPresenceAndAnswersRequests)
{
    Broker broker(kivtest::Pki::instance().dir());
    ASSERT_TRUE(broker.start());
    // The + stands for any client id, so this subscription sees the presence whatever id the
    // endpoint draws.
    Subscriber presence(broker, {QStringLiteral("kiv/notifications/+/kiv/kiv-presence/kiv-present")});
    // Default reply topics are kiv/unicast/nms/<sender>, and a given reply topic must stay under
    // that prefix, so this one subscription sees every reply.
    Subscriber replies(broker, {QStringLiteral("kiv/unicast/nms/#")});
    ASSERT_TRUE(presence.subscribed() && replies.subscribed());

    LogCapture log;
    // nms_limit=2 lets two stations in; the third sender below is answered -6.
    Endpoint endpoint(brokerKeys(broker), passwordLine(), QFile::ReadOwner | QFile::WriteOwner,
                      QStringLiteral("[Management]\nnms_limit=2\n"));
    MosquittoClient& client = endpoint.client();
    // pumpUntil runs the event loop until the condition holds or time runs out. On failure the log
    // shows why the connection did not come up.
    ASSERT_TRUE(pumpUntil([&] { return client.isConnected(); })) << log.text();
    EXPECT_EQ(endpoint.manager().username(), QLatin1String(mqtttest::endpointUser));
    // The endpoint password holds colons; only the first colon of the line splits the user from
    // the password.
    EXPECT_EQ(endpoint.manager().password(), QLatin1String(mqtttest::endpointPassword)) << "colons kept";
    EXPECT_FALSE(log.contains(mqtttest::endpointPassword)) << "the password is never logged";
    const QByteArray id = client.clientId();
    // The id is "kiv-" followed by a braced, lowercase UUID: 4 + 38 = 42 characters, the length
    // prefix checked in the payloads below.
    EXPECT_TRUE(QRegExp(QStringLiteral("kiv-\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}"))
                    .exactMatch(QString::fromLatin1(id)));

    // The presence: a notification message from the endpoint with the record's XML.
    auto messages = presence.messages(1);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0].topic, client.presenceTopic());
    // Notification framing: type byte 0, the sender's length as two big-endian bytes (42 for this
    // id), the id, a 0 byte, then the XML body with no length of its own.
    EXPECT_TRUE(messages[0].payload.startsWith(QByteArray(1, 0) + u16(42) + id + QByteArray(1, 0) + "<?xml"));
    EXPECT_TRUE(messages[0].payload.contains("<kiv-present xmlns=\"urn:orvan:params:xml:ns:yang:kiv-presence\">"));
    for (const char* leaf : {"<nms-client-id>0</nms-client-id>", "<nms-session-id>0</nms-session-id>",
                             "<next-heartbeat>0</next-heartbeat>", "<kiv-version>4.1.6.0</kiv-version>"})
        EXPECT_TRUE(messages[0].payload.contains(leaf)) << leaf;

    // A second connect while connected changes nothing.
    EXPECT_FALSE(client.connectToBroker(QStringLiteral("localhost"), broker.port(), 60));
    EXPECT_TRUE(log.contains("MQTT: Client " + id.toStdString() + " already connected."));
    EXPECT_TRUE(client.isConnected());

    const QString requests = client.requestTopic();
    // A read of an empty URI, answered by the modules get on the default reply topic for nms-1.
    ASSERT_TRUE(broker.publish(requests, request(2, "nms-1", 1, "")));
    // URI "/" also reaches the modules get. The reply goes to the given topic, which lies under
    // the stations' prefix.
    ASSERT_TRUE(broker.publish(requests, request(2, "nms-1", 2, "/", "kiv/unicast/nms/nms-1/own")));
    // Refused without a reply: reply topics outside the stations' prefix, wildcards, a NUL.
    ASSERT_TRUE(broker.publish(requests, request(2, "nms-1", 3, "", "elsewhere/topic")));
    // A sender holding + would put a wildcard into its default reply topic, so request 4 is
    // refused and gets no reply.
    ASSERT_TRUE(broker.publish(requests, request(2, "nms-+", 4, "")));
    // The explicit length 19 keeps the NUL inside the topic; a plain C string would end at it.
    ASSERT_TRUE(broker.publish(requests, request(2, "nms-1", 5, "", QByteArray("kiv/unicast/nms/a\0b", 19))));
    // Dropped without a reply: cut inside the URI.
    ASSERT_TRUE(broker.publish(requests, request(2, "nms-1", 6, "zephlane-sessions/sessions").left(14)));
    // Outside the role's grants (read and execute): -24.
    ASSERT_TRUE(broker.publish(requests, request(1, "nms-1", 7, "", "", QByteArray(1, 0))));
    // Unbound: -3.
    ASSERT_TRUE(broker.publish(requests, request(2, "nms-1", 8, "no/such")));
    // A third station past nms_limit 2: -6, not run.
    ASSERT_TRUE(broker.publish(requests, request(2, "nms-2", 9, "")));
    // nms-2 is the second station and is served. nms-3 would be the third, over the limit of 2, so
    // it is answered -6 without running.
    ASSERT_TRUE(broker.publish(requests, request(2, "nms-3", 10, "")));

    // Requests 3, 4 and 5 are refused, and request 6 is cut after its URI length (1 + 2 + 5 + 4 +
    // 2 = 14 bytes); none of them gets a reply. So six of the ten come back, in publication order.
    messages = replies.messages(6);
    ASSERT_EQ(messages.size(), 6) << log.text();
    // Status is an unsigned 16-bit field, so codes travel as their low 16 bits: -24 is 65536 - 24
    // = 65512, -3 is 65533 and -6 is 65530.
    const struct {
        const char* topic;
        quint32 id;
        quint16 status;
    } expected[] = {
        {"kiv/unicast/nms/nms-1", 1, 0},      {"kiv/unicast/nms/nms-1/own", 2, 0},
        {"kiv/unicast/nms/nms-1", 7, 65512},  {"kiv/unicast/nms/nms-1", 8, 65533},
        {"kiv/unicast/nms/nms-2", 9, 0},      {"kiv/unicast/nms/nms-3", 10, 65530},
    };
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const Reply reply = readReply(messages[i].payload);
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(messages[i].topic, QLatin1String(expected[i].topic));
        EXPECT_EQ(reply.id, expected[i].id);
        EXPECT_EQ(reply.status, expected[i].status);
        EXPECT_EQ(reply.sender, id);
        // Success bodies hold the modules XML. Failure bodies hold the error document, rebuilt
        // here by turning the status back into its signed code.
        if (reply.status == 0)
            EXPECT_TRUE(reply.body.contains("<kiv-version>4.1.6.0</kiv-version>")) << reply.body.constData();
        else
            EXPECT_EQ(reply.body, mqttErrorDocument(qint16(reply.status)));
    }
    EXPECT_TRUE(log.contains("Refused MQTT request 3")) << log.text();
    EXPECT_TRUE(log.contains("Refused MQTT request 4"));
    EXPECT_TRUE(log.contains("Refused MQTT request 5"));
    // Request 6 fails to decode as type 2 and is dropped with this line.
    EXPECT_TRUE(log.contains("Cannot decode MQTT message of type 2, dropped"));
    EXPECT_TRUE(log.contains("AuthorizationManager: mqtt is not authorized for CREATE on /modules/modules"));
    EXPECT_TRUE(log.contains("Cannot add a new NMS, limit reached."));
    // nms-1 and nms-2 hold sessions; nms-3 was never added.
    EXPECT_EQ(endpoint.manager().callback().stationSessions().sessions().size(), 2u);

    // Internal functions while connected: a found broker is ignored, credentials refused.
    ClientSessionInfo application(true);
    kiv_sd_netres_named_instance_t instance{};
    kiv_sd_query_result result{};
    // Type 2 is the kind that carries a named instance; the discovery test shows type 1 refused.
    result.net_res.type = 2;
    result.net_res.u.named_instance = &instance;
    // With broker_host in the configuration, a found broker is not taken up and the call answers
    // -11.
    EXPECT_EQ(endpoint.dispatcher().call(application, fid::protocol::BrokerFound, result), -11) << "host configured";
    kiv_credentials credentials{};
    credentials.creds_type = 1;
    // Credentials are refused while connected, and the username read from the password file stays
    // in place.
    EXPECT_EQ(endpoint.dispatcher().call(application, fid::protocol::ClientCredentials, credentials),
              KIV_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(log.contains("Trying to set credentials when already connected."));
    EXPECT_EQ(endpoint.manager().username(), QLatin1String(mqtttest::endpointUser));

    // Notifications: the application's name is one escaped level; none gives an empty level.
    Subscriber notifications(broker, {QStringLiteral("kiv/notifications/%1/#").arg(QString::fromLatin1(id))});
    ASSERT_TRUE(notifications.subscribed());
    kiv_set_client_attributes_t attributes{};
    // The name holds /, + and #, each of which would add a level or a wildcard to the topic unless
    // escaped.
    attributes.name = reinterpret_cast<unsigned char*>(const_cast<char*>("soft/phone+#1"));
    application.setData(ClientAttributes::clientDataKey, new ClientAttributes(application, attributes));
    // This session has no ClientAttributes, so there is no application name to put in the topic.
    ClientSessionInfo anonymous(true);
    // The module and the notification name become the last two topic levels.
    NotifMsg notification{QUrl(), QStringLiteral("zephlane-sessions"), QStringLiteral("session-created"), "<n/>"};
    EXPECT_EQ(endpoint.dispatcher().broadcast(application, fid::protocol::NotifMsg, notification), 0);
    EXPECT_EQ(endpoint.dispatcher().broadcast(anonymous, fid::protocol::NotifMsg, notification), 0);
    // Only lets the event loop run for 200 ms so both publications reach the broker.
    pumpUntil([] { return false; }, 200);
    messages = notifications.messages(3);
    ASSERT_EQ(messages.size(), 3);
    // messages[0] is the retained presence. The application's name is percent-encoded into the
    // single level soft%2Fphone%2B%231.
    EXPECT_EQ(messages[1].topic, QStringLiteral("kiv/notifications/%1/soft%2Fphone%2B%231/zephlane-sessions/session-created")
                                     .arg(QString::fromLatin1(id)));
    EXPECT_EQ(messages[1].payload, QByteArray(1, 0) + u16(42) + id + QByteArray(1, 0) + "<n/>");
    // Two slashes in a row: the missing name gives an empty level.
    EXPECT_EQ(messages[2].topic,
              QStringLiteral("kiv/notifications/%1//zephlane-sessions/session-created").arg(QString::fromLatin1(id)));
    EXPECT_TRUE(log.contains("kiv::getAppName: could not get app name from ClientSessionInfo"));

    // The orderly end: an empty retained presence.
    endpoint.destroy();
    // The orderly end publishes an empty retained payload on the presence topic, which in MQTT
    // removes the retained message.
    messages = presence.messages(2);
    ASSERT_EQ(messages.size(), 2);
    EXPECT_TRUE(messages[1].payload.isEmpty());
    Subscriber after(broker, {QStringLiteral("kiv/notifications/+/kiv/kiv-presence/kiv-present")});
    // A new subscriber receives nothing within 500 ms, so the broker no longer holds a presence.
    EXPECT_TRUE(after.messages(1, 500).isEmpty()) << "no presence is retained";
}

TEST_F(MqttClient, PublicationsBeforeTheConnectionAreDroppedWithOneLine)
{
    LogCapture log;
    MosquittoClient client(MQTTClient::newClientId());
    client.publish(QStringLiteral("t"), "a", 0, false);
    client.publish(QStringLiteral("t"), "b", 0, false);
    // Two dropped publications give one log line, not one per message.
    EXPECT_EQ(log.count("MQTT: Not connected to any broker: cannot publish message"), 1);
    EXPECT_FALSE(client.isConnected());
}

TEST_F(MqttClient, RefusedConnectionsAreLoggedAndTriedAgainLater)
{
    Broker broker(kivtest::Pki::instance().dir());
    ASSERT_TRUE(broker.start());
    // A second broker serving the name wronghost, so a connection to localhost fails the host-name
    // check.
    Broker wrongHost(kivtest::Pki::instance().dir(), QStringLiteral("wronghost"));
    ASSERT_TRUE(wrongHost.start());
    const struct {
        const char* what;
        QString keys;
        QByteArray passwords;
        const char* line;
    } cases[] = {
        {"wrong password", brokerKeys(broker), passwordLine(mqtttest::endpointUser, "wrong"),
         "refused the connection of client"},
        {"untrusted CA", brokerKeys(broker, QStringLiteral("other.pem")), passwordLine(),
         "is refused: self-signed certificate in certificate chain"},
        {"certificate of another host", brokerKeys(wrongHost), passwordLine(), "is refused: hostname mismatch"},
    };
    // Each case gets its own log and endpoint, so the lines and back-off of one case cannot leak
    // into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Endpoint endpoint(c.keys, c.passwords);
        // Waits for the refusal line and for the next retry delay to pass 1000 ms, showing the 1 s
        // first retry was scheduled and the delay then grew.
        ASSERT_TRUE(pumpUntil([&] { return log.contains(c.line) && endpoint.manager().nextRetryMs() > 1000; }, 10000))
            << log.text();
        EXPECT_FALSE(endpoint.client().isConnected());
        EXPECT_TRUE(log.contains("MQTT: connecting to the broker again in 1 s"));
        EXPECT_FALSE(log.contains(mqtttest::endpointPassword));
    }
}

TEST_F(MqttClient, BrokerAwayAtStartAndRestartedIsReachedAgainWithBackOff)
{
    Broker broker(kivtest::Pki::instance().dir());
    LogCapture log;
    Endpoint endpoint(brokerKeys(broker));
    // The broker is not running yet, so several attempts must fail before the delay reaches 4000
    // ms.
    ASSERT_TRUE(pumpUntil([&] { return endpoint.manager().nextRetryMs() >= 4000; }, 10000)) << log.text();
    EXPECT_TRUE(log.contains("MQTT: Failed to connect to broker localhost:")) << log.text();
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(pumpUntil([&] { return endpoint.client().isConnected(); }, 10000)) << log.text();
    // A successful connection resets the delay to MQTTManager::firstRetryMs.
    EXPECT_EQ(endpoint.manager().nextRetryMs(), MQTTManager::firstRetryMs) << "back-off starts again";

    broker.stop();
    ASSERT_TRUE(pumpUntil([&] { return !endpoint.client().isConnected(); }, 10000));
    pumpUntil([] { return false; }, 1500);
    ASSERT_TRUE(broker.start());
    // Subscribed only after the restart, so the presence it expects is the one the endpoint
    // publishes on reconnecting.
    Subscriber presence(broker, {QStringLiteral("kiv/notifications/+/kiv/kiv-presence/kiv-present")});
    ASSERT_TRUE(pumpUntil([&] { return endpoint.client().isConnected(); }, 10000)) << log.text();
    EXPECT_EQ(presence.messages(1).size(), 1) << "the presence is published again";
}

TEST_F(MqttClient, BrokerFoundByDiscovery)
{
    Broker broker(kivtest::Pki::instance().dir());
    ASSERT_TRUE(broker.start());
    LogCapture log;
    // Only a domain and a CA, no host, so the manager waits for a broker to be found.
    Endpoint endpoint(QStringLiteral("broker_domain=example.test\nbroker_ca=%1\n")
                          .arg(kivtest::Pki::instance().path(QStringLiteral("ca.pem"))));
    EXPECT_TRUE(log.contains("Cannot connect to broker. Missing connection information, will try later."));
    ClientSessionInfo finder(false);
    kiv_sd_query_result result{};
    result.net_res.type = 1;
    EXPECT_EQ(endpoint.dispatcher().call(finder, fid::protocol::BrokerFound, result), -1);
    EXPECT_TRUE(log.contains("MQTT broker discovered via Service Discovery: Wrong type 1"));
    result.net_res.type = 2;
    // Type 2 with a null named-instance pointer is refused as well.
    EXPECT_EQ(endpoint.dispatcher().call(finder, fid::protocol::BrokerFound, result), -1) << "no instance";

    kiv_sd_netres_named_instance_t instance{};
    instance.host_name = reinterpret_cast<unsigned char*>(const_cast<char*>("localhost"));
    instance.port = broker.port();
    result.net_res.u.named_instance = &instance;
    // The host and port of the running broker are accepted with 0, and a connection follows.
    EXPECT_EQ(endpoint.dispatcher().call(finder, fid::protocol::BrokerFound, result), 0);
    ASSERT_TRUE(pumpUntil([&] { return endpoint.client().isConnected(); })) << log.text();
    // A second result while connected still answers 0, but it is discarded with a log line.
    EXPECT_EQ(endpoint.dispatcher().call(finder, fid::protocol::BrokerFound, result), 0);
    EXPECT_TRUE(log.contains("query results discarded...already actively connected to the broker "));
}

TEST_F(MqttClient, ConfigurationFaultsLeaveTheManagerWaiting)
{
    const QString ca = kivtest::Pki::instance().path(QStringLiteral("ca.pem"));
    const struct {
        const char* what;
        QString keys;
        QByteArray passwords;
        QFile::Permissions mode;
        const char* line;
    } cases[] = {
        {"password file readable by others", QStringLiteral("broker_host=h\nbroker_ca=") + ca, passwordLine(),
         QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther, ". Permission check failed"},
        {"second line", QStringLiteral("broker_host=h\nbroker_ca=") + ca, passwordLine() + "\n",
         QFile::ReadOwner | QFile::WriteOwner, "contains more that one line, expecting only one"},
        {"no colon", QStringLiteral("broker_host=h\nbroker_ca=") + ca, "kivd secret\n",
         QFile::ReadOwner | QFile::WriteOwner, "should be in form of <username:password>"},
        {"no CA", QStringLiteral("broker_host=h"), passwordLine(), QFile::ReadOwner | QFile::WriteOwner,
         "] Broker CA: MISSING \n"},
        {"neither host nor domain", QString(), passwordLine(), QFile::ReadOwner | QFile::WriteOwner,
         "MQTT configuration is not correct in kiv.ini. Either set broker_domain or broker_host"},
    };
    // For every fault the client stays inactive. The notification publisher and the credentials
    // function are registered, but the broker-found function is not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Endpoint endpoint(c.keys, c.passwords, c.mode);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_FALSE(endpoint.client().isActive());
        EXPECT_FALSE(log.contains(mqtttest::endpointPassword));
        EXPECT_TRUE(endpoint.dispatcher().findFunction(fid::protocol::NotifMsg));
        EXPECT_TRUE(endpoint.dispatcher().findFunction(fid::protocol::ClientCredentials));
        EXPECT_FALSE(endpoint.dispatcher().findFunction(fid::protocol::BrokerFound));
    }
    LogCapture log;
    // Without broker_ca, the summary line shows an empty CA, the default port 1883 and the
    // password masked as '***'.
    Endpoint missingCa(QStringLiteral("broker_host=h"));
    EXPECT_TRUE(log.contains("Broker CA: '' Broker host: 'h' Broker port: '1883' Domain: '' Password: '***' "
                             "Username: 'kivd' "))
        << log.text();
}

TEST_F(MqttClient, DisabledRegistersOnlyTheNotificationPublisher)
{
    LogCapture log;
    // No [MQTT] section, so MQTT is not enabled.
    kivtest::Configuration config(QStringLiteral("[Loggers]\ndefault=stdout;Debug\n"));
    CallDispatcher dispatcher(true, LoggerRepository::getLogger("test.mqtt"));
    ManagementRegistry registry;
    AuthorizationManager authorization{std::vector<AuthorizationManager::AclEntry>{}};
    MQTTManager manager(dispatcher, registry, authorization);
    EXPECT_TRUE(log.contains("MQTT protocol is not started: disabled in the configuration file."));
    EXPECT_TRUE(dispatcher.findFunction(fid::protocol::NotifMsg));
    EXPECT_FALSE(dispatcher.findFunction(fid::protocol::ClientCredentials));
    EXPECT_FALSE(dispatcher.findFunction(fid::protocol::BrokerFound));
    ClientSessionInfo session(true);
    NotifMsg notification{QUrl(), QStringLiteral("m"), QStringLiteral("n"), "<n/>"};
    // The publisher still takes the notification and answers 0, logging that there is no broker.
    EXPECT_EQ(dispatcher.broadcast(session, fid::protocol::NotifMsg, notification), 0);
    EXPECT_TRUE(log.contains("MQTT: Not connected to any broker: cannot publish message"));
}

TEST_F(MqttClient, CaDirectoryIsTakenAsCaPath)
{
    Broker broker(kivtest::Pki::instance().dir());
    ASSERT_TRUE(broker.start());
    QTemporaryDir cas;
    ASSERT_TRUE(QFile::copy(kivtest::Pki::instance().path(QStringLiteral("ca.pem")), cas.filePath("ca.pem")));
    QProcess rehash;
    // openssl rehash adds the hash-named links that OpenSSL needs to look certificates up in a CA
    // directory.
    rehash.start(QStringLiteral("openssl"), {QStringLiteral("rehash"), cas.path()});
    ASSERT_TRUE(rehash.waitForFinished(10000) && rehash.exitCode() == 0);
    LogCapture log;
    // broker_ca names the directory, not a file, and the manager takes it as the CA path.
    Endpoint endpoint(QStringLiteral("broker_host=localhost\nbroker_port=%1\nbroker_ca=%2\n").arg(broker.port()).arg(cas.path()));
    ASSERT_TRUE(pumpUntil([&] { return endpoint.client().isConnected(); })) << log.text();
    EXPECT_TRUE(log.contains("MQTT: CA " + cas.path().toStdString() + " set to verify broker certificate"));
}

} // namespace
