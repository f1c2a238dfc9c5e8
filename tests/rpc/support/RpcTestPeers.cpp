/*
 * Provides a small RPC server, a client endpoint and a helper that runs code in the event-loop
 * thread. TestServer listens over TCP or a local socket. Each accepted socket becomes a server
 * channel, and adopt pairs that channel with its own ServerEndpoint. A closed channel is handed to
 * dropChannelLater. ServerEndpoint answers each Function id, building answers with answerFor.
 * ClientEndpoint answers the server's own queries and queues everything else as events. Its call
 * method sends one synchronous query, waits for the reply matching its transaction id, and returns
 * that reply's RPC error.
 */
#include "RpcTestPeers.h"

#include "rpc/AbstractSocket.h"
#include "rpc/LocalIpc.h"
#include "log/Logger.h"
#include "ServerChannels.h"
#include "rpc/SocketConfiguration.h"
#include "rpc/TcpIpc.h"
#include "rpc/TcpServer.h"

#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace rpctest {

namespace {

// Wraps any callable as a MainEventLoop::Runnable, so that inLoop can hand a lambda to the event
// loop.
class FunctionRunnable : public kiv::MainEventLoop::Runnable {
public:
    explicit FunctionRunnable(std::function<void()> f) : _f(std::move(f)) {}
    void run() override { _f(); }

private:
    std::function<void()> _f;
};

} // namespace

// The runnable is a local of this frame. It stays valid only because runInEventLoopThread is used
// here as a call that waits for run to finish.
void inLoop(const std::function<void()>& f)
{
    FunctionRunnable r(f);
    kiv::MainEventLoop::runInEventLoopThread(r);
}

// createAnswer is given the payload size plus 4, because writeKivErr puts the result code right
// after the header and the payload follows it. For the payload "small", the answer is built for 5
// + 4 = 9 bytes.
QByteArray answerFor(const kiv::RpcMsg& query, int code, const QByteArray& payload)
{
    QByteArray out = query.createAnswer(payload.size() + 4).write();
    kiv::RpcMsg::writeKivErr(out, code);
    return out + payload;
}

class ServerEndpoint : public kiv::BaseRpc {
public:
    ServerEndpoint(TestServer* server, kiv::SocketIpc* channel) : BaseRpc(channel, 5000), _server(server), _socketChannel(channel) {}

    // Answers and events are ignored. Every query adds to queriesServed before dispatch, including
    // NeverAnswer and unknown ids.
    void onMessage(const kiv::RpcMsg& m) override
    {
        if (!m.isQuery())
            return;
        ++_server->_served;
        const QByteArray payload(reinterpret_cast<const char*>(m.getPayload()), int(m.getLength()));
        switch (m.getFunctionId()) {
        case Echo:
            reply(m, 0, payload);
            break;
        case SplitAnswer:
            splitReply(answerFor(m, 0, payload));
            break;
        // The event goes out on the channel before the answer, so the client has received it by
        // the time its call returns.
        case RaiseEvent: {
            QByteArray event = kiv::RpcMsgHeader::createEvent(EventSubscription, payload.size()).write() + payload;
            _channel->send(event);
            reply(m, 0, QByteArray());
            break;
        }
        // callSync sends a nested synchronous query back to the client from inside this handler.
        // Its result becomes the code of this query's answer.
        case CallBack:
            reply(m, callSync(AnswerFortyTwo), QByteArray());
            break;
        case NeverAnswer:
            break;
        // The connection is aborted without any answer being sent.
        case Hangup:
            if (kiv::AbstractSocket* s = _socketChannel->getSocket())
                s->abort();
            break;
        // Unknown function ids get result code -11.
        default:
            reply(m, -11, QByteArray());
        }
    }

private:
    // Only synchronous queries are answered. Asynchronous ones get nothing, whatever the handler
    // computed.
    void reply(const kiv::RpcMsg& m, int code, const QByteArray& payload)
    {
        if (m.isSyncQuery())
            _channel->send(answerFor(m, code, payload));
    }

    // The frame goes out in three pieces, 20 ms apart.
    void splitReply(const QByteArray& message)
    {
        // Prepends a 3-byte length, high byte first, then writes the frame in three pieces. Cuts
        // at 0, 2, 10 and the end give 2 bytes, then 8 bytes (the last length byte plus 7 message
        // bytes), then the rest, sent at 0, 20 and 40 ms.
        const int n = message.size();
        QByteArray frame;
        frame.append(char(n >> 16)).append(char(n >> 8)).append(char(n));
        frame += message;
        // The QPointer and the channel as the timer's context keep a timer that fires after the
        // channel is gone from writing.
        QPointer<kiv::SocketIpc> channel(_socketChannel);
        const int cuts[] = {0, 2, 3 + 7, frame.size()};
        for (int i = 0; i < 3; ++i) {
            const QByteArray piece = frame.mid(cuts[i], cuts[i + 1] - cuts[i]);
            QTimer::singleShot(20 * i, _socketChannel, [channel, piece] {
                if (channel && channel->getSocket()) {
                    // The pieces go straight to the socket, bypassing the channel's own send and
                    // framing.
                    channel->getSocket()->write(piece.constData(), piece.size());
                    channel->getSocket()->flush();
                }
            });
        }
    }

    TestServer* _server;
    kiv::SocketIpc* _socketChannel;
};

TestServer::TestServer() = default;

