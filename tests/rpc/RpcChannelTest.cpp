// The transport in one process: a test server and client ends over real loopback sockets, all
// socket work on the library's own event-loop thread.
#include "rpc/AbstractSocket.h"
#include "config/DynConf.h"
#include "log/Logger.h"
#include "rpc/ClientLocalIpc.h"
#include "rpc/ClientTcpIpc.h"
#include "rpc/IpcLimits.h"
#include "rpc/LocalIpc.h"
#include "LogCapture.h"
#include "runtime/MainEventLoop.h"
#include "rpc/Rpc.h"
#include "rpc/SocketConfiguration.h"
#include "rpc/TcpIpc.h"
#include "support/RpcTestPeers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace rpctest;

namespace {

class EnvGuard {
public:
    // _name is kept as a pointer, so the string must outlive the guard; the tests pass literals.
    // Whether the variable was set is stored apart from its value, so an unset variable is not
    // restored as an empty one.
    EnvGuard(const char* name, const char* value) : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name))
    {
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    // Restores the state from before the guard: the old value if the variable was set, otherwise
    // no variable at all.
    ~EnvGuard()
    {
        if (_had)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }

private:
    const char* _name;
    bool _had;
    QByteArray _old;
};

// A port on which nobody listens.
quint16 closedPort()
{
    // Port 0 lets the system choose a free port. Closing the server at once leaves a port with no
    // listener, so connecting to it is refused.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 port = s.serverPort();
    s.close();
    return port;
}

// Keeps the error codes the channel reports to its listener, in order, and ignores the messages.
struct RecordingListener : kiv::IpcListener {
    std::vector<int> errors;
    void messageReceived(const unsigned char*, size_t) override {}
    void ipcError(int code, const QString&) override { errors.push_back(code); }
};

class RpcChannel : public ::testing::Test {
protected:
    // One event-loop thread serves the whole suite, and the tests create and delete their socket
    // objects on it through inLoop.
    static void SetUpTestSuite() { kiv::MainEventLoop::startThread(); }
    static void TearDownTestSuite() { kiv::MainEventLoop::stopThread(); }

    void SetUp() override
    {
        inLoop([this] {
            // The server is made on the loop thread so that its sockets belong to that thread.
            // Port 0 picks a free port, which tcpPort reads later.
            _server = new TestServer();
            ASSERT_TRUE(_server->listenTcp(QHostAddress::LocalHost, 0));
        });
    }
    void TearDown() override
    {
        // The client is released first, before the server is deleted on the loop thread.
        _client.reset();
        inLoop([this] { delete _server; });
    }

    // callersRead: threads that wait read their answers themselves, as the client library's do;
    // unsolicited: whether the server may send events.
    ClientEndpoint& connectClient(bool callersRead = false, bool unsolicited = true)
    {
        auto* channel = new kiv::ClientTcpIpc(kiv::SocketConfiguration::instance);
        // The options are set before connect. waitReady then waits up to five seconds for the
        // connection.
        channel->setCallersRead(callersRead);
        _client.reset(new ClientEndpoint(channel));
        _client->setUnsolicitedExpected(unsolicited);
        channel->connect(QHostAddress(QHostAddress::LocalHost), _server->tcpPort());
        EXPECT_TRUE(channel->waitReady(5000));
        EXPECT_TRUE(channel->isReady());
        return *_client;
    }

    TestServer* _server = nullptr;
    std::unique_ptr<ClientEndpoint> _client;
};

} // namespace

