// The management endpoint of a real kivd, through its socket: what the first resources answer,
// who is refused and how, stations' sessions and their limit and expiry, and malformed requests
// that leave the socket serving.
#include "ManagementClient.h"

#include "../e2e/KivdProcess.h"

#include "runtime/MainEventLoop.h"
#include "yang/KivClients.h"
#include "yang/KivModules.h"
#include "yang/ZephlaneSessions.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kiv;
using mgmttest::Agent;

namespace {

// Written into the daemon's directory by Endpoint::start. The admin role is granted on the root
// path. The monitor role is granted only on /clients and /modules, which is what
// RefusalsAndMissingFunctions checks monitor's reads against.
const QByteArray authorization = "admin:\"/\":crudx\nmonitor:\"/clients\":r\nmonitor:\"/modules\":r\n";

// Credentials with the admin role. The identity picks the station, so tests that pass distinct
// identities get distinct station sessions, and every call that leaves it out shares station-1.
Credentials admin(const QString& identity = QStringLiteral("station-1"))
{
    return Credentials(QStringLiteral("admin"), identity, QStringLiteral("https://nms.example/"));
}

// A kivd with the endpoint on; its directory open to its group (root's), so that a client of
// another user in that group can reach the socket.
class Endpoint {
public:
    // Writes the authorization file, narrows the permissions, then starts kivd with the endpoint
    // on and Hopscan off. The management text is appended after the [Management] header, so keys
    // such as session_timeout land in that section. Returns whether the daemon came up serving.
    bool start(const QByteArray& management = QByteArray())
    {
        QFile acl(QDir(daemon.dir()).filePath(QStringLiteral("authorization.txt")));
        acl.open(QIODevice::WriteOnly);
        acl.write(authorization);
        acl.close();
        // Owner read-write and group read only.
        acl.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
        // Owner rwx, group r-x and nothing for others. A client of another user can reach the
        // socket only through membership of this group, which AnotherUserClaimingARoleIsRefused
        // relies on with group 0.
        QFile::setPermissions(daemon.dir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
        // Hopscan=false is why ModulesListsWhatIsServed expects no Hopscan module.
        return daemon.startServing("[Services]\nManagement=true\nHopscan=false\n[Management]\n" + management);
    }
    // The local socket every Agent connects to, under run/ in the daemon's directory.
    QString socketPath() const { return QDir(daemon.dir()).filePath(QStringLiteral("run/kiv_server")); }

    e2e::Daemon daemon;
};

class ManagementEndpoint : public ::testing::Test {
protected:
    // One daemon serves the whole suite, so station sessions opened by earlier tests are still
    // there in later ones. The tests use distinct identities to keep their readings apart.
    static void SetUpTestSuite()
    {
        _endpoint = new Endpoint;
        // On failure, the daemon's output is printed to show why it did not start serving.
        ASSERT_TRUE(_endpoint->start()) << _endpoint->daemon.output().toStdString();
    }
    static void TearDownTestSuite()
    {
        delete _endpoint;
        _endpoint = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(_endpoint, nullptr);
        // A fresh Agent for each test, each with its own connection. A failed connection ends the
        // test here.
        _agent = std::make_unique<Agent>(_endpoint->socketPath());
        ASSERT_TRUE(_agent->connected());
    }
    // The stations among the clients, as the identity sees them.
    int stationCount(const QString& identity)
    {
        kc::Clients clients;
        // The get uses the given identity, so that identity's own station is among those counted.
        // Callers pass the same identity before and after, so the two readings compare like with
        // like.
        EXPECT_EQ(_agent->get(admin(identity), QStringLiteral("clients/clients"), clients), 0);
        int count = 0;
        for (const auto& client : clients.getClientElements())
            count += client.getClientDescriptorGrouping().getIsNMS() ? 1 : 0;
        return count;
    }

