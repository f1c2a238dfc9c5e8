// The client RPC server in one process: real loopback sockets, the server on the library's
// event-loop thread, clients made from the transport's channel classes.
#include "core/ClientManager.h"
#include "core/EndPointSubscriptions.h"
#include "core/FunctionFactory.h"
#include "core/ServerFactory.h"
#include "core/ServerRpc.h"

#include "rpc/AbstractSocket.h"
#include "rpc/ClientLocalIpc.h"
#include "rpc/ClientTcpIpc.h"
#include "rpc/RpcMsg.h"
#include "config/DynConf.h"
#include "rpc/SocketConfiguration.h"
#include "support/RpcTestPeers.h"

#include "../rpc/LogCapture.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kiv;
using rpctest::ClientEndpoint;
using rpctest::inLoop;

namespace {

// A service that answers 0x0401 with the caller's session id and records every client it is
// told has gone.
struct GoneWatcher : FunctionsImplementation {
    explicit GoneWatcher(QString n)
        : _name(std::move(n))
    {
    }
    QString name() const override { return _name; }
    int gone(ClientSessionInfo& session)
    {
        // Every session reported gone is recorded. sawSubscriptionsStill becomes true if any of
        // them still carries its subscription data when the call arrives.
        goneIds.insert(session.getId());
        sawSubscriptionsStill = sawSubscriptionsStill || session.hasData(EndPointSubscriptions::clientDataKey);
        return 0;
    }
    int whoAmI(ClientSessionInfo& session, uint32_t& id)
    {
        // Answers 0x0401 with the caller's own id, which sessionIdOf decodes from XDR.
        id = session.getId();
        return 0;
    }
    // An answer of `texts` strings of 50000 bytes each.
    int texts(ClientSessionInfo&, kiv_string_list_t& out)
    {
        // The array comes from calloc, and each string from malloc with room for 50000 'x' bytes
        // and a terminating zero. num_strings is set before the strings are filled.
        out.strings = static_cast<unsigned char**>(std::calloc(textCount, sizeof(unsigned char*)));
        if (!out.strings)
            return KIV_ERR_NO_MEMORY;
        out.num_strings = textCount;
        for (size_t i = 0; i < textCount; ++i) {
            out.strings[i] = static_cast<unsigned char*>(std::malloc(50001));
            if (!out.strings[i])
                return KIV_ERR_NO_MEMORY;
            std::memset(out.strings[i], 'x', 50000);
            out.strings[i][50000] = 0;
        }
        return 0;
    }
    QString _name;
    // Read by texts on the loop thread; the tests set it from their own thread between calls.
    size_t textCount = 0;
    std::set<uint32_t> goneIds;
    bool sawSubscriptionsStill = false;
};

// Polls condition on the event-loop thread through inLoop and sleeps 10 ms on the test thread
// between polls. Once the time is spent it returns false, with no last check after the deadline.
bool waitUntil(const std::function<bool()>& condition, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        bool done = false;
        inLoop([&] { done = condition(); });
        if (done)
            return true;
        QThread::msleep(10);
    }
    return false;
}

class ServerRpcTest : public ::testing::Test {
protected:
    // One event-loop thread serves the whole suite. Every server object is built, used and
    // destroyed on it through inLoop.
    static void SetUpTestSuite() { MainEventLoop::startThread(); }
    static void TearDownTestSuite() { MainEventLoop::stopThread(); }