TEST_F(RpcChannel, TransactionIdsAndSizeLimits)
{
    ClientEndpoint& c = connectClient();
    // tid starts at 99 so the test sees sendMsg overwrite it: 1 for the first synchronous query, 0
    // for an asynchronous one.
    uint16_t tid = 99;
    ASSERT_EQ(c.sendMsg(NeverAnswer, QByteArray(), tid, kiv::BaseRpc::Sync), 0);
    EXPECT_EQ(tid, 1) << "the first synchronous query";
    ASSERT_EQ(c.sendMsg(NeverAnswer, QByteArray(), tid, kiv::BaseRpc::Async), 0);
    EXPECT_EQ(tid, 0);

    // 0xFFFFEF bytes are the largest payload accepted. One byte more, 0xFFFFF0 or 16777200, is
    // refused with -3, and its size is logged.
    ASSERT_EQ(c.sendMsg(NeverAnswer, QByteArray(0xFFFFEF, 'a'), tid, kiv::BaseRpc::Async), 0);
    LogCapture log;
    EXPECT_EQ(c.sendMsg(NeverAnswer, QByteArray(0xFFFFF0, 'a'), tid, kiv::BaseRpc::Sync), -3);
    EXPECT_TRUE(log.contains("RPC: message too big: 16777200"));

    // The first transaction is still expected; the refused one left nothing behind.
    c.setTimeoutMs(100);
    // Waiting on transaction 1 runs into the 100 ms time-out (-9), since NeverAnswer queries get
    // no answer.
    EXPECT_EQ(c.waitForReply(1), -9);
    // The server may still be taking in the 16 MB message: give the echo time on a loaded host.
    c.setTimeoutMs(10000);
    EXPECT_EQ(c.call(Echo, "still fine"), 0);
}

TEST_F(RpcChannel, TimeOutThenLateAnswerIsDropped)
{
    ClientEndpoint& c = connectClient();
    c.setTimeoutMs(300);
    LogCapture log;
    uint16_t tid = 0;
    ASSERT_EQ(c.sendMsg(NeverAnswer, QByteArray(), tid, kiv::BaseRpc::Sync), 0);
    // NeverAnswer gets no reply, so the wait ends with -9 after 300 ms, and the time-out is
    // logged.
    EXPECT_EQ(c.waitForReply(tid), -9);
    EXPECT_TRUE(log.contains("Timeout waiting for the RPC answer from the daemon"));

    // The answer comes after all.
    QByteArray late = kiv::RpcMsgHeader::createAnswer(kiv::RpcMsgHeader::createQuery(NeverAnswer, 0, tid), 4).write();
    kiv::RpcMsg::writeKivErr(late, 0);
    inLoop([&] { c.messageReceived(reinterpret_cast<const unsigned char*>(late.constData()), size_t(late.size())); });
    // The transaction was dropped at the time-out, so the late answer is logged as unexpected and
    // getReply finds nothing.
    EXPECT_TRUE(log.contains("RPC: received an un-expected reply to function 0x5"));
    EXPECT_EQ(c.getReply(tid), nullptr);
}

TEST_F(RpcChannel, ConnectionLossWakesEveryWaiter)
{
    ClientEndpoint& c = connectClient();
    c.setTimeoutMs(20000);
    std::vector<std::thread> waiters;
    std::vector<int> results(4, 1);
    QElapsedTimer clock;
    clock.start();
    // Three threads block on NeverAnswer with a 20 s time-out. After 200 ms the main thread's
    // Hangup call is expected to end the connection, and all four calls must end with -8 well
    // within the 10 s checked below.
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&, i] { results[size_t(i)] = c.call(NeverAnswer, QByteArray()); });
    QThread::msleep(200);
    results[3] = c.call(Hangup, QByteArray());
    for (auto& t : waiters)
        t.join();
    for (int r : results)
        EXPECT_EQ(r, -8);
    EXPECT_LT(clock.elapsed(), 10000);

    LogCapture log;
    // After the loss, a further call fails at once with -8 and logs the send to a closed socket.
    EXPECT_EQ(c.call(Echo, "x"), -8);
    EXPECT_TRUE(log.contains("IPC: Trying to send to a closed socket"));
}