    // Shared by every test of the suite. It is created in SetUpTestSuite and deleted in
    // TearDownTestSuite.
    static Endpoint* _endpoint;
    std::unique_ptr<Agent> _agent;
};

Endpoint* ManagementEndpoint::_endpoint = nullptr;

// The agents' channels live in the event-loop thread.
class EventLoopThread : public ::testing::Environment {
public:
    // Started before any suite runs, because the agents' channels need the loop thread running
    // when they connect.
    void SetUp() override { MainEventLoop::startThread(); }
    void TearDown() override { MainEventLoop::stopThread(); }
};
// gtest takes ownership of the environment. The constant exists only so that registration happens
// during static initialization.
const ::testing::Environment* const eventLoop = ::testing::AddGlobalTestEnvironment(new EventLoopThread);

TEST_F(ManagementEndpoint, ModulesListsWhatIsServed)
{
    km::Modules modules;
    ASSERT_EQ(_agent->get(admin(), QStringLiteral("modules/modules"), modules), 0);
    EXPECT_EQ(modules.getKivVersion(), QStringLiteral("4.1.6.0"));
    QStringList names;
    for (const auto& module : modules.getModuleElements()) {
        names.append(module.getName());
        // Every module's URI prefix is its own name, except kiv-modules, whose prefix is empty.
        EXPECT_EQ(module.getUriPrefix(), module.getName() == QStringLiteral("kiv-modules") ? QString() : module.getName());
        EXPECT_FALSE(module.getRevision().isEmpty());
    }
    // QStringList equality compares element by element, so the modules must come back in exactly
    // this order.
    EXPECT_EQ(names, (QStringList{"kiv-modules", "zephlane-sessions", "zephlane-flows", "zephlane-performance-monitoring",
                                  "zephlane-thresholds", "zephlane-notifications", "kiv-presence", "kiv-clients"}))
        << "Hopscan is off";
}

TEST_F(ManagementEndpoint, ClientsShowTheStationBesideAnApplication)
{
    // Held open for the whole test, so the daemon lists one non-station client beside the agent's
    // station.
    auto application = e2e::connectTo(_endpoint->daemon.port());
    kc::Clients clients;
    ASSERT_EQ(_agent->get(admin(QStringLiteral("station-clients")), QStringLiteral("clients/clients"), clients), 0);
    int you = 0, applications = 0;
    for (const auto& client : clients.getClientElements()) {
        const bool station = client.getClientDescriptorGrouping().getIsNMS();
        if (client.getIsYou()) {
            ++you;
            EXPECT_TRUE(station);
            // The agent's own entry must carry exactly one session id.
            EXPECT_EQ(client.getSessions().getSessionIds().size(), 1) << "the station's own media session";
        }
        // Any client not flagged as a station counts as an application. Only this test opens a TCP
        // application, so exactly one is expected.
        applications += station ? 0 : 1;
    }
    EXPECT_EQ(you, 1);
    EXPECT_EQ(applications, 1) << "the TCP application";
}

TEST_F(ManagementEndpoint, SessionsOfEveryClient)
{
    const Credentials station = admin(QStringLiteral("station-sessions"));
    kc::Clients clients;
    ASSERT_EQ(_agent->get(station, QStringLiteral("clients/clients"), clients), 0);
    quint64 clientId = 0, own = 0;
    for (const auto& client : clients.getClientElements()) {
        if (client.getIsYou()) {
            clientId = client.getClientDescriptorGrouping().getClientId();
            // value(0) yields 0 when the list is empty, which the assertion below catches.
            own = client.getSessions().getSessionIds().value(0);
        }
    }
    ASSERT_NE(own, 0u);
    zs::Sessions sessions;
    ASSERT_EQ(_agent->get(station, QStringLiteral("session-service/sessions"), sessions), 0);
    // The element URI with the numeric session id as its key. For example, id 42 gives
    // session-service/sessions/session-element[42], which must equal one link's URI exactly.
    const QString element = QStringLiteral("session-service/sessions/session-element[%1]").arg(own);
    bool listed = false;
    // The sessions resource reads back as links rather than elements, so the loop only looks for a
    // link whose URI equals the element path.
    for (const YangLink& link : sessions.getSessionElementLinks())
        listed = listed || link.uri == element;
    EXPECT_TRUE(listed) << element.toStdString();

    zs::Sessions::SessionElement session;
    ASSERT_EQ(_agent->get(station, element, session), 0);
    EXPECT_EQ(session.getClientIdGrouping().getClientId(), clientId);
    EXPECT_EQ(session.getSessionIdGrouping().getSessionId(), own);
    YangLink flows;
    // getFlowsLink returns false when there is no link. The link must point to the element's own
    // /flows child.
    ASSERT_TRUE(session.getSessionDescriptorGrouping().getFlowsLink(flows));
    EXPECT_EQ(flows.uri, element + QStringLiteral("/flows"));
    zs::SessionDescriptorGrouping::Flows noFlows;
    EXPECT_EQ(_agent->get(station, element + QStringLiteral("/flows"), noFlows), 0);
    // The station has no flows, so the list reads back empty, yet the get still returns 0.
    EXPECT_TRUE(noFlows.getFlowElements().isEmpty());
    zs::Sessions::SessionElement other;
    // A different identity reads the same element, so a session element is not limited to the
    // station that owns it.
    EXPECT_EQ(_agent->get(admin(QStringLiteral("station-other")), element, other), 0) << "any station reads it";

    struct Case {
        const char* commonName;
        int expected;
    };
    // Keys the endpoint refuses, each with its expected return code: a zero id, a quoted string
    // key, and a sub-resource under a large id.
    const Case refused[] = {
        {"session-service/sessions/session-element[0]", -3},
        {"session-service/sessions/session-element[\"abc\"]", -3},
        {"session-service/sessions/session-element[123456789]/session-attributes", -5},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.commonName);
        EXPECT_EQ(_agent->call(mgmttest::Get, station, QString::fromLatin1(c.commonName)), c.expected);
    }
    // The daemon's log must name the rejected session key. waitForOutput searches the daemon's
    // output for up to 5000 ms.
    EXPECT_TRUE(_endpoint->daemon.waitForOutput("Invalid parameter \"[session handle]\" in CommonName", 5000));
}

TEST_F(ManagementEndpoint, RefusalsAndMissingFunctions)
{
    struct Case {
        uint16_t operation;
        Credentials credentials;
        QString commonName;
        int expected;
        QByteArray line;
    };
    const Credentials monitor(QStringLiteral("monitor"), QStringLiteral("station-monitor"), QString());
    // Each case pairs an expected return code with a daemon log line, and an empty line skips the
    // log check. The last case has an empty identity.
    const Case cases[] = {
        {mgmttest::Get, monitor, QStringLiteral("session-service/sessions"), -24,
         "AuthorizationManager: monitor is not authorized for READ on /session-service/sessions"},
        {mgmttest::Get, monitor, QStringLiteral("clients-old/clients"), -24,
         "AuthorizationManager: monitor is not authorized for READ on /clients-old/clients"},
        {mgmttest::Get, monitor, QStringLiteral("clients/clients"), 0, ""},
        {mgmttest::Get, admin(), QStringLiteral("clients/clients[\"1"), -3, "Could not parse common name string clients/clients[\"1"},
        {mgmttest::Get, admin(), QStringLiteral("no-such/resource"), -11, "No management get implementation found for no-such/resource"},
        {mgmttest::Execute, admin(), QStringLiteral("modules/modules"), -23, "No management execute implementation found for modules/modules"},
        {mgmttest::Set, admin(), QStringLiteral("modules/modules"), -23, "Error calling handleSet on management dispatcher: "},
        {mgmttest::Delete, admin(), QStringLiteral("no-such/resource"), -11, "No management delete implementation found for no-such/resource"},
        {mgmttest::Create, admin(), QStringLiteral("modules/modules"), -23, "No management create implementation found for modules/modules"},
        {mgmttest::Get, Credentials(QStringLiteral("admin"), QString(), QString()), QStringLiteral("modules/modules"), -3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commonName.toStdString());
        EXPECT_EQ(_agent->call(c.operation, c.credentials, c.commonName), c.expected);
        if (!c.line.isEmpty()) {
            // Only cases with a log line are checked against the daemon's output, waiting up to
            // 5000 ms each.
            EXPECT_TRUE(_endpoint->daemon.waitForOutput(c.line, 5000)) << c.line.toStdString();
        }
    }
    // The refused requests opened no session: monitor's only, from its granted read.
    EXPECT_EQ(_agent->call(mgmttest::KeepAlive, QByteArray()), -11) << "the agent's own connection is no station";
    // A KeepAlive with an empty request on the agent's bare connection finds no station timer, and
    // the daemon logs that.
    EXPECT_TRUE(_endpoint->daemon.waitForOutput("Could not updateNMSSession: no NMSSessionTimer", 5000));
}

TEST_F(ManagementEndpoint, MalformedRequestsCreateNothing)
{
    // Counted with one fixed identity, so only that identity's station is added by the counting
    // itself, and the second count must match the first.
    const int before = stationCount(QStringLiteral("station-counter"));
    QByteArray role;
    {
        // A request holding only the serialized role string, written in the stream version
        // ManagementRequest uses, so the cases below can cut it and extend it byte by byte.
        QDataStream out(&role, QIODevice::WriteOnly);
        out.setVersion(ManagementRequest::StreamVersion);
        out << QStringLiteral("admin");
    }
    // Encoded without a payload. The identity never must not end up as a station.
    const QByteArray whole = ManagementRequest::encode(admin(QStringLiteral("never")), QStringLiteral("modules/modules"));
    QByteArray odd = role;
    // Appends a 4-byte big-endian length of 3 followed by three bytes. QDataStream writes a
    // QString's length in bytes of UTF-16, so 3 is an odd count that no string can have.
    odd += QByteArray::fromHex("00000003") + "abc";
    // A null QString, which QDataStream writes with the 0xFFFFFFFF length marker, unlike an empty
    // string.
    QByteArray nullName = ManagementRequest::encode(admin(QStringLiteral("never")), QString());
    QByteArray nullRole = ManagementRequest::encode(Credentials(QString(), QStringLiteral("never"), QString()),
                                                    QStringLiteral("modules/modules"));
    // The modules/ prefix plus MaxLength characters is longer than MaxLength.
    const QString longName = QStringLiteral("modules/") + QString(CommonName::MaxLength, QLatin1Char('m'));
    struct Case {
        const char* what;
        QByteArray request;
        int expected;
    };
    // Agent::call wraps each of these in a well-formed buffer record, so only the decoding of the
    // request inside the record is exercised.
    const Case cases[] = {
        {"empty", QByteArray(), -3},
        {"cut inside the role", role.left(role.size() - 3), -3},
        {"cut inside the common name", whole.left(whole.size() - 1), -3},
        {"odd byte count", odd, -3},
        {"null common name", nullName, -3},
        {"null role", nullRole, -3},
        {"common name too long", ManagementRequest::encode(admin(QStringLiteral("never")), longName), -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(_agent->call(mgmttest::Get, c.request), c.expected);
    }
    // Not a buffer record at all: the wrapper refuses it.
    EXPECT_EQ(_agent->endpoint().call(mgmttest::Get, QByteArray("\x00\x01", 2)), -1);
    // Sent straight through the endpoint, bypassing Agent::call's wrapping, as a record two bytes
    // short of whole.
    const QByteArray record = mgmttest::bufferRecord(whole);
    EXPECT_EQ(_agent->endpoint().call(mgmttest::Get, record.left(record.size() - 2)), -1) << "a record cut short";
    // Requests refused at decoding must not have opened a station for the never identity.
    EXPECT_EQ(stationCount(QStringLiteral("station-counter")), before) << "no station session was opened";
    km::Modules modules;
    // The socket still answers a proper get after all the malformed requests.
    EXPECT_EQ(_agent->get(admin(), QStringLiteral("modules/modules"), modules), 0) << "the socket still serves";
}

TEST_F(ManagementEndpoint, AnotherUserClaimingARoleIsRefused)
{
    // setpriv can switch to another uid only when it runs as root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the agent as another user";
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        GTEST_SKIP() << "setpriv is not installed";
    QProcess agent;
    agent.setProcessChannelMode(QProcess::MergedChannels);
    // Runs the agent program as uid 65534 with group 0 and no supplementary groups. It passes the
    // directory's group permission, yet it is not a user that may claim the admin role.
    agent.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=0"), QStringLiteral("--clear-groups"),
                          QStringLiteral(MANAGEMENT_AGENT_PROGRAM), _endpoint->socketPath(), QStringLiteral("admin"),
                          QStringLiteral("station-nobody"), QStringLiteral("modules/modules")});
    ASSERT_TRUE(agent.waitForFinished(30000));
    const QByteArray output = agent.readAll();
    // The agent program prints its result as RESULT followed by the return code.
    EXPECT_TRUE(output.contains("RESULT -24")) << output.toStdString();
    EXPECT_TRUE(_endpoint->daemon.waitForOutput("uid 65534 may not claim the role admin", 5000));
}

