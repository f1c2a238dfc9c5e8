// The two ends of the two-process tests.
//   rpc_test_peer server tcp <port> | server local <name> [maxMessage]
//   rpc_test_peer client tcp [callers] | client local <name>
// The server prints "LISTENING <port>" once it serves. The client connects with the bootstrap
// (KIV_IPC_PORT, KIV_IPC_CONN_TRIES), runs its calls and prints one "RESULT <name> <value>" line
// each; before its last call, which the server never answers, it prints "WAITING".
#include "rpc/ClientLocalIpc.h"
#include "rpc/ClientTcpIpc.h"
#include "rpc/LocalIpc.h"
#include "runtime/MainEventLoop.h"
#include "rpc/Rpc.h"
#include "rpc/SocketConfiguration.h"
#include "rpc/TcpIpc.h"
#include "support/RpcTestPeers.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <cstring>

using namespace rpctest;

namespace {

void result(const char* name, long long value)
{
    std::printf("RESULT %s %lld\n", name, value);
    std::fflush(stdout);
}

int runServer(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kiv::MainEventLoop::switchToUsingMainThread(true);
    TestServer server;
    if (argc > 4)
        server.setMaxMessageSize(size_t(QByteArray(argv[4]).toULongLong()));
    bool ok;
    if (std::strcmp(argv[2], "tcp") == 0)
        ok = server.listenTcp(kiv::TcpIpc::getDefaultAddress(QStringLiteral("KIV_IPC_LISTEN_ADDRESS")), quint16(QByteArray(argv[3]).toUInt()));
    else
        ok = server.listenLocal(kiv::LocalIpc::getServerName(QString::fromLocal8Bit(argv[3])));
    if (!ok) {
        std::printf("LISTEN FAILED\n");
        return 2;
    }
    std::printf("LISTENING %u\n", unsigned(server.tcpPort()));
    std::fflush(stdout);
    const int rc = app.exec();
    kiv::MainEventLoop::switchToUsingMainThread(false);
    return rc;
}

int runClient(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kiv::MainEventLoop::startThread();
    const bool tcp = std::strcmp(argv[2], "tcp") == 0;
    kiv::BaseRpc* rpc = nullptr;
    int rc;
    if (tcp) {
        auto* channel = new kiv::ClientTcpIpc(kiv::SocketConfiguration::instance);
        // "callers": the waiting threads read their answers, as the client library's do, and
        // no events are expected (the server sends them all the same).
        const bool callers = argc >= 4 && std::strcmp(argv[3], "callers") == 0;
        channel->setCallersRead(callers);
        rpc = new ClientEndpoint(channel);
        rpc->setUnsolicitedExpected(!callers);
        rc = kiv::Rpc::init(rpc, channel);
    } else {
        auto* channel = new kiv::ClientLocalIpc(kiv::LocalIpc::getServerName(QString::fromLocal8Bit(argv[3])));
        rpc = new ClientEndpoint(channel);
        rc = kiv::Rpc::init(rpc, channel);
    }
    result("init", rc);
    if (rc == 0) {
        auto endpoint = kiv::Rpc::get().staticCast<ClientEndpoint>();
        QByteArray answer;

        rc = endpoint->call(Echo, "hello", &answer);
        result("echo", rc == 0 && answer == "hello" ? 0 : rc ? rc : -100);

        const QByteArray big(70000, 'B');
        rc = endpoint->call(Echo, big, &answer);
        result("big", rc == 0 && answer == big ? 0 : rc ? rc : -100);

        rc = endpoint->call(SplitAnswer, "pieces", &answer);
        result("split", rc == 0 && answer == "pieces" ? 0 : rc ? rc : -100);

        rc = endpoint->call(RaiseEvent, "evt");
        ClientEndpoint::Event event;
        const bool got = endpoint->waitForEvent(event, 5000);
        result("event", rc == 0 && got && event.subscription == EventSubscription && event.payload == "evt" ? 0 : rc ? rc : -100);

        int loopRc = -100;
        inLoop([&] { loopRc = endpoint->call(Echo, "from the loop", &answer); });
        result("loopcall", loopRc);

        // Waiting on the channel alone: work queued for the event loop runs only after the call.
        struct Mark : kiv::MainEventLoop::Runnable {
            explicit Mark(std::atomic<bool>& f) : flag(f) {}
            void run() override { flag = true; }
            std::atomic<bool>& flag;
        };
        std::atomic<bool> ran{false};
        bool ranDuringCall = true;
        inLoop([&] {
            endpoint->setWaitOnChannel(true);
            kiv::MainEventLoop::runLater(new Mark(ran));
            loopRc = endpoint->call(Echo, "blocking", &answer);
            ranDuringCall = ran;
            endpoint->setWaitOnChannel(false);
        });
        result("channelwait", loopRc == 0 && !ranDuringCall ? 0 : loopRc ? loopRc : -100);

        result("callback", endpoint->call(CallBack, QByteArray()));

        std::printf("WAITING\n");
        std::fflush(stdout);
        endpoint->setTimeoutMs(20000);
        result("lost", endpoint->call(NeverAnswer, QByteArray()));
        result("after", endpoint->call(Echo, "x"));
    }
    kiv::Rpc::shutdown();
    kiv::MainEventLoop::stopThread();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "server") == 0 && argc >= 4)
        return runServer(argc, argv);
    if (argc >= 3 && std::strcmp(argv[1], "client") == 0)
        return runClient(argc, argv);
    std::fprintf(stderr, "usage: rpc_test_peer server tcp|local <port|name> [max] | client tcp|local [name]\n");
    return 2;
}
