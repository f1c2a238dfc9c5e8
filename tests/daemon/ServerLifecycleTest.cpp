// Server bring-up and tear-down with services and room parts of the test's own: which are
// created and in what order, the host id, the client RPC server on the loopback address, and the
// tear-down after a service that fails.
#include "core/ClientManager.h"
#include "core/ProtocolManager.h"
#include "core/Server.h"
#include "core/ServerFactory.h"
#include "core/ServerRpc.h"
#include "core/Service.h"

#include "config/DynConf.h"
#include "runtime/FatalError.h"
#include "rpc/TcpIpc.h"

#include "../rpc/LogCapture.h"

#include <QFile>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace kiv;

namespace {

// Names in order of construction and destruction. Services and room parts share these lists, so
// one list shows their relative order. Both are cleared in SetUp.
QStringList g_created;
QStringList g_deleted;

class NamedService : public ServiceImpl {
public:
    NamedService(const QString& name, ClientManager& cm, ProtocolManager& pm, bool fail)
        : ServiceImpl(cm, pm)
        , _name(name)
    {
        g_created.append(name);
        // Each service registers a handler for 0xFF02 among its client functions.
        _clientFunctions.add(0xFF02, this, &NamedService::gone);
        // The failing service still finishes construction and is recorded in g_created before
        // marking itself failed. The failure test expects it among the deleted too.
        if (fail)
            markFailed();
    }
    ~NamedService() override { g_deleted.append(_name); }
    QString name() const override { return _name; }
    int gone(ClientSessionInfo&) { return 0; }

private:
    QString _name;
};

class TestFactory : public ServerFactoryImpl {
public:
    explicit TestFactory(const QString& failing = QString())
    {
        // The ten services are registered in this order, but the tests expect them to be created
        // in alphabetical order, so this order does not decide creation.
        for (const char* name : {"Tech", "Neighbor", "Location", "Monitoring", "Hopscan", "ServiceDiscovery", "Metadata",
                                 "Threshold", "TrafficRules", "Session"}) {
            const QString n = QString::fromLatin1(name);
            // Tech is AlwaysOn, TrafficRules OffByDefault and the rest OnByDefault. Tech=false in
            // a test configuration does not stop Tech, and TrafficRules stays off because no
            // configuration names it.
            const ServiceSwitch serviceSwitch = n == QStringLiteral("Tech")           ? ServiceSwitch::AlwaysOn
                                                : n == QStringLiteral("TrafficRules") ? ServiceSwitch::OffByDefault
                                                                                      : ServiceSwitch::OnByDefault;
            registerService(
                n,
                [n, failing](ClientManager& cm, ProtocolManager& pm) -> Service* {
                    return new NamedService(n, cm, pm, n == failing);
                },
                serviceSwitch);
        }
    }
};

// A room's part: its life is written into the same lists as the services'.
class NamedPart : public ServerPart {
public:
    explicit NamedPart(const QString& name)
        : _name(name)
    {
        g_created.append(_name);
    }
    ~NamedPart() override { g_deleted.append(_name); }

private:
    QString _name;
};

// The name pointer must outlive the creator; the tests pass string literals.
ServerFactory::PartCreator partCreator(const char* name)
{
    return [name](const ServerContext&) { return std::make_unique<NamedPart>(QString::fromLatin1(name)); };
}

// Installed as the crash handler, so a fatal error during bring-up becomes an exception the tests
// can catch, with the fatal message as what().
void throwingHandler(const char* message)
{
    throw std::runtime_error(message);
}

class ServerLifecycle : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MainEventLoop::switchToUsingMainThread(true); }
    static void TearDownTestSuite() { MainEventLoop::switchToUsingMainThread(false); }

    void SetUp() override
    {
        g_created.clear();
        g_deleted.clear();
        // Listening on port 0 gets a free loopback port from the system. The probe closes when
        // SetUp returns, which leaves the port for the server, and the server reads it from
        // KIV_IPC_PORT.
        QTcpServer probe;
        probe.listen(TcpIpc::getDefaultAddress(QString()), 0);
        qputenv("KIV_IPC_PORT", QByteArray::number(probe.serverPort()));
        _previousHandler = setCrashHandler(throwingHandler);
    }
    void TearDown() override
    {
        // A test that fails before its own shutdown leaves the server running. It is shut down
        // here, so the next test starts with no server.
        if (isServerRunning())
            runServerShutdown();
        setCrashHandler(_previousHandler);
        qunsetenv("KIV_IPC_PORT");
    }
    // Writes text as the configuration file and returns its path; the result of open is not
    // checked.
    QString config(const QByteArray& text)
    {
        const QString path = _dir.filePath(QStringLiteral("kiv.ini"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(text);
        file.close();
        return path;
    }

    QTemporaryDir _dir;
    CrashHandler _previousHandler = nullptr;
};

TEST_F(ServerLifecycle, ServicesComeUpByNameAndGoInTheSameOrder)
{
    TestFactory factory;
    LogCapture log;
    // Tech and Location are set to false, and TrafficRules is not named.
    runServer(factory, config("[Services]\nTech=false\nLocation=false\n"));
    ASSERT_TRUE(isServerRunning());
    EXPECT_EQ(g_created, (QStringList{"Hopscan", "Metadata", "Monitoring", "Neighbor", "ServiceDiscovery", "Session", "Tech",
                                      "Threshold"}))
        << "Location is off, TrafficRules is off by default, Tech runs whatever its key says";
    EXPECT_TRUE(log.contains("Started service Tech"));
    // Tech is logged as started without a "Starting service" line.
    EXPECT_FALSE(log.contains("Starting service Tech"));

    ServerState& state = serverState();
    ASSERT_NE(state.clientRpcServer, nullptr);
    // The client RPC server must listen on a loopback address at the port SetUp put into
    // KIV_IPC_PORT.
    auto* ipc = static_cast<ServerTcpIpc*>(state.clientRpcServer->getServer());
    EXPECT_TRUE(ipc->serverAddress().isLoopback());
    EXPECT_EQ(ipc->serverPort(), quint16(qEnvironmentVariableIntValue("KIV_IPC_PORT")));

    // The expected host id is the hardware address of the first valid interface that is not
    // loopback, and the server must have stored it under Infra/uuid.
    QString expectedUuid;
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces())
        if (i.isValid() && !(i.flags() & QNetworkInterface::IsLoopBack)) {
            expectedUuid = i.hardwareAddress();
            break;
        }
    EXPECT_EQ(DynConf::instance().getString(QStringLiteral("Infra"), QStringLiteral("uuid"), QStringLiteral("unset")),
              expectedUuid);

    runServerShutdown();
    EXPECT_FALSE(isServerRunning());
    EXPECT_FALSE(DynConf::initialized());
    // Services are deleted in exactly the order they were created. The configuration is shut down,
    // the RPC server pointer is cleared and the service list is emptied.
    EXPECT_EQ(g_deleted, g_created);
    EXPECT_EQ(state.clientRpcServer, nullptr);
    EXPECT_TRUE(state.services.empty());
    const std::string text = log.text();
    // The log must show the IPC server stopping before the first service is deleted.
    EXPECT_LT(text.find("IPC server stopped"), text.find("Deleting service Hopscan")) << "clients go while services exist";
}