    void SetUp() override
    {
        // Built inside the loop thread so these objects belong to it. Holder A, with the logging
        // factory, registers 0xFF02, 0x0401 and 0x0402 for _a. Holder B registers only 0xFF02 for
        // _b, so two services hear each client going.
        inLoop([this] {
            _clientManager = std::make_unique<ClientManager>(_factory);
            _holderA = std::make_unique<BasicCppFunctionsHolder<LoggableFunctionFactory>>(_clientManager->getClientDispatcher());
            _holderB = std::make_unique<BasicCppFunctionsHolder<BasicFunctionFactory>>(_clientManager->getClientDispatcher());
            _holderA->add(0xFF02, &_a, &GoneWatcher::gone);
            _holderA->add(0x0401, &_a, &GoneWatcher::whoAmI);
            _holderA->add(0x0402, &_a, &GoneWatcher::texts);
            _holderB->add(0xFF02, &_b, &GoneWatcher::gone);
            _ipc = new ServerTcpIpc(SocketConfiguration::instance);
            _rpc = std::make_unique<ServerRpcCallDispatcherNB>(_ipc, _clientManager->getClientDispatcher());
            // A probe on port 0 finds a free loopback port and is closed before the server listens
            // on it; _port is then read back from the server.
            QTcpServer probe;
            probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
            const quint16 free = probe.serverPort();
            probe.close();
            ASSERT_TRUE(_ipc->listen(QHostAddress(QHostAddress::LocalHost), free));
            _port = _ipc->serverPort();
        });
    }
    void TearDown() override
    {
        // Client endpoints are dropped first, from the test thread. Then the server side is
        // destroyed on the loop thread in this order: RPC dispatcher, the holders, the client
        // manager.
        _clients.clear();
        inLoop([this] {
            _rpc.reset();
            _holderA.reset();
            _holderB.reset();
            _clientManager.reset();
        });
        // Only the tests that load a configuration need it shut down.
        if (DynConf::initialized())
            DynConf::shutdown();
    }

    ClientEndpoint* connect()
    {
        // The endpoint takes the channel, and the connection must be ready within 5 s.
        auto* channel = new ClientTcpIpc(SocketConfiguration::instance);
        _clients.push_back(std::make_unique<ClientEndpoint>(channel));
        channel->connect(QHostAddress(QHostAddress::LocalHost), _port);
        EXPECT_TRUE(channel->waitReady(5000));
        return _clients.back().get();
    }
    uint32_t sessionIdOf(ClientEndpoint* client)
    {
        QByteArray answer;
        EXPECT_EQ(client->call(0x0401, QByteArray(), &answer), 0);
        uint32_t id = 0;
        EXPECT_TRUE(decodeXdr(answer, id));
        return id;
    }
    // Read on the loop thread. The registry holds one entry per subscribed event code, so a client
    // subscribing three codes counts 3.
    size_t subscriptions()
    {
        size_t n = 0;
        inLoop([&] { n = _clientManager->getSubscriptionRegistry().size(); });
        return n;
    }

    ServerFactoryImpl _factory;
    std::unique_ptr<ClientManager> _clientManager;
    GoneWatcher _a{QStringLiteral("a")}, _b{QStringLiteral("b")};
    std::unique_ptr<BasicCppFunctionsHolder<LoggableFunctionFactory>> _holderA;
    std::unique_ptr<BasicCppFunctionsHolder<BasicFunctionFactory>> _holderB;
    ServerTcpIpc* _ipc = nullptr;
    std::unique_ptr<ServerRpcCallDispatcherNB> _rpc;
    quint16 _port = 0;
    std::vector<std::unique_ptr<ClientEndpoint>> _clients;
};

// Builds an XDR subscription list with subscription id subId and one entry per code, each with 0
// in its second field.
QByteArray subscription(uint32_t subId, std::vector<uint32_t> codes)
{
    std::vector<kiv_event_subscription> subs;
    for (uint32_t code : codes)
        subs.push_back(kiv_event_subscription{kiv_event(code), 0});
    kiv_event_subscription_list list{subId, subs.size(), subs.data()};
    return encodeXdr(list);
}

QByteArray subscription(uint32_t subId, uint32_t code)
{
    return subscription(subId, std::vector<uint32_t>{code});
}

