// The management room's start rules in a server made of the built-in rooms: the endpoint, and
// which of announcement and broker discovery the configuration starts, told by their log lines
// (no finder is built in, so each rule ends in its "not starting" line); the hand-over of found stations;
// and what the other built-in rooms bring.
#include "BuiltIns.h"

#include "core/BasicCppFunctionsHolder.h"
#include "core/FlowNotificationHooks.h"
#include "core/FunctionFactory.h"
#include "core/Notification.h"
#include "core/ProtocolManager.h"
#include "core/Server.h"
#include "core/ServerFactory.h"

#include "kiv/FunctionIds.h"

#include "rpc/TcpIpc.h"
#include "runtime/FatalError.h"

#include "../rpc/LogCapture.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace kiv;

namespace {

// Installed as the crash handler, so that a fatal error raised while the server runs becomes an
// exception instead of ending the process.
void throwingHandler(const char* message)
{
    throw std::runtime_error(message);
}

class ManagementStart : public ::testing::Test {
protected:
    // Switched on for the whole suite and back off after it.
    static void SetUpTestSuite() { MainEventLoop::switchToUsingMainThread(true); }
    static void TearDownTestSuite() { MainEventLoop::switchToUsingMainThread(false); }

    void SetUp() override
    {
        // Listening on port 0 yields a free port, which is passed on through KIV_IPC_PORT. The
        // probe closes when SetUp returns, which leaves the port for the server.
        QTcpServer probe;
        probe.listen(TcpIpc::getDefaultAddress(QString()), 0);
        qputenv("KIV_IPC_PORT", QByteArray::number(probe.serverPort()));
        // The runtime directory lives inside the temporary directory and goes away with it.
        qputenv("KIV_RUNTIME_DIR", QFile::encodeName(_dir.filePath(QStringLiteral("run"))));
        // The endpoint reads the authorization file beside the configuration.
        QFile acl(_dir.filePath(QStringLiteral("authorization.txt")));
        acl.open(QIODevice::WriteOnly);
        acl.write("admin:\"/\":crudx\n");
        acl.close();
        acl.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
        // Saved so that TearDown can restore it.
        _previousHandler = setCrashHandler(throwingHandler);
        // The factory gets the built-in rooms before any test runs a server with it.
        registerBuiltIns(_factory);
    }
    void TearDown() override
    {
        // Shuts down a server that a test left running, for example after an assertion failed
        // between runServer and its shutdown.
        if (isServerRunning())
            runServerShutdown();
        setCrashHandler(_previousHandler);
        qunsetenv("KIV_IPC_PORT");
        qunsetenv("KIV_RUNTIME_DIR");
    }
    // Each call overwrites kiv.ini in the test's directory and returns its path.
    QString configFile(const QByteArray& text)
    {
        const QString path = _dir.filePath(QStringLiteral("kiv.ini"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(text);
        file.close();
        return path;
    }
    // The server's log from bring-up to tear-down with this configuration.
    std::string run(const QByteArray& text)
    {
        const QString path = configFile(text);
        // The capture lives only for this function, so it holds the log from bring-up to shutdown.
        LogCapture log;
        runServer(_factory, path);
        EXPECT_TRUE(isServerRunning());
        runServerShutdown();
        return log.text();
    }

    QTemporaryDir _dir;
    ServerFactoryImpl _factory;
    CrashHandler _previousHandler = nullptr;
};

TEST_F(ManagementStart, ConfigurationDecidesWhatStarts)
{
    // For each configuration, whether announcement and broker discovery must start.
    struct Case {
        const char* config;
        bool announcement;
        bool brokerDiscovery;
    };
    // Every case but the first two turns the endpoint on.
    const Case cases[] = {
        {"", false, false},
        {"[Announcement]\nenabled=true\n[MQTT]\nenabled=true\n[MultiClient]\nenabled=false\n", false, false},
        {"[Services]\nManagement=true\n[Announcement]\nenabled=true\n", true, false},
        {"[Services]\nManagement=true\nServiceDiscovery=false\n[Announcement]\nenabled=true\n"
         "[MQTT]\nenabled=true\n[MultiClient]\nenabled=false\n",
         false, false},
        {"[Services]\nManagement=true\n[MQTT]\nenabled=true\n[MultiClient]\nenabled=false\n", false, true},
        {"[Services]\nManagement=true\n[MQTT]\nenabled=true\n", false, false},
        {"[Services]\nManagement=true\n[MQTT]\nenabled=true\nbroker_domain=example.org\n", false, true},
        {"[Services]\nManagement=true\n[MQTT]\nenabled=true\nbroker_domain=example.org\nbroker_host=mqtt.example.org\n",
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const std::string log = run(c.config);
        // The position of each start line in the log, or npos when it is absent.
        const size_t announcement = log.find("Starting announcement");
        const size_t broker = log.find("Starting MQTT Broker discovery service");
        EXPECT_EQ(announcement != std::string::npos, c.announcement);
        EXPECT_EQ(broker != std::string::npos, c.brokerDiscovery);
        // Each rule ends in its "started" or "not starting" line, after the services and the
        // protocols, the announcement's first.
        const size_t announcementEnd =
            log.find(c.announcement ? "Started announcement" : "Not starting announcement");
        const size_t brokerEnd =
            log.find(c.brokerDiscovery ? "Started Broker discovery" : "Not starting MQTT broker discovery service");
        // Both rules must have logged their ending line, whichever way they went.
        ASSERT_NE(announcementEnd, std::string::npos);
        ASSERT_NE(brokerEnd, std::string::npos);
        EXPECT_EQ(log.find("Not starting announcement") != std::string::npos, !c.announcement);
        EXPECT_EQ(log.find("Not starting MQTT broker discovery service") != std::string::npos, !c.brokerDiscovery);
        // A missing line gives npos, the largest value, so each ordering check also fails when its
        // earlier line is absent.
        EXPECT_LT(log.find("Started service Tech"), announcementEnd);
        EXPECT_LT(announcementEnd, brokerEnd);
        const size_t endpoint = log.find("Started Management service");
        // The endpoint starts exactly when the configuration text contains Management=true.
        EXPECT_EQ(endpoint != std::string::npos, std::string(c.config).find("Management=true") != std::string::npos);
        if (endpoint != std::string::npos) {
            // Hopscan's start line must come after the endpoint's.
            EXPECT_LT(endpoint, log.find("Started service Hopscan")) << "after the client manager, before the services";
        }
    }
}

TEST_F(ManagementStart, BuiltInsAreTheProgramsRooms)
{
    // Compared element by element, so the factory must list the names in exactly this order.
    EXPECT_EQ(_factory.serviceNames(), (QStringList{"Hopscan", "Location", "Metadata", "Monitoring", "Neighbor", "ServiceDiscovery", "Session", "Tech", "Threshold", "TrafficRules"}));
    // TrafficRules is the one service checked to be off unless switched on.
    EXPECT_EQ(_factory.serviceSwitch(QStringLiteral("TrafficRules")), ServiceSwitch::OffByDefault);
    // After SetUp's registration, these hooks must be set.
    EXPECT_NE(flowNotificationHooks().metadataToYang, nullptr);
    EXPECT_NE(flowNotificationHooks().notifyUpdated, nullptr);
    EXPECT_NE(notificationHooks().reportManagementStation, nullptr);
}

// Takes found stations the way the notification side does, or a record of another type.
class StationReceiver : public FunctionsImplementation {
public:
    QString name() const override { return QStringLiteral("StationReceiver"); }
    // Handler for the found-station record. It records the interface number and whether the
    // session is external, then returns 1.
    int onFound(ClientSessionInfo& session, const kiv_sd_query_result& result)
    {
        netifs.push_back(result.netif);
        external.push_back(session.isExternal());
        return 1;
    }
    // Handler taking a uint32_t record. It only counts its calls, to show that a report of another
    // type is not dispatched to it.
    int onOther(ClientSessionInfo&, const uint32_t&)
    {
        ++others;
        return 0;
    }
    std::vector<uint64_t> netifs;
    std::vector<bool> external;
    int others = 0;
};

TEST_F(ManagementStart, FoundStationsReachTheOneFunctionThatTakesThem)
{
    kiv_sd_query_result result{};
    result.netif = 7;
    // With no server running, a report reaches nothing and must not fail.
    reportManagementStation(result); // no server: nothing to reach

    runServer(_factory, configFile(""));
    ASSERT_TRUE(isServerRunning());
    CallDispatcher& protocol = serverState().protocolManager->getProtocolDispatcher();
    StationReceiver receiver;
    {
        // Scoped, so the second block can add a function for the same id again.
        BasicCppFunctionsHolder<BasicFunctionFactory> holder(protocol);
        ASSERT_TRUE(holder.add(fid::protocol::ManagementStationFound, &receiver, &StationReceiver::onFound));
        reportManagementStation(result);
        // Two reports give two calls, so each report is dispatched once.
        reportManagementStation(result);
    }
    EXPECT_EQ(receiver.netifs, (std::vector<uint64_t>{7, 7}));
    // Both reports arrive through an internal session.
    EXPECT_EQ(receiver.external, (std::vector<bool>{false, false})) << "an internal session of the daemon's own";
    {
        BasicCppFunctionsHolder<BasicFunctionFactory> holder(protocol);
        // The same function id, but this function takes a uint32_t instead of the query result.
        ASSERT_TRUE(holder.add(fid::protocol::ManagementStationFound, &receiver, &StationReceiver::onOther));
        reportManagementStation(result);
    }
    EXPECT_EQ(receiver.others, 0) << "a function of another record type is not called";
    // The mismatched report left the receiver's found-station records unchanged.
    EXPECT_EQ(receiver.netifs.size(), 2u);
}

} // namespace
