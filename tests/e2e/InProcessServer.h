#pragma once

// A server of this process for tests that call its services directly: started on a free port
// with a configuration of the test's own, and media flows made through its client dispatcher.
#include "XmlLint.h"
#include "KivdProcess.h"
#include "TestAddresses.h"

#include "core/ClientManager.h"
#include "core/Server.h"
#include "core/ServerFactory.h"
#include "kiv/FunctionIds.h"
#include "kiv/SessionInterface.h"
#include "runtime/MainEventLoop.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace e2e {

inline kiv::CallDispatcher& serverClients()
{
    return kiv::serverState().clientManager->getClientDispatcher();
}

// Runs the factory's server with `ini` as its kiv.ini in `dir`; from SetUp (it asserts).
inline void startServerWith(kiv::ServerFactoryImpl& factory, const QTemporaryDir& dir, const QByteArray& ini)
{
    qputenv("KIV_IPC_PORT", QByteArray::number(freePort()));
    const QString path = dir.filePath(QStringLiteral("kiv.ini"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(ini);
    file.close();
    kiv::runServer(factory, path);
    ASSERT_TRUE(kiv::isServerRunning());
}

// A media session of the client with one UDP flow 10.0.0.1:localPort -> 10.0.0.2:remotePort,
// read/write or a view; the flow's handle.
inline uint64_t clientFlow(kiv::ClientSessionInfo& client, uint16_t localPort, uint16_t remotePort,
                           bool readWrite = true)
{
    uint64_t session = 0, handle = 0;
    rpctest::inLoop([&] {
        kiv_session_attr_t attr{};
        ASSERT_EQ(serverClients().call(client, kiv::fid::SessionCreate, attr, session), 0);
        const kiv::SessionInterface::FlowCreateParams params(session, testaddr::v4("10.0.0.1", localPort),
                                                             testaddr::v4("10.0.0.2", remotePort),
                                                             KIV_IP_PROTOCOL_UDP, kiv_flow_attr_t{}, readWrite);
        ASSERT_EQ(serverClients().call(client, kiv::fid::SessionFlowCreate, params, handle), 0);
    });
    return handle;
}

// A server of the factory's kind with an external and an internal client session, for tests that
// check its management notifications with xmllint. The test's TearDown releases what its factory
// holds and shuts the server down.
template <class Factory>
class NotifyingServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kiv::MainEventLoop::startThread(); }
    static void TearDownTestSuite() { kiv::MainEventLoop::stopThread(); }

    void SetUp() override
    {
        if (!kivtest::xmllintInstalled())
            GTEST_SKIP() << "xmllint (libxml2-utils) is not installed: the notifications cannot be checked";
        ASSERT_NO_FATAL_FAILURE(startServerWith(_factory, _dir, "[Loggers]\ndefault=off\n"));
        rpctest::inLoop([this] {
            _external = std::make_unique<kiv::ClientSessionInfo>(true);
            _internal = std::make_unique<kiv::ClientSessionInfo>(false);
        });
    }

    QTemporaryDir _dir;
    Factory _factory;
    std::unique_ptr<kiv::ClientSessionInfo> _external;
    std::unique_ptr<kiv::ClientSessionInfo> _internal;
};

} // namespace e2e