TEST_F(ServerRpcTest, EachClientHasItsSessionAndUnknownIdsAreRefused)
{
    ClientEndpoint* one = connect();
    ClientEndpoint* two = connect();
    const uint32_t id1 = sessionIdOf(one);
    const uint32_t id2 = sessionIdOf(two);
    EXPECT_NE(id1, id2);
    ClientSessionInfo* session = nullptr;
    inLoop([&] { session = ClientSessionInfo::getClientSessionInfo(id1); });
    ASSERT_NE(session, nullptr);
    // TCP clients' sessions are external, unlike those on the management socket further down.
    EXPECT_TRUE(session->isExternal());
    // 0x0999 has no handler and is answered with KIV_ERR_SERVICE_UNAVAILABLE.
    EXPECT_EQ(one->call(0x0999, QByteArray()), KIV_ERR_SERVICE_UNAVAILABLE);
    // Truncated input: the call fails, the connection stays.
    EXPECT_EQ(one->call(SubscriptionManager::SubscribeId, QByteArray::fromHex("000000")), KIV_ERR_FAILED);
    EXPECT_EQ(sessionIdOf(one), id1);
}

TEST_F(ServerRpcTest, ClientGoneIsRaisedByTheDaemonOnly)
{
    ClientEndpoint* client = connect();
    const uint32_t id = sessionIdOf(client);
    LogCapture log;
    // A client calling 0xFF02 is refused with KIV_ERR_PERMISSION_DENIED. The handler never runs,
    // and the session survives.
    EXPECT_EQ(client->call(0xFF02, QByteArray()), KIV_ERR_PERMISSION_DENIED);
    inLoop([&] { EXPECT_TRUE(_a.goneIds.empty()); });
    EXPECT_TRUE(log.contains("RPC: function ID 0xff02 is raised by the daemon only"));
    EXPECT_EQ(sessionIdOf(client), id);
}

TEST_F(ServerRpcTest, AClientKilledMidCallLeavesNothingBehind)
{
    ClientEndpoint* survivor = connect();
    ClientEndpoint* victim = connect();
    const uint32_t id = sessionIdOf(victim);
    // Each client subscribes one code under its own subscription id, 1 and 2, which makes two
    // registry entries.
    ASSERT_EQ(victim->call(SubscriptionManager::SubscribeId, subscription(1, KIV_EVENT_NGHBR_ALL)), 0);
    ASSERT_EQ(survivor->call(SubscriptionManager::SubscribeId, subscription(2, KIV_EVENT_NGHBR_ALL)), 0);
    EXPECT_EQ(subscriptions(), 2u);

    // A query goes out and the connection is torn down before its answer.
    uint16_t tid = 0;
    // A synchronous query is sent without waiting for its answer. Then the victim's socket is
    // aborted on the loop thread, where the server's sockets are used.
    ASSERT_EQ(victim->sendMsg(0x0401, QByteArray(), tid, BaseRpc::Sync), 0);
    inLoop([&] {
        static_cast<SocketIpc*>(victim->getChannel())->getSocket()->abort();
    });
    ASSERT_TRUE(waitUntil([&] { return _a.goneIds.count(id) && _b.goneIds.count(id); }, 5000))
        << "every service hears that the client went";
    // After both watchers hear of it, the session is removed, and the registry drops the victim's
    // entry, from 2 to 1.
    ASSERT_TRUE(waitUntil([&] { return ClientSessionInfo::getClientSessionInfo(id) == nullptr; }, 5000));
    inLoop([&] { EXPECT_TRUE(_a.sawSubscriptionsStill) << "0xFF02 runs while the session still exists"; });
    EXPECT_EQ(subscriptions(), 1u);

    // Events reach the remaining client with its subscription id in header bytes 7-10.
    kiv_nghbr_t neighbour{};
    // The dispatch runs on the loop thread. The survivor receives the event framed with its
    // subscription id 2, and the payload decodes to a notification naming the arrived event.
    // freeXdrRecord releases the decoded data.
    inLoop([&] { EXPECT_EQ(_clientManager->getSubscriptionRegistry().dispatch(KIV_EVENT_NGHBR_ARRIVED, neighbour, 0), 0); });
    ClientEndpoint::Event event;
    ASSERT_TRUE(survivor->waitForEvent(event, 3000));
    EXPECT_EQ(event.subscription, 2u);
    kiv_event_notification notification{};
    ASSERT_TRUE(decodeXdr(event.payload, notification));
    EXPECT_EQ(uint32_t(notification.event), uint32_t(KIV_EVENT_NGHBR_ARRIVED));
    freeXdrRecord(notification);
}

