// The management notifications of a server running in this process, seen by an internal
// receiver on 0x0801 of the protocol dispatcher while wire-level clients connect over loopback
// TCP: client attributes, credentials, sessions and flows. Every document must be well-formed
// XML (xmllint) and read back into its YANG class. The client notifications come first: the
// sequence numbers of "kiv-clients" start at 0 in this process.
#include "XmlLint.h"
#include "KivdProcess.h"
#include "NotificationReceiver.h"

#include "BuiltIns.h"
#include "core/BasicCppFunctionsHolder.h"
#include "core/ClientAttributes.h"
#include "core/ClientManager.h"
#include "core/NotifMsg.h"
#include "core/ProtocolManager.h"
#include "core/Server.h"
#include "core/ServerFactory.h"
#include "TestAddresses.h"

#include "xdr/CppXdrDtor.h"
#include "runtime/MainEventLoop.h"
#include "xdr/Tuple.h"
#include "yang/KivClients.h"
#include "yang/YangXml.h"
#include "yang/ZephlaneFlows.h"
#include "yang/ZephlanePerformanceMonitoring.h"
#include "yang/ZephlaneThresholds.h"
#include "yang/ZephlaneSessions.h"

#include <QMutex>
#include <QStandardPaths>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

using namespace e2e;
using rpctest::inLoop;

namespace {

using FlowCreate = kiv::Tuple<uint64_t, kiv_netaddr_t, kiv_netaddr_t, kiv_ip_protocol, kiv_flow_attr_t, bool>;
using FlowAttr = kiv::Tuple<uint64_t, kiv_flow_attr_t>;
using SessionAttr = kiv::Tuple<uint64_t, kiv_session_attr_t>;

// Casts away const so string literals can fill the unsigned char* fields of the wire structs; the
// result points into a literal, so nothing may write through it.
unsigned char* u8(const char* text)
{
    return reinterpret_cast<unsigned char*>(const_cast<char*>(text));
}

// Turns a properties grouping into a key-to-value map, so the checks compare sets of properties
// regardless of order; a repeated key keeps its last value, since QMap::insert replaces.
QMap<QString, QString> propertiesOf(const zb::PropertiesGrouping& grouping)
{
    QMap<QString, QString> map;
    for (const auto& p : grouping.getProperties().getPropertys())
        map.insert(p.getKey(), p.getValue());
    return map;
}

// Each test starts a server inside this process with its own configuration and port, then drives
// it through loopback wire clients or direct dispatcher calls inside the event loop, and reads
// what was announced from the receiver held by _factory.
class ManagementNotifications : public ::testing::Test {
protected:
    // The main event loop thread is started once before the first test and stopped after the last,
    // so all tests and their inLoop blocks share it.
    static void SetUpTestSuite() { kiv::MainEventLoop::startThread(); }
    static void TearDownTestSuite() { kiv::MainEventLoop::stopThread(); }