TEST_F(RpcChannel, SendsRacingALostConnectionFailAtOnce)
{
    // A worker keeps calling while the server drops the connection: every call either gets its
    // answer or fails with -8 at once, never waits for the time-out.
    for (int round = 0; round < 30; ++round) {
        ClientEndpoint& c = connectClient();
        c.setTimeoutMs(4000);
        std::atomic<int> failure{0};
        std::atomic<qint64> slowest{0};
        std::thread worker([&] {
            for (int i = 0; i < 5000 && failure == 0; ++i) {
                QElapsedTimer clock;
                clock.start();
                const int r = c.call(Echo, "x");
                slowest = std::max(slowest.load(), clock.elapsed());
                if (r != 0)
                    failure = r;
            }
        });
        // The drop comes 200 µs later in each round, from 0 to 5.8 ms after the worker starts, so
        // it hits calls at different stages.
        QThread::usleep(unsigned(200 * round));
        inLoop([&] { _server->dropConnections(); });
        worker.join();
        // The worker stops at the first failure, so failure holds that call's code, which must be
        // -8.
        ASSERT_EQ(failure, -8) << "round " << round;
        // 2000 ms is half the 4000 ms time-out, so any call that waited for the time-out shows up
        // here.
        EXPECT_LT(slowest, 2000) << "round " << round;
    }
}

TEST_F(RpcChannel, CallsFromTheLoopThreadIncludingNestedOnes)
{
    ClientEndpoint& c = connectClient();
    int echo = 1, nested = 1;
    QByteArray answer;
    // Both calls block the loop thread that the sockets run on, so their answers must get through
    // while that thread is inside call.
    inLoop([&] {
        echo = c.call(Echo, "loop", &answer);
        // The server calls back from inside its own handler, on this same thread.
        nested = c.call(CallBack, QByteArray());
    });
    EXPECT_EQ(echo, 0);
    EXPECT_EQ(answer, "loop");
    EXPECT_EQ(nested, 42);
    EXPECT_EQ(c.call(CallBack, QByteArray()), 42) << "and from a worker thread";
}

TEST_F(RpcChannel, CallersReadWhetherOrNotEventsAreExpected)
{
    // Without events expected the event-loop thread watches only for the connection's end: its
    // own calls, an event that comes with an answer anyway and the server's loss while nobody
    // calls must all still reach it.
    for (bool unsolicited : {true, false}) {
        SCOPED_TRACE(unsolicited ? "events expected" : "no events expected");
        // With callersRead on, waiting threads read their answers themselves. The loop thread
        // calls too, through inLoop.
        ClientEndpoint& c = connectClient(true, unsolicited);
        QByteArray answer;
        EXPECT_EQ(c.call(Echo, "worker", &answer), 0);
        EXPECT_EQ(answer, "worker");
        int loop = 1;
        inLoop([&] { loop = c.call(Echo, "loop", &answer); });
        EXPECT_EQ(loop, 0);
        EXPECT_EQ(answer, "loop");
        EXPECT_EQ(c.call(CallBack, QByteArray()), 42);

        // The RaiseEvent call must succeed, and the same payload must come back as an event within
        // 5 s.
        EXPECT_EQ(c.call(RaiseEvent, "event"), 0);
        ClientEndpoint::Event event;
        ASSERT_TRUE(c.waitForEvent(event, 5000));
        EXPECT_EQ(event.payload, "event");

        inLoop([&] { _server->dropConnections(); });
        QElapsedTimer clock;
        clock.start();
        // Polls for up to 5 s, with no call running, until the loss reaches the endpoint as IPC
        // error -8.
        while (c.getIpcError() != -8 && clock.elapsed() < 5000)
            QThread::msleep(10);
        EXPECT_EQ(c.getIpcError(), -8) << "the loss noticed while no call runs";
    }
}