// A client killed while the daemon writes it an event (a report raised from a timer, say): the
// write fails, and the client goes on a later turn of the event loop, never inside the delivery,
// which goes on to the other subscribers.
TEST_F(ServerRpcTest, AClientResetWhileItsEventIsWrittenGoesOnALaterTurn)
{
    ClientEndpoint* victim = connect();
    ClientEndpoint* survivor = connect();
    const uint32_t id = sessionIdOf(victim);
    // The victim subscribes three codes and the survivor one, so the registry holds 3 + 1 = 4
    // entries.
    ASSERT_EQ(victim->call(SubscriptionManager::SubscribeId,
                           subscription(1, {KIV_EVENT_NGHBR_ALL, KIV_EVENT_LOCATION_ALL, KIV_EVENT_THRESHOLD_ALL})),
              0);
    ASSERT_EQ(survivor->call(SubscriptionManager::SubscribeId, subscription(2, KIV_EVENT_NGHBR_ALL)), 0);
    EXPECT_EQ(subscriptions(), 4u);
    inLoop([&] {
        AbstractSocket* socket = static_cast<SocketIpc*>(victim->getChannel())->getSocket();
        // SO_LINGER on with a timeout of 0 makes the close send a reset, so the connection breaks
        // at once. The 5 ms sleep gives the reset time to arrive.
        linger reset{1, 0};
        ::setsockopt(int(socket->plainDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        socket->abort();
        QThread::msleep(5);
        kiv_nghbr_t neighbour{};
        // The dispatch is called in the same loop turn as the abort. It returns 0, the victim's
        // session still exists, and no watcher has been told yet.
        EXPECT_EQ(_clientManager->getSubscriptionRegistry().dispatch(KIV_EVENT_NGHBR_ARRIVED, neighbour, 0), 0);
        EXPECT_NE(ClientSessionInfo::getClientSessionInfo(id), nullptr) << "the client goes on a later turn";
        EXPECT_TRUE(_a.goneIds.empty());
    });
    // On a later turn the session is removed and _a hears the id once. Only the survivor's single
    // entry remains (4 to 1), and the survivor still receives its event.
    ASSERT_TRUE(waitUntil([&] { return ClientSessionInfo::getClientSessionInfo(id) == nullptr; }, 5000));
    inLoop([&] { EXPECT_EQ(_a.goneIds, std::set<uint32_t>{id}); });
    EXPECT_EQ(subscriptions(), 1u);
    ClientEndpoint::Event event;
    ASSERT_TRUE(survivor->waitForEvent(event, 3000));
    EXPECT_EQ(event.subscription, 2u);
}

TEST_F(ServerRpcTest, GarbageFromOneClientDoesNotDisturbAnother)
{
    ClientEndpoint* good = connect();
    const uint32_t id = sessionIdOf(good);
    LogCapture log;
    {
        // A raw Qt socket rather than a ClientEndpoint, so arbitrary bytes can be written. It is
        // destroyed at the end of the block.
        QTcpSocket raw;
        raw.connectToHost(QHostAddress(QHostAddress::LocalHost), _port);
        ASSERT_TRUE(raw.waitForConnected(3000));
        // A frame too short for a header, then an event message (type 1), then a frame that
        // announces more than the channel takes.
        raw.write(QByteArray::fromHex("000003414243"));
        raw.write(QByteArray::fromHex("000010") + QByteArray::fromHex("21fd0100000000000000000000000000"));
        raw.write(QByteArray::fromHex("ffffff") + QByteArray(64, 'x'));
        raw.waitForBytesWritten(3000);
        // Waits up to 300 ms for the server to close this connection.
        raw.waitForDisconnected(300);
    }
    // The frame of the wrong type is refused with a log naming the type found and the type
    // expected.
    EXPECT_TRUE(waitUntil([&] { return log.contains("Invalid message type: 1 != 2 (version=2"); }, 3000));
    EXPECT_EQ(sessionIdOf(good), id);
    EXPECT_EQ(good->call(0x0999, QByteArray()), KIV_ERR_SERVICE_UNAVAILABLE);
    // The garbage connection is eventually dropped, leaving only the good client's endpoint.
    EXPECT_TRUE(waitUntil([&] { return _rpc->endpointCount() == 1; }, 5000));
}

TEST_F(ServerRpcTest, SecondClientRefusedWithoutMultiClientMode)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kiv.ini"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[MultiClient]\nenabled=false\n");
    file.close();
    // Multi-client mode is off, and the configuration is loaded on the loop thread.
    inLoop([&] { ASSERT_EQ(DynConf::init(path, LoggerRepository::getLogger("server.services")), 0); });

    ClientEndpoint* first = connect();
    // The first client holds a session before the second one connects.
    sessionIdOf(first);
    LogCapture log;
    {
        auto* channel = new ClientTcpIpc(SocketConfiguration::instance);
        ClientEndpoint second(channel);
        channel->connect(QHostAddress(QHostAddress::LocalHost), _port);
        channel->waitReady(3000);
        // The refused client's call gives up after 1 s with a negative code, and the endpoint
        // count stays at 1.
        second.setTimeoutMs(1000);
        EXPECT_LT(second.call(0x0401, QByteArray()), 0);
    }
    EXPECT_TRUE(log.contains("Not in multi-client mode => second client connection refused"));
    EXPECT_EQ(_rpc->endpointCount(), 1u);
    sessionIdOf(first);

    // Once the first one has gone, the next one is served.
    _clients.clear();
    ASSERT_TRUE(waitUntil([&] { return _rpc->endpointCount() == 0; }, 5000));
    ClientEndpoint* next = connect();
    EXPECT_NE(sessionIdOf(next), 0u);
}

