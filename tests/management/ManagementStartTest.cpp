// The management room's start rules in a server made of the built-in rooms: which of the
// endpoint, announcement and broker discovery the configuration starts, told by their log lines
// (the plane itself creates nothing yet), and what the other built-in rooms bring.
#include "BuiltIns.h"

#include "core/FlowNotificationHooks.h"
#include "core/ProtocolManager.h"
#include "core/Server.h"
#include "core/ServerFactory.h"

#include "rpc/TcpIpc.h"
#include "runtime/FatalError.h"

#include "../rpc/LogCapture.h"

#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kiv;

namespace {

void throwingHandler(const char* message)
{
    throw std::runtime_error(message);
}

class ManagementStart : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MainEventLoop::switchToUsingMainThread(true); }
    static void TearDownTestSuite() { MainEventLoop::switchToUsingMainThread(false); }

    void SetUp() override
    {
        QTcpServer probe;
        probe.listen(TcpIpc::getDefaultAddress(QString()), 0);
        qputenv("KIV_IPC_PORT", QByteArray::number(probe.serverPort()));
        _previousHandler = setCrashHandler(throwingHandler);
        registerBuiltIns(_factory);
    }
    void TearDown() override
    {
        if (isServerRunning())
            runServerShutdown();
        setCrashHandler(_previousHandler);
        qunsetenv("KIV_IPC_PORT");
    }
    // The server's log from bring-up to tear-down with this configuration.
    std::string run(const QByteArray& text)
    {
        const QString path = _dir.filePath(QStringLiteral("kiv.ini"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(text);
        file.close();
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
    struct Case {
        const char* config;
        bool announcement;
        bool brokerDiscovery;
    };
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
        const size_t announcement = log.find("Starting announcement");
        const size_t broker = log.find("Starting MQTT Broker discovery service");
        EXPECT_EQ(announcement != std::string::npos, c.announcement);
        EXPECT_EQ(broker != std::string::npos, c.brokerDiscovery);
        // Until the plane's objects exist every rule ends in its "not starting" line, after the
        // services and the protocols.
        const size_t notAnnouncement = log.find("Not starting announcement");
        const size_t notBroker = log.find("Not starting MQTT broker discovery service");
        ASSERT_NE(notAnnouncement, std::string::npos);
        ASSERT_NE(notBroker, std::string::npos);
        EXPECT_LT(log.find("Started service Tech"), notAnnouncement);
        EXPECT_LT(notAnnouncement, notBroker);
        EXPECT_EQ(log.find("Started Management service"), std::string::npos);
    }
}

TEST_F(ManagementStart, BuiltInsAreTheProgramsRooms)
{
    EXPECT_EQ(_factory.serviceNames(), (QStringList{"Hopscan", "Location", "Metadata", "Monitoring", "Neighbor", "ServiceDiscovery", "Session", "Tech", "Threshold", "TrafficRules"}));
    EXPECT_EQ(_factory.serviceSwitch(QStringLiteral("TrafficRules")), ServiceSwitch::OffByDefault);
    EXPECT_NE(flowNotificationHooks().metadataToYang, nullptr);
    EXPECT_NE(flowNotificationHooks().notifyUpdated, nullptr);
    ProtocolManager manager(_factory);
    EXPECT_NE(manager.getManagementRegistry(), nullptr) << "protocol creators get the management room's registry";
}

} // namespace