TEST_F(RpcChannel, QueriesOfOneWriteGetTheirAnswersInOrder)
{
    // The server gathers the answers to one read for one write, small ones only: answers on
    // either side of that size come whole and in their queries' order.
    auto frame = [](const QByteArray& message) {
        const int n = message.size();
        return QByteArray(1, char(n >> 16)) + char(n >> 8) + char(n) + message;
    };
    QByteArray queries, expected;
    uint16_t tid = 1;
    // The first answer grows the server's receive buffer, so that later reads take many frames.
    for (int size : {70000, 3000, 3000, 3000, 3000, 3000, 3000, 17000, 1, 3000, 3000, 16300, 3000, 3000, 7}) {
        // Each payload byte is 'a' plus its transaction id, so a swapped or cut answer changes the
        // bytes compared.
        const QByteArray payload(size, char('a' + tid));
        const kiv::RpcMsgHeader query = kiv::RpcMsgHeader::createQuery(Echo, uint32_t(size), tid++);
        queries += frame(query.write() + payload);
        // The expected echo is an answer header for 4 + size bytes, the result 0, then the same
        // payload.
        QByteArray answer = kiv::RpcMsgHeader::createAnswer(query, 4 + size).write();
        kiv::RpcMsg::writeKivErr(answer, 0);
        expected += frame(answer + payload);
    }
    // A raw socket bypasses the client library, so all 15 queries go out in one write and the
    // answers are compared byte for byte.
    QTcpSocket raw;
    raw.connectToHost(QHostAddress::LocalHost, _server->tcpPort());
    ASSERT_TRUE(raw.waitForConnected(5000));
    raw.write(queries);
    QByteArray got;
    QElapsedTimer clock;
    clock.start();
    // Reads until as many bytes as expected have arrived, for at most 10 s.
    while (got.size() < expected.size() && clock.elapsed() < 10000) {
        raw.waitForReadyRead(100);
        got += raw.readAll();
    }
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the answers differ from the queries' echoes";
}

TEST_F(RpcChannel, InvalidFramesAreLoggedAndDropped)
{
    LogCapture log;
    // The test runs on the loop thread, so processEvents there lets the server read the frame
    // while the test waits for the log line.
    inLoop([&] {
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, _server->tcpPort());
        ASSERT_TRUE(raw.waitForConnected(2000));
        // The frame holds 10 bytes, all 0x22, which is too short for a message header. The server
        // logs both parse errors.
        raw.write(QByteArray::fromHex("00000a") + QByteArray(10, '\x22'));
        raw.flush();
        QElapsedTimer t;
        t.start();
        while (!log.contains("RPC: failed to parse the header") && t.elapsed() < 3000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        raw.abort();
    });
    EXPECT_TRUE(log.contains("RPC: Error parsing header: msg length too small"));
    EXPECT_TRUE(log.contains("RPC: failed to parse the header"));
    // The server still serves a new connection after the bad frame.
    EXPECT_EQ(connectClient().call(Echo, "alive"), 0);
}

TEST_F(RpcChannel, SendSizeLimit)
{
    auto* channel = new kiv::ClientTcpIpc(kiv::SocketConfiguration::instance);
    channel->connect(QHostAddress(QHostAddress::LocalHost), _server->tcpPort());
    ASSERT_TRUE(channel->waitReady(5000));
    {
        LogCapture log;
        // 16777216 bytes are one more than the three-byte length field can hold, so send refuses
        // with -1.
        EXPECT_EQ(channel->send(QByteArray(0x1000000, 'x')), -1);
        EXPECT_TRUE(log.contains("IPC: Message size too big: 16777216"));
    }
    // This channel has no endpoint, so the test deletes it itself. 50 ms later the server must
    // have served no query.
    EXPECT_TRUE(channel->deleteNow());
    QThread::msleep(50);
    EXPECT_EQ(_server->queriesServed(), 0);
}

TEST_F(RpcChannel, TcpSocketWrapper)
{
    inLoop([&] {
        QTcpSocket* s = new QTcpSocket();
        s->connectToHost(QHostAddress::LocalHost, _server->tcpPort());
        ASSERT_TRUE(s->waitForConnected(2000));
        kiv::TcpSocket wrapper(s);
        // Keep-alive stays off when the peer is on loopback.
        EXPECT_EQ(s->socketOption(QAbstractSocket::KeepAliveOption).toInt(), 0) << "loopback peer";
        // toString gives the local address:port, then ->, then the peer address:port.
        EXPECT_EQ(wrapper.toString(), QStringLiteral("127.0.0.1:%1->127.0.0.1:%2").arg(s->localPort()).arg(_server->tcpPort()));
        EXPECT_EQ(wrapper.state(), QAbstractSocket::ConnectedState);
        EXPECT_EQ(wrapper.plainDescriptor(), s->socketDescriptor());
        {
            // Bytes written past a TLS socket would reach the peer in the clear.
            QSslSocket* tls = new QSslSocket();
            tls->connectToHost(QHostAddress::LocalHost, _server->tcpPort());
            ASSERT_TRUE(tls->waitForConnected(2000));
            kiv::TcpSocket tlsWrapper(tls);
            EXPECT_GE(tls->socketDescriptor(), 0);
            EXPECT_EQ(tlsWrapper.plainDescriptor(), -1);
        }
        // The wrapped socket is deleted behind the wrapper's back: exists turns false, and the
        // calls that follow must return without effect, with zero bytes available.
        delete s;
        EXPECT_FALSE(wrapper.exists());
        wrapper.abort();
        wrapper.close();
        wrapper.waitForReadyRead(1);
        EXPECT_EQ(wrapper.bytesAvailable(), 0);
    });
}