TEST_F(ServerRpcTest, AsynchronousQueriesAreNeverAnswered)
{
    ClientEndpoint* client = connect();
    LogCapture log;
    uint16_t tid = 1;
    // Two asynchronous queries, one to the unknown 0x0999 and one to 0x0401, which has a result to
    // give. Neither gets an answer, and each is logged.
    ASSERT_EQ(client->sendMsg(0x0999, QByteArray(), tid, BaseRpc::Async), 0);
    ASSERT_EQ(client->sendMsg(0x0401, QByteArray(), tid, BaseRpc::Async), 0);
    // This synchronous call on the same connection ends only after the server has handled the two
    // before it, since frames on a connection are handled in order. So the log is complete when it
    // is checked.
    sessionIdOf(client);
    // The -11 is the code the unknown function yields, the same KIV_ERR_SERVICE_UNAVAILABLE the
    // large-frame case below expects.
    EXPECT_TRUE(log.contains("RPC: function ID 0x999 will not be able to report KIV error code -11 to an asynchronous call"));
    EXPECT_TRUE(log.contains("RPC: function ID 0x401 is trying to return a result to an asynchronous call"));
}

TEST_F(ServerRpcTest, ClosingTheServerTellsEveryServiceForEachClient)
{
    ClientEndpoint* one = connect();
    ClientEndpoint* two = connect();
    const uint32_t id1 = sessionIdOf(one);
    const uint32_t id2 = sessionIdOf(two);
    LogCapture log;
    // Destroying the RPC dispatcher closes every connection and tells each service, here _b, that
    // each client has gone. The check runs in the next loop call.
    inLoop([&] { _rpc.reset(); });
    inLoop([&] {
        EXPECT_TRUE(_b.goneIds.count(id1));
        EXPECT_TRUE(_b.goneIds.count(id2));
    });
    EXPECT_TRUE(log.contains("IPC server stopped"));
}