// Last of the suite: it fills the station table.
TEST_F(ManagementEndpoint, ZEleventhStationIsRefused)
{
    // The results are ignored. The loop only fills the station table with ten new identities.
    for (int i = 0; i < 10; ++i)
        _agent->call(mgmttest::Get, admin(QStringLiteral("limit-%1").arg(i)), QStringLiteral("modules/modules"));
    // A new identity, once the table is full.
    EXPECT_EQ(_agent->call(mgmttest::Get, admin(QStringLiteral("limit-10")), QStringLiteral("modules/modules")), -6);
    EXPECT_TRUE(_endpoint->daemon.waitForOutput("Cannot add a new NMS, limit reached.", 5000));
    // An identity already in the table is still admitted while the table is full.
    EXPECT_EQ(_agent->call(mgmttest::Get, admin(QStringLiteral("limit-0")), QStringLiteral("modules/modules")), 0)
        << "a known station still gets in";
}

TEST(ManagementStationExpiry, AnIdleStationLeavesTheClients)
{
    Endpoint endpoint;
    // A one-second session timeout. The time factor key goes to the daemon in the [Management]
    // section as written.
    ASSERT_TRUE(endpoint.start("session_timeout=1\n__time_factor_ONLY_FOR_FTs=1000\n"))
        << endpoint.daemon.output().toStdString();
    Agent agent(endpoint.socketPath());
    ASSERT_TRUE(agent.connected());
    kc::Clients clients;
    ASSERT_EQ(agent.get(admin(QStringLiteral("idle")), QStringLiteral("clients/clients"), clients), 0);
    // On this fresh daemon, the idle station is its only client.
    ASSERT_EQ(clients.getClientElements().size(), 1);
    const quint64 idle = clients.getClientElements().first().getClientDescriptorGrouping().getClientId();
    // Sleeps 1600 ms, longer than the one-second timeout, so the idle station has expired before
    // the next get.
    QThread::msleep(1600);
    ASSERT_EQ(agent.get(admin(QStringLiteral("awake")), QStringLiteral("clients/clients"), clients), 0);
    for (const auto& client : clients.getClientElements())
        EXPECT_NE(client.getClientDescriptorGrouping().getClientId(), idle) << "the idle station is gone";
    // The only client left is the awake station that made the second get.
    EXPECT_EQ(clients.getClientElements().size(), 1);
    // The searched fragment keeps its leading space.
    EXPECT_TRUE(endpoint.daemon.waitForOutput(" timing out, deleting", 5000));
}

} // namespace