TEST(RpcChannelPlain, SocketErrorsMapToResultCodes)
{
    using E = QAbstractSocket;
    // Each Qt socket error with the result code expected for it: e.g. a refused connection gives
    // -10, a closed or broken connection -8, and a time-out -9.
    const std::pair<E::SocketError, int> table[] = {
        {E::ConnectionRefusedError, -10}, {E::RemoteHostClosedError, -8}, {E::NetworkError, -8},
        {E::ProxyConnectionClosedError, -8}, {E::HostNotFoundError, -3}, {E::AddressInUseError, -3},
        {E::SocketAddressNotAvailableError, -3}, {E::UnsupportedSocketOperationError, -3}, {E::ProxyNotFoundError, -3},
        {E::SocketAccessError, -13}, {E::ProxyAuthenticationRequiredError, -13}, {E::ProxyConnectionRefusedError, -13},
        {E::SocketResourceError, -6}, {E::SocketTimeoutError, -9}, {E::ProxyConnectionTimeoutError, -9},
        {E::SslHandshakeFailedError, -22}, {E::DatagramTooLargeError, -1}, {E::UnknownSocketError, -1},
    };
    for (const auto& [error, code] : table)
        EXPECT_EQ(kiv::SocketIpc::socketError2kiv(error), code) << int(error);
}

TEST(RpcChannelPlain, PortFromTheEnvironment)
{
    struct Case {
        const char* value;
        int port;
        bool logged;
    } cases[] = {
        {nullptr, 2754, false}, {"3000", 3000, false}, {"65535", 65535, false}, {"1", 1, false},
        {"abc", 2754, true},   {"", 2754, true},      {"70000", 2754, true},  {"0", 2754, true},
        {"-5", 2754, true},    {"12ab", 2754, true},
    };
    for (const auto& c : cases) {
        EnvGuard env("KIV_IPC_PORT", c.value);
        LogCapture log;
        EXPECT_EQ(kiv::TcpIpc::getDefaultPort(), c.port) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(log.contains("Invalid value in KIV_IPC_PORT ("), c.logged) << (c.value ? c.value : "(unset)");
        if (c.logged) {
            EXPECT_TRUE(log.contains(std::string("(") + c.value + ") switching to default: 2754"));
        }
    }
    const QHostAddress local = kiv::TcpIpc::getDefaultAddress(QStringLiteral("KIV_IPC_REMOTE_ADDRESS"));
    // The default address must be a loopback address, IPv6 or IPv4.
    EXPECT_TRUE(local == QHostAddress(QHostAddress::LocalHostIPv6) || local == QHostAddress(QHostAddress::LocalHost));
}