TEST_F(ServerRpcTest, ManagementSocketInTheRuntimeDirectory)
{
    QTemporaryDir runtime;
    // The management socket is made in the directory named by KIV_RUNTIME_DIR, under the name
    // kiv_server.
    qputenv("KIV_RUNTIME_DIR", runtime.path().toLocal8Bit());
    const QString path = runtime.filePath(QStringLiteral("kiv_server"));
    {
        // A plain file already sits at the socket's path. The server must replace it, because the
        // client connects there afterwards.
        QFile stale(path);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    std::unique_ptr<ServerRpcCallDispatcher> server;
    inLoop([&] { server = std::make_unique<ServerRpcCallDispatcher>(new ServerLocalIpc, _clientManager->getClientDispatcher()); });
    // The group may write the socket file, and others may neither read nor write it.
    const QFile::Permissions mode = QFileInfo(path).permissions();
    EXPECT_TRUE(mode & QFileDevice::WriteGroup);
    EXPECT_FALSE(mode & (QFileDevice::ReadOther | QFileDevice::WriteOther)) << "owner and group only";

    auto* channel = new ClientLocalIpc(path);
    {
        ClientEndpoint client(channel);
        channel->connect();
        ASSERT_TRUE(channel->waitReady(5000));
        QByteArray answer;
        ASSERT_EQ(client.call(0x0401, QByteArray(), &answer), 0);
        uint32_t id = 0;
        ASSERT_TRUE(decodeXdr(answer, id));
        // The session is looked up on the loop thread, where sessions live.
        inLoop([&] {
            ClientSessionInfo* session = ClientSessionInfo::getClientSessionInfo(id);
            ASSERT_NE(session, nullptr);
            EXPECT_FALSE(session->isExternal()) << "management sessions are internal";
        });
    }
    // The server is destroyed on the loop thread before the environment variable is removed.
    inLoop([&] { server.reset(); });
    qunsetenv("KIV_RUNTIME_DIR");
}

} // namespace

namespace {

// Waits until the peer has dropped a bare local socket driven from the test's thread.
bool droppedBy(QLocalSocket& socket, int ms)
{
    QElapsedTimer clock;
    clock.start();
    // Waits in steps of up to 50 ms while connected, for at most ms in all, and reports whether
    // the connection has ended.
    while (socket.state() == QLocalSocket::ConnectedState && clock.elapsed() < ms)
        socket.waitForDisconnected(50);
    return socket.state() != QLocalSocket::ConnectedState;
}

} // namespace

// The limits hold for the management socket as for TCP (one channel class serves both).
TEST_F(ServerRpcTest, LimitsOnTheManagementSocket)
{
    QTemporaryDir dir;
    qputenv("KIV_RUNTIME_DIR", dir.path().toLocal8Bit());
    const QString conf = dir.filePath(QStringLiteral("kiv.ini"));
    {
        QFile file(conf);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // One connection at a time, messages of up to 4096 bytes, and 200 ms to finish a frame.
        file.write("[IPC]\nmax_connections=1\nmax_message_size=4096\nframe_timeout_ms=200\n");
    }
    inLoop([&] { ASSERT_EQ(DynConf::init(conf, LoggerRepository::getLogger("server.services")), 0); });
    std::unique_ptr<ServerRpcCallDispatcher> server;
    inLoop([&] { server = std::make_unique<ServerRpcCallDispatcher>(new ServerLocalIpc, _clientManager->getClientDispatcher()); });
    const QString path = dir.filePath(QStringLiteral("kiv_server"));
    // Each line names the peer process: this one.
    const auto own = [](const char* text) {
        return std::string(text) + "(pid " + std::to_string(::getpid()) + ", uid " + std::to_string(::getuid()) + ")";
    };
    LogCapture log;

    auto* channel = new ClientLocalIpc(path);
    auto first = std::make_unique<ClientEndpoint>(channel);
    channel->connect();
    ASSERT_TRUE(channel->waitReady(5000));
    // The first client holds the only connection allowed.
    ASSERT_EQ(first->call(0x0401, QByteArray()), 0);
    {
        QLocalSocket second;
        second.connectToServer(path);
        // A second bare connection is closed by the server, and the log line carries this
        // process's pid and uid.
        EXPECT_TRUE(droppedBy(second, 5000));
        EXPECT_TRUE(log.contains(own("IPC: Connection limit of 1 reached, closing LocalServer: ")));
    }
    // With a 16-byte header, a payload of 4080 bytes makes a message of exactly 4096, which is
    // accepted. 4081 makes 4097, which the server refuses and logs, closing the connection, and
    // the call returns -8.
    EXPECT_EQ(first->call(0x0401, QByteArray(4096 - 16, 'a')), 0) << "exactly the limit";
    EXPECT_EQ(first->call(0x0401, QByteArray(4096 - 15, 'a')), -8);
    EXPECT_TRUE(log.contains(own("IPC: Message size too big: 4097 (limit 4096), closing LocalServer: ")));
    // Dropping the first client frees the slot for the slow-frame check; the server must count 0
    // endpoints first.
    first.reset();
    ASSERT_TRUE(waitUntil([&] { return server->endpointCount() == 0; }, 5000));

    QLocalSocket slow;
    slow.connectToServer(path);
    ASSERT_TRUE(slow.waitForConnected(5000));
    // The length prefix announces 0x000020 = 32 bytes, but only 10 follow. After 200 ms the server
    // drops the connection while holding 3 + 10 = 13 bytes.
    slow.write(QByteArray::fromHex("000020") + QByteArray(10, 'x'));
    slow.waitForBytesWritten(1000);
    EXPECT_TRUE(droppedBy(slow, 5000));
    EXPECT_TRUE(log.contains(own("IPC: Frame still unfinished after the limit of 200 ms (13 bytes held), closing LocalServer: ")));

    inLoop([&] { server.reset(); });
    qunsetenv("KIV_RUNTIME_DIR");
}