TestServer::~TestServer()
{
    // The endpoints' channels are deleted before the listeners.
    testpeers::deleteChannels(_endpoints);
    delete _tcpServer;
    delete _localServer;
}

bool TestServer::listenTcp(const QHostAddress& address, quint16 port)
{
    auto* server = static_cast<kiv::TcpServer*>(kiv::SocketConfiguration::instance.createServer(kiv::LoggerRepository::getLogger("server.ipc")));
    _tcpServer = server;
    connect(server, &kiv::TcpServer::newClient, this, &TestServer::newTcpClient);
    return server->listen(address, port);
}

// Returns 0 until listenTcp has created the server.
quint16 TestServer::tcpPort() const { return _tcpServer ? static_cast<kiv::TcpServer*>(_tcpServer)->serverPort() : 0; }

bool TestServer::listenLocal(const QString& path)
{
    // Removes any leftover socket file at this path, so that listen does not fail on it.
    QLocalServer::removeServer(path);
    _localServer = new QLocalServer(this);
    _localServer->setSocketOptions(QLocalServer::UserAccessOption | QLocalServer::GroupAccessOption);
    connect(_localServer, &QLocalServer::newConnection, this, &TestServer::newLocalClient);
    return _localServer->listen(path);
}

void TestServer::newTcpClient(QTcpSocket* socket)
{
    auto* channel = new testpeers::ServerChannel<kiv::TcpIpc>(this, [this](kiv::SocketIpc* c) { closed(c); });
    channel->setSocket(new kiv::TcpSocket(socket));
    kiv::SocketConfiguration::instance.wireServerEndPoint(channel, socket);
    adopt(channel);
}

void TestServer::newLocalClient()
{
    // Drains every pending connection, since one newConnection signal may stand for several.
    while (QLocalSocket* socket = _localServer->nextPendingConnection()) {
        auto* channel = new testpeers::ServerChannel<kiv::LocalIpc>(this, [this](kiv::SocketIpc* c) { closed(c); });
        channel->setSocket(new kiv::LocalSocket(socket));
        connect(socket, SIGNAL(readyRead()), channel, SLOT(readyReadSlot()));
        connect(socket, SIGNAL(error(QLocalSocket::LocalSocketError)), channel, SLOT(errorSlot(QLocalSocket::LocalSocketError)));
        connect(socket, &QLocalSocket::disconnected, channel, [channel] { channel->remoteHostClosed(); });
        adopt(channel);
    }
}

void TestServer::adopt(kiv::SocketIpc* channel)
{
    // A zero _maxMessage leaves each channel's own limit unchanged.
    if (_maxMessage)
        channel->setMaxMessageSize(_maxMessage);
    testpeers::adoptChannel(_endpoints, channel, new ServerEndpoint(this, channel));
}

void TestServer::dropConnections()
{
    // keys() is a copy, so the loop does not depend on the hash staying unchanged while sockets
    // abort.
    for (kiv::SocketIpc* channel : _endpoints.keys())
        if (kiv::AbstractSocket* s = channel->getSocket())
            s->abort();
}

void TestServer::closed(kiv::SocketIpc* channel)
{
    testpeers::dropChannelLater(this, _endpoints, channel);
}

// ---------------------------------------------------------------------------------------------

ClientEndpoint::ClientEndpoint(kiv::BaseIpc* channel) : BaseClientRpc(channel) {}

// A sync query from the server is answered 42 for AnswerFortyTwo and -11 for anything else. Every
// non-query is stored with its session id as the subscription, and waiting threads are woken.
void ClientEndpoint::onMessage(const kiv::RpcMsg& m)
{
    if (m.isQuery()) {
        if (m.isSyncQuery())
            _channel->send(answerFor(m, m.getFunctionId() == AnswerFortyTwo ? 42 : -11, QByteArray()));
        return;
    }
    QMutexLocker lock(&_eventsMutex);
    _events.push_back(Event{m.getSessionId(), QByteArray(reinterpret_cast<const char*>(m.getPayload()), int(m.getLength()))});
    _eventsCondition.wakeAll();
}

// Waits at most once, not in a loop. A timeout or a wakeup with nothing queued returns false.
// Events are handed out oldest first.
bool ClientEndpoint::waitForEvent(Event& event, int ms)
{
    QMutexLocker lock(&_eventsMutex);
    if (_events.empty())
        _eventsCondition.wait(&_eventsMutex, ulong(ms));
    if (_events.empty())
        return false;
    event = _events.front();
    _events.erase(_events.begin());
    return true;
}

// A negative result from sending or from waiting is returned as is. A reply that cannot be fetched
// gives -1. Otherwise the answer's payload is copied out when asked for, and the reply's RPC error
// is returned.
int ClientEndpoint::call(uint16_t functionId, const QByteArray& payload, QByteArray* answer)
{
    uint16_t tid = 0;
    int rc = sendMsg(functionId, payload, tid, Sync);
    if (rc < 0)
        return rc;
    rc = waitForReply(tid);
    if (rc < 0)
        return rc;
    // The reply returned by getReply is owned here and freed when call returns.
    std::unique_ptr<kiv::RpcMsg> reply(getReply(tid));
    if (!reply)
        return -1;
    if (answer)
        *answer = QByteArray(reinterpret_cast<const char*>(reply->getPayload()), int(reply->getLength()));
    return reply->getRpcError();
}

} // namespace rpctest