TEST(RpcChannelPlain, LocalServerName)
{
    QTemporaryDir dir;
    // The runtime directory comes from KIV_RUNTIME_DIR: the name mgmt, or the default kiv_server,
    // is joined to it with a slash.
    EnvGuard env("KIV_RUNTIME_DIR", dir.path().toLocal8Bit().constData());
    EXPECT_EQ(kiv::LocalIpc::getServerName(QStringLiteral("mgmt")), dir.path() + QStringLiteral("/mgmt"));
    EXPECT_EQ(kiv::LocalIpc::getServerName(), dir.path() + QStringLiteral("/kiv_server"));

    const QString ini = dir.filePath(QStringLiteral("kiv.ini"));
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Management]\nserver_name=mgmt\n");
    f.close();
    // Once the configuration store is up, [Management] server_name replaces the default name.
    // shutdown then removes the store so later tests start without one.
    ASSERT_EQ(kiv::DynConf::init(ini, kiv::LoggerRepository::getLogger("server")), 0);
    EXPECT_EQ(kiv::LocalIpc::getServerName(), dir.path() + QStringLiteral("/mgmt"));
    kiv::DynConf::shutdown();
}

TEST(RpcChannelPlain, LimitsFromTheConfiguration)
{
    // Without a configuration store (an application): the defaults.
    const kiv::IpcLimits defaults = kiv::IpcLimits::configured();
    EXPECT_EQ(defaults.maxMessageSize, 1048576u);
    EXPECT_EQ(defaults.maxQueuedBytes, 4194304u);
    EXPECT_EQ(defaults.maxConnections, 32);
    EXPECT_EQ(defaults.frameTimeoutMs, 10000);

    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("kiv.ini"));
    QFile f(ini);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The store checks boundaries only for changes: values read from the file are checked here.
    f.write("[IPC]\nmax_message_size=16777216\nmax_queued_bytes=65536\nmax_connections=0\nframe_timeout_ms=soon\n");
    f.close();
    ASSERT_EQ(kiv::DynConf::init(ini, kiv::LoggerRepository::getLogger("server")), 0);
    LogCapture log;
    // 16777216 is above the allowed 16777215 and falls back to 1048576 with a log line. 65536 is
    // kept. 0 connections falls back to 32. A time-out that is no number falls back to 10000.
    const kiv::IpcLimits read = kiv::IpcLimits::configured();
    EXPECT_EQ(read.maxMessageSize, 1048576u);
    EXPECT_TRUE(log.contains("Invalid value 16777216 in [IPC] max_message_size (allowed: 1024 to 16777215), using the default: 1048576"));
    EXPECT_EQ(read.maxQueuedBytes, 65536u) << "the lowest value allowed";
    EXPECT_EQ(read.maxConnections, 32);
    EXPECT_TRUE(log.contains("Invalid value 0 in [IPC] max_connections (allowed: 1 to 65535), using the default: 32"));
    EXPECT_EQ(read.frameTimeoutMs, 10000) << "no number";

    // Changes at run time keep to the registered boundaries.
    kiv::DynConf& conf = kiv::DynConf::instance();
    // 99 is below the registered minimum and is refused. 250 is accepted, and configured reads it
    // back at once.
    EXPECT_FALSE(conf.setValue(QStringLiteral("IPC"), QStringLiteral("frame_timeout_ms"), 99, false));
    EXPECT_TRUE(conf.setValue(QStringLiteral("IPC"), QStringLiteral("frame_timeout_ms"), 250, false));
    EXPECT_EQ(kiv::IpcLimits::configured().frameTimeoutMs, 250);
    kiv::DynConf::shutdown();
}

class RpcClientEnds : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kiv::MainEventLoop::startThread(); }
    static void TearDownTestSuite() { kiv::MainEventLoop::stopThread(); }
};

TEST_F(RpcClientEnds, RefusedTcpConnectionEndsTheWaitAtOnce)
{
    RecordingListener listener;
    auto* channel = new kiv::ClientTcpIpc(kiv::SocketConfiguration::instance);
    // The listener is set, and its errors are read, on the loop thread where the channel works.
    inLoop([&] { channel->setIpcListener(&listener); });
    // closedPort gives a port with no listener, so the connection is refused.
    channel->connect(QHostAddress(QHostAddress::LocalHost), closedPort());
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(channel->waitReady(3000));
    // The refusal ends waitReady well before its 3000 ms limit, and the listener hears -10 exactly
    // once.
    EXPECT_LT(t.elapsed(), 2500);
    EXPECT_FALSE(channel->isReady());
    inLoop([&] { EXPECT_EQ(listener.errors, std::vector<int>{-10}); });
    EXPECT_TRUE(channel->deleteNow());
}