TEST_F(ServerRpcTest, AnswersKeepWithinTheMessageLimit)
{
    // The default limit of 1 MiB: 16 texts of 50000 bytes fit, 24 do not.
    ClientEndpoint* client = connect();
    LogCapture log;
    QByteArray answer;
    // textCount is set from the test thread between calls.
    _a.textCount = 16;
    EXPECT_EQ(client->call(0x0402, QByteArray(), &answer), 0);
    EXPECT_GT(answer.size(), 16 * 50000);
    // 24 × 50000 = 1,200,000 bytes exceeds 1,048,576, while 16 × 50000 = 800,000 leaves room for
    // the encoding.
    _a.textCount = 24;
    // The server answers with result -1 and an empty payload and logs the oversized reply, instead
    // of the transport refusing the message. The connection stays usable.
    EXPECT_EQ(client->call(0x0402, QByteArray(), &answer), -1) << "refused in the answer, not by the client's channel";
    EXPECT_TRUE(answer.isEmpty());
    EXPECT_TRUE(log.contains("RPC: reply to function 0x402 too big: "));
    EXPECT_FALSE(log.contains("IPC: Message size too big"));
    sessionIdOf(client);
}

namespace {

// One piece of what a raw client writes, and how long it waits before the next one.
struct Piece {
    // Sent with one send call, after which the client sleeps pauseMs.
    QByteArray bytes;
    int pauseMs;
};

// A query frame is a 3-byte big-endian length prefix, then the header from createQuery, then the
// payload. An empty payload gives a 16-byte message and the prefix 00 00 10.
QByteArray queryFrame(uint16_t functionId, uint16_t tid, const QByteArray& payload = QByteArray())
{
    QByteArray message = RpcMsgHeader::createQuery(functionId, payload.size(), tid).write() + payload;
    const int n = message.size();
    return QByteArray(1, char(n >> 16)) + char(n >> 8) + char(n) + message;
}

// The transaction ids and result codes of the answers read until the server closes or `count`
// arrived (at most 5 s).
std::vector<std::pair<uint16_t, int32_t>> readAnswers(int fd, size_t count)
{
    std::vector<std::pair<uint16_t, int32_t>> answers;
    QByteArray held;
    QElapsedTimer clock;
    clock.start();
    // A receive timeout of 100 ms makes recv return regularly, so the 5 s clock is checked even
    // when nothing arrives.
    timeval tick{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    while (answers.size() < count && clock.elapsed() < 5000) {
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A return of 0 means the server closed. A negative return from the timeout just leads to
        // another pass.
        if (n == 0)
            break;
        if (n > 0)
            held.append(buf, int(n));
        // Takes every complete frame out of held; a partial frame stays for the next recv.
        for (;;) {
            if (held.size() < 3)
                break;
            const auto* p = reinterpret_cast<const unsigned char*>(held.constData());
            const int length = (p[0] << 16) | (p[1] << 8) | p[2];
            if (held.size() < 3 + length)
                break;
            // An answer has at least the 16-byte header and a 4-byte result. The tid is read from
            // message bytes 3-4 and the result from bytes 16-19 (buffer offsets 19-22), both
            // big-endian.
            EXPECT_GE(length, 20);
            const uint16_t tid = uint16_t((p[3 + 3] << 8) | p[3 + 4]);
            const int32_t result = int32_t((uint32_t(p[19]) << 24) | (uint32_t(p[20]) << 16) | (uint32_t(p[21]) << 8) | p[22]);
            answers.emplace_back(tid, result);
            held.remove(0, 3 + length);
        }
    }
    return answers;
}

} // namespace

// The server reads each connection straight from its descriptor: frames arrive whole however the
// client cuts them (a burst in one write, a byte at a time, one frame larger than a read), and a
// client that closes its sending side right after its queries still gets every answer.
TEST_F(ServerRpcTest, FramesInAnyCutAreAnsweredInOrder)
{
    // 500 queries: more than one read takes.
    QByteArray burst;
    for (uint16_t tid = 1; tid <= 500; ++tid)
        burst += queryFrame(0x0401, tid);
    const QByteArray one = queryFrame(0x0401, 7);
    // Each byte of one frame is sent alone with 2 ms between bytes, so the server sees many
    // partial reads.
    std::vector<Piece> bytewise;
    for (char c : one)
        bytewise.push_back(Piece{QByteArray(1, c), 2});
    // An unknown function with 300000 payload bytes: read over several turns, answered -11.
    const QByteArray large = queryFrame(0x0999, 9, QByteArray(300000, 'p'));
    // The expected tids are 1 to 500, in send order.
    std::vector<uint16_t> many(500);
    for (size_t i = 0; i < many.size(); ++i)
        many[i] = uint16_t(i + 1);

    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        bool halfClose;
        std::vector<uint16_t> tids;
        int32_t result;
    };
    // Each case gives the pieces to send, whether to shut the write side afterwards, the tids
    // expected in order, and the result code every answer must carry.
    const std::vector<Case> cases = {
        {"500 queries in one write", {{burst, 0}}, false, many, 0},
        {"one query a byte at a time", bytewise, false, {7}, 0},
        {"a frame larger than a read, in two writes", {{large.left(5000), 20}, {large.mid(5000), 0}}, false, {9},
         KIV_ERR_SERVICE_UNAVAILABLE},
        {"500 queries, then the sending side closed", {{burst, 0}}, true, many, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain POSIX socket gives exact control over how the bytes are cut into sends.
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(_port);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        for (const Piece& piece : c.pieces) {
            ASSERT_EQ(::send(fd, piece.bytes.constData(), size_t(piece.bytes.size()), MSG_NOSIGNAL), piece.bytes.size());
            if (piece.pauseMs)
                QThread::msleep(ulong(piece.pauseMs));
        }
        if (c.halfClose)
            ::shutdown(fd, SHUT_WR);
        // In the half-close case one more answer than expected is asked for, so the reader keeps
        // reading until the server closes instead of stopping at the 500th. The size check then
        // shows that no extra frame came.
        const auto answers = readAnswers(fd, c.tids.size() + (c.halfClose ? 1 : 0));
        ASSERT_EQ(answers.size(), c.tids.size());
        for (size_t i = 0; i < answers.size(); ++i) {
            EXPECT_EQ(answers[i].first, c.tids[i]);
            EXPECT_EQ(answers[i].second, c.result);
        }
        if (c.halfClose) {
            char b;
            EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << "the server closes after the last answer";
        }
        ::close(fd);
    }
    // All four raw connections are closed, so the server must end with no endpoints.
    EXPECT_TRUE(waitUntil([&] { return _rpc->endpointCount() == 0; }, 5000));
}