TEST_F(ServerLifecycle, RoomPartsStartAndGoAtTheirStages)
{
    TestFactory factory;
    // Parts are registered at two stages, with a creator that returns nullptr between the two
    // AfterProtocols ones.
    factory.registerPart(ServerStage::AfterProtocols, partCreator("finder one"));
    factory.registerPart(ServerStage::BeforeServices, partCreator("endpoint"));
    factory.registerPart(ServerStage::AfterProtocols, [](const ServerContext&) { return nullptr; });
    factory.registerPart(ServerStage::AfterProtocols, partCreator("finder two"));
    LogCapture log;
    runServer(factory, config("[Services]\nNeighbor=false\nLocation=false\nMonitoring=false\nServiceDiscovery=false\n"
                              "Metadata=false\nThreshold=false\nSession=false\n"));
    ASSERT_TRUE(isServerRunning());
    // The configuration leaves only Hopscan and the always-on Tech. The BeforeServices part comes
    // before the services, the AfterProtocols parts come after them in registration order, and the
    // null creator adds nothing.
    EXPECT_EQ(g_created, (QStringList{"endpoint", "Hopscan", "Tech", "finder one", "finder two"}));

    runServerShutdown();
    EXPECT_EQ(g_deleted, (QStringList{"endpoint", "Hopscan", "Tech", "finder one", "finder two"}))
        << "the endpoint goes first, the finders in their order once the services are gone";
    EXPECT_TRUE(serverState().parts.empty());
}

TEST_F(ServerLifecycle, AFailedServiceTearsDownWhatWasBuilt)
{
    // Neighbor is built failed.
    TestFactory factory(QStringLiteral("Neighbor"));
    LogCapture log;
    try {
        runServer(factory, config("[Loggers]\n"));
        FAIL() << "the bring-up must end in a fatal error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot create one service: Neighbor");
    }
    EXPECT_FALSE(isServerRunning());
    // Creation goes alphabetically and stops at the failed Neighbor. Location is on here because
    // the configuration names no service.
    EXPECT_EQ(g_created, (QStringList{"Hopscan", "Location", "Metadata", "Monitoring", "Neighbor"}));
    EXPECT_EQ(g_deleted, g_created) << "the failed one too";
    // No client RPC server is left behind after the failed bring-up.
    EXPECT_EQ(serverState().clientRpcServer, nullptr);
}

TEST_F(ServerLifecycle, UnloadableConfigurationIsFatal)
{
    TestFactory factory;
    LogCapture log;
    // A missing configuration file throws before any service is built.
    EXPECT_THROW(runServer(factory, _dir.filePath(QStringLiteral("missing.ini"))), std::runtime_error);
    EXPECT_FALSE(isServerRunning());
    EXPECT_TRUE(g_created.isEmpty());
}

TEST_F(ServerLifecycle, RpcServerThatCannotListenIsFatal)
{
    // Another socket already holds the port named in KIV_IPC_PORT, so the server's listen must
    // fail.
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(TcpIpc::getDefaultAddress(QString()), 0));
    qputenv("KIV_IPC_PORT", QByteArray::number(squatter.serverPort()));
    TestFactory factory;
    LogCapture log;
    try {
        runServer(factory, config("[Loggers]\n"));
        FAIL() << "the bring-up must end in a fatal error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot start RPC server");
    }
    EXPECT_TRUE(log.contains("Cannot start the TCP server: "));
    EXPECT_FALSE(isServerRunning());
    // Whatever was built before the failure is deleted again.
    EXPECT_EQ(g_deleted.size(), g_created.size());
}

} // namespace