TEST_F(RpcClientEnds, MissingLocalServerIsAnInvalidParameter)
{
    QTemporaryDir dir;
    RecordingListener listener;
    auto* channel = new kiv::ClientLocalIpc(dir.filePath(QStringLiteral("nobody")));
    inLoop([&] { channel->setIpcListener(&listener); });
    channel->connect();
    EXPECT_FALSE(channel->waitReady(300)) << "a failed local attempt does not end the wait";
    // A missing local socket path is reported once, as -3.
    inLoop([&] { EXPECT_EQ(listener.errors, std::vector<int>{-3}); });
    EXPECT_TRUE(channel->deleteNow());
}

TEST_F(RpcClientEnds, BootstrapGivesUpAfterTheConfiguredTries)
{
    const quint16 closed = closedPort();
    // Points the bootstrap at the closed port and allows it 3 tries.
    EnvGuard port("KIV_IPC_PORT", QByteArray::number(closed).constData());
    EnvGuard tries("KIV_IPC_CONN_TRIES", "3");
    LogCapture log;
    auto* channel = new kiv::ClientTcpIpc(kiv::SocketConfiguration::instance);
    kiv::BaseRpc* rpc = new ClientEndpoint(channel);
    // init fails with the refusal code -10, sets rpc to null and leaves no client registered.
    // Between the 3 tries, the retry line is logged twice.
    EXPECT_EQ(kiv::Rpc::init(rpc, channel), -10);
    EXPECT_EQ(rpc, nullptr);
    EXPECT_EQ(kiv::Rpc::get(), nullptr);
    EXPECT_EQ(log.count("The daemon was not here, re-try later"), 2);
    // Where it tried: the address and the port.
    EXPECT_TRUE(log.contains(QStringLiteral("Cannot contact the KIV daemon after 3 tries. IPC error -10 (address %1, port %2)")
                                 .arg(kiv::TcpIpc::getDefaultAddress(QString()).toString())
                                 .arg(closed)
                                 .toStdString()));
}

TEST_F(RpcClientEnds, BootstrapConnectsOnceAndRefusesASecondInit)
{
    TestServer* server = nullptr;
    inLoop([&] {
        server = new TestServer();
        // The server listens on the default address, and KIV_IPC_PORT gives its port, so the
        // bootstrap can reach it.
        ASSERT_TRUE(server->listenTcp(kiv::TcpIpc::getDefaultAddress(QString()), 0));
    });
    EnvGuard port("KIV_IPC_PORT", QByteArray::number(server->tcpPort()).constData());
    // A tries value that is no number is logged and replaced by 10.
    EnvGuard tries("KIV_IPC_CONN_TRIES", "abc");
    LogCapture log;
    auto* channel = new kiv::ClientTcpIpc(kiv::SocketConfiguration::instance);
    kiv::BaseRpc* rpc = new ClientEndpoint(channel);
    ASSERT_EQ(kiv::Rpc::init(rpc, channel), 0);
    EXPECT_TRUE(log.contains("Invalid value in environment variable KIV_IPC_CONN_TRIES using the default: 10"));
    EXPECT_EQ(kiv::Rpc::get().staticCast<ClientEndpoint>()->call(Echo, "hi"), 0);

    auto* second = new kiv::ClientTcpIpc(kiv::SocketConfiguration::instance);
    kiv::BaseRpc* secondRpc = new ClientEndpoint(second);
    // A second init while a client exists fails with -19. The test deletes that endpoint itself,
    // and the first client keeps working.
    EXPECT_EQ(kiv::Rpc::init(secondRpc, second), -19);
    EXPECT_TRUE(log.contains("RPC client already initialized"));
    delete secondRpc;
    EXPECT_EQ(kiv::Rpc::get().staticCast<ClientEndpoint>()->call(Echo, "still the first"), 0);
    // shutdown ends the registered client with 0 before the server is deleted on the loop thread.
    EXPECT_EQ(kiv::Rpc::shutdown(), 0);
    inLoop([&] { delete server; });
}