    // Without xmllint the notifications cannot be checked, so the whole test is skipped rather
    // than failed; otherwise a fresh loopback port is exported as KIV_IPC_PORT before any server
    // starts, and connect() dials that same number.
    void SetUp() override
    {
        if (!kivtest::xmllintInstalled())
            GTEST_SKIP() << "xmllint (libxml2-utils) is not installed: the documents cannot be checked";
        _port = freePort();
        qputenv("KIV_IPC_PORT", QByteArray::number(_port));
    }
    // Must be called once per test before connect(); the configuration is written into the
    // fixture's private temporary directory and handed to kiv::runServer together with the
    // receiving factory.
    void start(const QByteArray& config)
    {
        const QString path = _dir.filePath(QStringLiteral("kiv.ini"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Every logger is switched off, and the test's own text follows the Loggers section, so a
        // test can add further sections such as MultiClient.
        file.write("[Loggers]\ndefault=off\n" + config);
        file.close();
        kiv::runServer(_factory, path);
        ASSERT_TRUE(kiv::isServerRunning());
    }
    // Undoes SetUp and start() in reverse: clients first, then the server, then the port variable,
    // so the next test begins with none of them.
    void TearDown() override
    {
        // The clients are dropped while the server still runs, so their disconnects are handled by
        // a live server.
        _clients.clear();
        if (kiv::isServerRunning()) {
            // Whatever is still said during the tear-down has nobody to go to.
            inLoop([this] { _factory.holder.reset(); });
            // Only reached when start() got the server running; a test skipped in SetUp goes
            // straight to unsetting the variable.
            kiv::runServerShutdown();
        }
        qunsetenv("KIV_IPC_PORT");
    }
    // The fixture owns every endpoint; the returned pointer stays valid until disconnect() or
    // TearDown drops it.
    ClientEndpoint* connect()
    {
        _clients.push_back(connectTo(_port));
        return _clients.back().get();
    }
    // Erasing the unique_ptr destroys the endpoint, which is what makes the server report the
    // client as gone; a pointer not in the list is ignored.
    void disconnect(ClientEndpoint* client)
    {
        for (auto it = _clients.begin(); it != _clients.end(); ++it)
            if (it->get() == client) {
                _clients.erase(it);
                return;
            }
    }
    // Builds the wire form of a 0xFD08 request with one property and, when a username is given,
    // userpass credentials of type 1 with a fixed password. The memset leaves every other field
    // zero, so without a username the credentials type stays 0. item lives on this stack frame,
    // which is fine because encode runs before return.
    static QByteArray attributes(const char* name, const char* version, const char* key, const char* value,
                                 const char* username = nullptr)
    {
        kiv_map_item_t item{u8(key), u8(value)};
        kiv_set_client_attributes_t attr;
        std::memset(&attr, 0, sizeof attr);
        attr.name = u8(name);
        attr.version = u8(version);
        attr.attr.properties.num_items = 1;
        attr.attr.properties.items = &item;
        if (username) {
            attr.attr.credentials.creds_type = 1;
            attr.attr.credentials.u.userpass.username = u8(username);
            attr.attr.credentials.u.userpass.password = u8("secret");
        }
        return encode(attr);
    }
    // Asks the server with 0xFD09 and an empty argument for what it stored for this client; the
    // decoded record owns memory, which each caller releases with kiv::freeXdrRecord.
    static kiv_client_attr_t storedAttributes(ClientEndpoint* client)
    {
        QByteArray out;
        EXPECT_EQ(client->call(0xFD09, QByteArray(), &out), 0);
        kiv_client_attr_t attr{};
        EXPECT_TRUE(decode(out, attr));
        return attr;
    }
    // Calls one creating method and decodes its answer as a 64-bit handle; on a failed call or
    // undecodable answer the expectation fails and 0 comes back.
    static uint64_t handleFrom(ClientEndpoint* client, uint16_t id, const QByteArray& in)
    {
        QByteArray out;
        EXPECT_EQ(client->call(id, in, &out), 0);
        uint64_t handle = 0;
        EXPECT_TRUE(decode(out, handle));
        return handle;
    }
    Receiver& receiver() { return _factory.receiver; }

    QTemporaryDir _dir;
    quint16 _port = 0;
    // Holds the receiver on stream 0x0801; TearDown resets its holder inside the loop before
    // shutdown.
    ReceivingFactory _factory;
    std::vector<std::unique_ptr<ClientEndpoint>> _clients;
};

TEST_F(ManagementNotifications, ClientConnectedUpdatedAndDisconnectedInSequence)
{
    start(QByteArray());
    // Checked right after start, before any client exists: six streams announced in this order,
    // and by an internal caller.
    EXPECT_EQ(receiver().streams, (QStringList{"hopscan-endpoint", "zephlane-performance-monitoring", "zephlane-flows",
                                               "zephlane-sessions", "kiv-clients", "zephlane-thresholds"}))
        << "services announce their modules in name order: Hopscan, Monitoring, Session, Tech, Threshold";
    EXPECT_FALSE(receiver().streamCallerExternal);

    ClientEndpoint* client = connect();
    // The first attributes make the client known and give the connected notification; the second
    // set, with another name and version, gives the update.
    ASSERT_EQ(client->call(0xFD08, attributes("first-app", "1.0", "site", "lab")), 0);
    ASSERT_EQ(client->call(0xFD08, attributes("renamed-app", "9.9", "site", "office")), 0);
    kiv_client_attr_t stored = storedAttributes(client);
    ASSERT_EQ(stored.properties.num_items, 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(stored.properties.items[0].value), "office");
    kiv::freeXdrRecord(stored);
    disconnect(client);

    // Waits for the three kiv-clients messages; their sequence numbers 0, 1 and 2 hold because
    // these client notifications are the first of that stream in this process.
    const auto messages = receiver().of(QStringLiteral("kiv-clients"), 3);
    ASSERT_EQ(messages.size(), 3u);
    const auto connected = readBack<kc::ClientConnected>(messages[0]);
    const auto updated = readBack<kc::ClientUpdated>(messages[1]);
    const auto disconnected = readBack<kc::ClientDisconnected>(messages[2]);
    EXPECT_EQ(connected.getNotificationBaseGrouping().getMessageSeqNumber(), 0u);
    EXPECT_EQ(updated.getNotificationBaseGrouping().getMessageSeqNumber(), 1u);
    EXPECT_EQ(disconnected.getNotificationBaseGrouping().getMessageSeqNumber(), 2u);
    EXPECT_FALSE(connected.getNotificationBaseGrouping().getEventTime().isEmpty());

    const quint64 id = connected.getClientDescriptorGrouping().getClientId();
    // The caller of the connected message is the same number as the client id inside it.
    EXPECT_EQ(messages[0].caller, id) << "sent with the client's own session";
    EXPECT_EQ(connected.getClientDescriptorGrouping().getClientName(), QStringLiteral("first-app"));
    EXPECT_EQ(connected.getClientDescriptorGrouping().getClientVersion(), QStringLiteral("1.0"));
    EXPECT_FALSE(connected.getClientDescriptorGrouping().getIsNMS());
    EXPECT_EQ(propertiesOf(connected.getClientDescriptorGrouping().getClientAttributes().getPropertiesGrouping()),
              (QMap<QString, QString>{{"site", "lab"}}));
    // An update keeps the first name and version and shows the new properties.
    EXPECT_EQ(updated.getClientDescriptorGrouping().getClientName(), QStringLiteral("first-app"));
    EXPECT_EQ(updated.getClientDescriptorGrouping().getClientVersion(), QStringLiteral("1.0"));
    EXPECT_EQ(propertiesOf(updated.getClientDescriptorGrouping().getClientAttributes().getPropertiesGrouping()),
              (QMap<QString, QString>{{"site", "office"}}));
    EXPECT_EQ(disconnected.getClientId(), id);

    // A client that never set attributes leaves without a word.
    receiver().clear();
    // The endpoint is created and dropped at once without any 0xFD08, so a short wait of 300 must
    // find no kiv-clients message at all.
    connect();
    _clients.clear();
    EXPECT_TRUE(receiver().of(QStringLiteral("kiv-clients"), 1, 300).empty());
}

TEST_F(ManagementNotifications, CredentialsRefusedInMultiClientModeAreNotKept)
{
    start(QByteArray());
    ClientEndpoint* client = connect();
    // With multi-client mode at its default, credentials are refused and the call answers -1, yet
    // the properties are still stored and the client still counts as connected.
    EXPECT_EQ(client->call(0xFD08, attributes("app", "1.0", "k", "v", "operator")), -1);
    kiv_client_attr_t stored = storedAttributes(client);
    EXPECT_EQ(stored.credentials.creds_type, 0u) << "refused credentials are not stored";
    EXPECT_EQ(stored.properties.num_items, 1u) << "the rest of the attributes is";
    kiv::freeXdrRecord(stored);
    const auto messages = receiver().of(QStringLiteral("kiv-clients"), 1);
    ASSERT_EQ(messages.size(), 1u);
    readBack<kc::ClientConnected>(messages[0]);
    // No username reaches the receiver when credentials are refused.
    EXPECT_TRUE(receiver().usernames.isEmpty());
}

TEST_F(ManagementNotifications, SingleClientModeHandsCredentialsOnAndOffersReconfiguration)
{
    // MultiClient enabled=false switches to single-client mode, where the same credentials are
    // accepted, stored with type 1 and passed on as the username.
    start("[MultiClient]\nenabled=false\n");
    ClientEndpoint* client = connect();
    EXPECT_EQ(client->call(0xFD08, attributes("app", "1.0", "k", "v", "operator")), 0);
    kiv_client_attr_t stored = storedAttributes(client);
    EXPECT_EQ(stored.credentials.creds_type, 1u);
    kiv::freeXdrRecord(stored);
    EXPECT_EQ(receiver().usernames, QStringList{"operator"});

    // 0x100000000 needs 33 bits, so 0xFD06 rejects it with -5 before touching any protocol.
    kiv_proto_set_status_params_t status{0x100000000ull, true};
    EXPECT_EQ(client->call(0xFD06, encode(status)), -5) << "a protocol handle has 32 bits";
    kiv_logger_config_t config{const_cast<char*>("no.such.logger"), const_cast<char*>("stdout")};
    // Any answer but -11 shows 0xFD03 exists in this mode; the logger name itself does not matter.
    EXPECT_NE(client->call(0xFD03, encode(config)), -11) << "registered in single-client mode";
}

// The owner makes a session with a topic and a flow in it; the watcher makes an empty session and
// a view on the same addresses. Expected: four session messages (two created, one updated, one
// destroyed) and five flow messages.
TEST_F(ManagementNotifications, SessionsAndFlowsOfExternalClients)
{
    start(QByteArray());
    ClientEndpoint* owner = connect();
    ClientEndpoint* watcher = connect();

    kiv_map_item_t item{u8("topic"), u8("standup")};
    kiv_session_attr_t sessionAttr{{1, &item}};
    const uint64_t session = handleFrom(owner, 0x0401, encode(sessionAttr));
    kiv_session_attr_t noAttr{};
    const uint64_t watcherSession = handleFrom(watcher, 0x0401, encode(noAttr));
    // Setting the same attributes again changes nothing and sends nothing, which is why only one
    // updated message appears among the four.
    EXPECT_EQ(owner->call(0x040C, encode(SessionAttr(session, sessionAttr))), 0) << "unchanged: no update";
    kiv_map_item_t changed{u8("topic"), u8("review")};
    kiv_session_attr_t changedAttr{{1, &changed}};
    EXPECT_EQ(owner->call(0x040C, encode(SessionAttr(session, changedAttr))), 0);

    kiv_flow_attr_t flowAttr{};
    flowAttr.properties = {1, &item};
    const kiv_netaddr_t local = testaddr::v4("10.2.2.1", 5004), remote = testaddr::v4("10.2.2.2", 5006);
    // The last tuple member is true for the owner's flow and false for the watcher's, which makes
    // the second one a view observing the first.
    const uint64_t flow = handleFrom(owner, 0x0406, encode(FlowCreate(session, local, remote, KIV_IP_PROTOCOL_UDP, flowAttr, true)));
    const uint64_t view =
        handleFrom(watcher, 0x0406, encode(FlowCreate(watcherSession, local, remote, KIV_IP_PROTOCOL_UDP, kiv_flow_attr_t{}, false)));
    flowAttr.properties = {1, &changed};
    EXPECT_EQ(owner->call(0x040A, encode(FlowAttr(flow, flowAttr))), 0);
    // Destroying the owner's session also takes its flow and the view on that flow, though the
    // watcher's own session stays.
    EXPECT_EQ(owner->call(0x0402, encode(session)), 0);

    const auto sessions = receiver().of(QStringLiteral("zephlane-sessions"), 4);
    ASSERT_EQ(sessions.size(), 4u);
    const auto created = readBack<zs::SessionCreated>(sessions[0]);
    readBack<zs::SessionCreated>(sessions[1]);
    const auto updated = readBack<zs::SessionUpdated>(sessions[2]);
    const auto destroyed = readBack<zs::SessionDestroyed>(sessions[3]);
    EXPECT_EQ(created.getSessionNotifFullGrouping().getSessionNotifBaseGrouping().getSessionIdGrouping().getSessionId(),
              session);
    EXPECT_EQ(propertiesOf(created.getSessionNotifFullGrouping().getPropertiesGrouping()),
              (QMap<QString, QString>{{"topic", "standup"}}));
    EXPECT_EQ(propertiesOf(updated.getSessionNotifFullGrouping().getPropertiesGrouping()),
              (QMap<QString, QString>{{"topic", "review"}}));
    EXPECT_EQ(destroyed.getSessionNotifBaseGrouping().getSessionIdGrouping().getSessionId(), session);
    // Created at n, the watcher's created at n+1, updated at n+2, so destroyed at n+3: one
    // sequence for the sessions stream.
    EXPECT_EQ(destroyed.getNotificationBaseGrouping().getMessageSeqNumber(),
              created.getNotificationBaseGrouping().getMessageSeqNumber() + 3);

    const auto flows = receiver().of(QStringLiteral("zephlane-flows"), 5);
    ASSERT_EQ(flows.size(), 5u);
    const auto ownerCreated = readBack<zf::FlowCreated>(flows[0]);
    const auto viewCreated = readBack<zf::FlowCreated>(flows[1]);
    const auto flowUpdated = readBack<zf::FlowUpdated>(flows[2]);
    const auto ownerDestroyed = readBack<zf::FlowDestroyed>(flows[3]);
    const auto viewDestroyed = readBack<zf::FlowDestroyed>(flows[4]);
    quint64 observed = 0;
    EXPECT_FALSE(ownerCreated.getFlowNotifGrouping().getObservedFlowId(observed));
    ASSERT_TRUE(viewCreated.getFlowNotifGrouping().getObservedFlowId(observed));
    EXPECT_EQ(observed, flow);
    EXPECT_EQ(viewCreated.getFlowNotifGrouping().getFlowIdGrouping().getFlowId(), view);
    EXPECT_EQ(propertiesOf(viewCreated.getPropertiesGrouping()), (QMap<QString, QString>{{"topic", "standup"}}))
        << "a view shows its flow's attributes";
    EXPECT_EQ(propertiesOf(flowUpdated.getPropertiesGrouping()), (QMap<QString, QString>{{"topic", "review"}}));
    const auto& descriptor = ownerCreated.getFlowNotifGrouping().getFlowDescriptor().getFlowDescriptorGrouping();
    QString sourceIp;
    EXPECT_TRUE(descriptor.getSourceIp().get(sourceIp));
    EXPECT_EQ(sourceIp, QStringLiteral("10.2.2.1"));
    EXPECT_EQ(descriptor.getDestinationPort(), 5006);
    EXPECT_EQ(descriptor.getIpProtocol(), zb::IpProtocol::Udp);
    EXPECT_EQ(ownerDestroyed.getFlowNotifGrouping().getFlowIdGrouping().getFlowId(), flow);
    EXPECT_EQ(viewDestroyed.getFlowNotifGrouping().getFlowIdGrouping().getFlowId(), view);
    // The view's destroyed message carries the watcher as caller, as its created one did, even
    // though the owner's call caused it.
    EXPECT_EQ(flows[4].caller, flows[1].caller) << "each flow's notification names its own client";
    const quint64 first = ownerCreated.getNotificationBaseGrouping().getMessageSeqNumber();
    EXPECT_EQ(viewDestroyed.getNotificationBaseGrouping().getMessageSeqNumber(), first + 4);
    // The session's flows, and the view on its flow, went before the session itself.
    QStringList order;
    {
        // The receiver's list is read under its own mutex, held only for this copy.
        QMutexLocker lock(&receiver().mutex);
        for (const auto& m : receiver().messages)
            if (m.message.notificationName.endsWith(QStringLiteral("-destroyed")))
                order.append(m.message.notificationName);
    }
    EXPECT_EQ(order, (QStringList{"flow-destroyed", "flow-destroyed", "session-destroyed"}));
}

// A session made with ClientSessionInfo(false) and empty SessionCredentials, called straight on
// the dispatcher inside the loop, stands for a management station on the local pipe.
TEST_F(ManagementNotifications, PipeClientsAreUnlimitedAndUnreported)
{
    start(QByteArray());
    int connected = -1, overLimit = 0;
    inLoop([&] {
        // A management station's session on the local pipe: not external.
        kiv::ClientSessionInfo pipe(false);
        pipe.setData(kiv::SessionCredentials::clientDataKey, new kiv::SessionCredentials());
        kiv::CallDispatcher& dispatcher = kiv::serverState().clientManager->getClientDispatcher();
        kiv_set_client_attributes_t attr{};
        attr.name = u8("station");
        connected = dispatcher.call(pipe, 0xFD08, attr);
        kiv_session_attr_t noAttr{};
        // Twelve sessions are requested and all must succeed; 12 is simply more than the external
        // limit.
        for (int i = 0; i < 12; ++i) {
            uint64_t handle = 0;
            if (dispatcher.call(pipe, 0x0401, noAttr, handle) == 0)
                ++overLimit;
        }
    });
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(overLimit, 12) << "the session limit is for external clients";
    // The station is reported as connected with isNMS true and then as disconnected when its
    // session object goes at the end of the lambda, but none of its twelve sessions appears on
    // zephlane-sessions.
    const auto clients = receiver().of(QStringLiteral("kiv-clients"), 2);
    ASSERT_EQ(clients.size(), 2u);
    EXPECT_TRUE(readBack<kc::ClientConnected>(clients[0]).getClientDescriptorGrouping().getIsNMS());
    readBack<kc::ClientDisconnected>(clients[1]);
    EXPECT_TRUE(receiver().of(QStringLiteral("zephlane-sessions"), 1, 200).empty());
}

TEST_F(ManagementNotifications, MonitorsAndThresholdsOfExternalClients)
{
    start(QByteArray());
    ClientEndpoint* client = connect();
    // A host monitor; the third value is the interval of 1 that the created message must show.
    kiv_vm_creation_tuple_t host{0, 1, 1};
    const uint64_t monitor = handleFrom(client, 0x0501, encode(host));
    // Two established connections at least: this client's, both ends on this host.
    kiv_thresh_creation_tuple_t create{monitor, {const_cast<char*>("host/tcp_curr_estab"), 1, 0,
                                                 KIV_THRESHOLD_TYPE_SINGLE_EDGE}};
    // The threshold fires on the first sample of at least 1 established TCP connection; the
    // client's own loopback connection counts twice, hence the later check for at least 2.
    const uint64_t threshold = handleFrom(client, 0x0B01, encode(create));
    // Up to 8000 of waiting gives the monitor time to take a sample.
    const auto thresholds = receiver().of(QStringLiteral("zephlane-thresholds"), 1, 8000);
    ASSERT_EQ(thresholds.size(), 1u);
    const auto triggered = readBack<zth::Threshold>(thresholds[0]);
    EXPECT_EQ(triggered.getThresholdIdGrouping().getThresholdId(), threshold);
    EXPECT_EQ(triggered.getMonitorIdGrouping().getMonitorId(), monitor);
    EXPECT_EQ(triggered.getThresholdStatusGrouping().getStatus(),
              zth::ThresholdStatusGrouping::ThresholdStatusGrouping1Enum::Triggered);
    EXPECT_GE(triggered.getValue(), 2u);
    EXPECT_EQ(triggered.getThresholdConfigGrouping().getVariable(), QStringLiteral("host/tcp_curr_estab"));
    EXPECT_EQ(triggered.getClientIdGrouping().getClientId(), thresholds[0].caller);
    EXPECT_EQ(client->call(0x0502, encode(monitor)), 0);

    const auto monitors = receiver().of(QStringLiteral("zephlane-performance-monitoring"), 2);
    ASSERT_EQ(monitors.size(), 2u);
    const auto created = readBack<pm::MonitorCreated>(monitors[0]);
    const auto destroyed = readBack<pm::MonitorDestroyed>(monitors[1]);
    EXPECT_EQ(created.getMonitorIdGrouping().getMonitorId(), monitor);
    EXPECT_EQ(destroyed.getMonitorIdGrouping().getMonitorId(), monitor);
    EXPECT_EQ(destroyed.getNotificationBaseGrouping().getMessageSeqNumber(),
              created.getNotificationBaseGrouping().getMessageSeqNumber() + 1)
        << "one sequence for the module";
    const pm::MonitorDescriptorGrouping& descriptor = created.getMonitorDescriptor().getMonitorDescriptorGrouping();
    // A missing interval reads as 0 and so fails the comparison with 1 instead of dereferencing a
    // null pointer.
    EXPECT_EQ(descriptor.getMonitorInterval().getPtr<quint32>() ? *descriptor.getMonitorInterval().getPtr<quint32>() : 0,
              1u);
    pm::MonitorDescriptorGrouping::MonitorType::MonitorTypeEnum kind;
    pm::MonitorDescriptorGrouping::MonitorType::MonitorTypeUnion cases;
    descriptor.getMonitorType().getMonitorType(kind, cases);
    EXPECT_EQ(kind, pm::MonitorDescriptorGrouping::MonitorType::MonitorTypeEnum::Host);
    pm::NotifMonitorDescrGrouping::MonitorType::MonitorTypeEnum destroyedKind;
    pm::NotifMonitorDescrGrouping::MonitorType::MonitorTypeUnion destroyedCases;
    destroyed.getNotifMonitorDescrGrouping().getMonitorType().getMonitorType(destroyedKind, destroyedCases);
    ASSERT_TRUE(destroyedCases.getPtr<pm::NotifMonitorDescrGrouping::MonitorType::Host>());
    EXPECT_TRUE(destroyedCases.getPtr<pm::NotifMonitorDescrGrouping::MonitorType::Host>()->getSystemWide());

    // A monitor of one of the daemon's own sessions is not reported.
    receiver().clear();
    // A session that is neither external nor carrying credentials creates and destroys a host
    // monitor; nothing about it may reach the receiver within 300.
    inLoop([&] {
        kiv::ClientSessionInfo internal(false);
        kiv::CallDispatcher& dispatcher = kiv::serverState().clientManager->getClientDispatcher();
        uint64_t handle = 0;
        EXPECT_EQ(dispatcher.call(internal, 0x0501, host, handle), 0);
        EXPECT_EQ(dispatcher.call(internal, 0x0502, handle), 0);
    });
    EXPECT_TRUE(receiver().of(QStringLiteral("zephlane-performance-monitoring"), 1, 300).empty());
}

} // namespace
