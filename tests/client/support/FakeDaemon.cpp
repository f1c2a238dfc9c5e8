/*
 * Runs a fake daemon on loopback TCP for client tests. start builds the object and its server in
 * the event-loop thread. Each accepted socket is wrapped in a channel plus an Endpoint, stored in
 * _endpoints. An Endpoint passes every query to handle, which records it and picks the handler by
 * function ID; synchronous queries get the framed answer back. Tests on other threads share the
 * handler table and the query log under _mutex and wait on _changed, while sends, drops and
 * deletion are all run in the event-loop thread.
 */
#include "FakeDaemon.h"

#include "rpc/AbstractSocket.h"
#include "log/Logger.h"
#include "runtime/MainEventLoop.h"
#include "rpc/RpcMsg.h"
#include "runtime/Runner.h"
#include "ServerChannels.h"
#include "rpc/SocketConfiguration.h"
#include "rpc/TcpIpc.h"
#include "rpc/TcpServer.h"
#include "platform/NetworkUtils.h"

#include <QElapsedTimer>
#include <QTimer>

#include <cstdlib>

namespace fake {

namespace {

QByteArray answerFor(uint16_t functionId, uint16_t transactionId, int code, const QByteArray& payload)
{
    // The answer header is derived from a query header with the same function and transaction IDs.
    // The 4 extra bytes of length cover the code that writeKivErr appends ahead of the payload; a
    // 10-byte payload gives length 14.
    QByteArray out = kiv::RpcMsgHeader::createAnswer(kiv::RpcMsgHeader::createQuery(functionId, 0, transactionId), payload.size() + 4).write();
    kiv::RpcMsg::writeKivErr(out, code);
    return out + payload;
}

} // namespace

class Endpoint : public kiv::BaseRpc {
public:
    Endpoint(FakeDaemon* daemon, kiv::SocketIpc* channel) : BaseRpc(channel, 5000), _daemon(daemon), _socketChannel(channel) {}

    void onMessage(const kiv::RpcMsg& m) override
    {
        // Anything that is not a query is ignored.
        if (!m.isQuery())
            return;
        const Query query{m.getFunctionId(), m.getTransactionId(),
                          QByteArray(reinterpret_cast<const char*>(m.getPayload()), int(m.getLength()))};
        const Answer answer = _daemon->handle(query);
        // Nothing is sent when the handler asks for no answer, or when the query is not
        // synchronous. answerLater can send a held-back answer afterwards.
        if (!answer.none && m.isSyncQuery())
            _channel->send(answerFor(query.functionId, query.transactionId, answer.code, answer.payload));
    }
    void send(const QByteArray& message) { _channel->send(message); }
    void drop()
    {
        // The socket is aborted, then the channel is told the remote side closed, so the usual
        // close path runs as it would after a real disconnect.
        if (kiv::AbstractSocket* s = _socketChannel->getSocket())
            s->abort();
        _socketChannel->remoteHostClosed();
    }

private:
    FakeDaemon* _daemon;
    kiv::SocketIpc* _socketChannel;
};

FakeDaemon::FakeDaemon()
{
    // These four function IDs answer 0 by default until a test replaces them with on.
    answerWith(0x0302, 0);
    answerWith(0xFD08, 0);
    answerWith(0xFD01, 0);
    answerWith(0xFD02, 0);
}

FakeDaemon* FakeDaemon::start()
{
    FakeDaemon* daemon = nullptr;
    // start reads daemon and its port right after this call, so it relies on the lambda having run
    // by the time the call returns.
    kiv::callInEventLoopThread([&daemon] {
        daemon = new FakeDaemon();
        auto* server = static_cast<kiv::TcpServer*>(kiv::SocketConfiguration::instance.createServer(kiv::LoggerRepository::getLogger("server.ipc")));
        daemon->_server = server;
        QObject::connect(server, &kiv::TcpServer::newClient, daemon, &FakeDaemon::newTcpClient);
        // If listen fails, _port stays 0 and KIV_IPC_PORT is set to 0.
        if (server->listen(kiv::getLocalAddress(), 0))
            daemon->_port = server->serverPort();
    });
    qputenv("KIV_IPC_PORT", QByteArray::number(daemon->_port));
    return daemon;
}

void FakeDaemon::stop(FakeDaemon* daemon)
{
    // Deletion happens in the event-loop thread, where the server and channels live.
    kiv::callInEventLoopThread([daemon] { delete daemon; });
}

FakeDaemon::~FakeDaemon()
{
    testpeers::deleteChannels(_endpoints);
    delete _server;
}

void FakeDaemon::on(uint16_t functionId, Handler handler)
{
    QMutexLocker lock(&_mutex);
    // Inserting under an ID that is already present replaces its handler.
    _handlers.insert(functionId, std::move(handler));
}

void FakeDaemon::answerWith(uint16_t functionId, int code, const QByteArray& payload)
{
    on(functionId, [code, payload](const Query&) {
        Answer a;
        a.code = code;
        a.payload = payload;
        return a;
    });
}

Answer FakeDaemon::handle(const Query& query)
{
    Handler handler;
    {
        QMutexLocker lock(&_mutex);
        // With recording off the query is still answered, but it is not kept and no waiter is
        // woken.
        if (_recording) {
            _queries.push_back(query);
            _changed.wakeAll();
        }
        // The handler is copied out and called after the lock is released, so a handler may itself
        // call on or queries without blocking on _mutex.
        handler = _handlers.value(query.functionId);
    }
    if (!handler) {
        Answer a;
        // Function IDs that have no handler are answered with code -11.
        a.code = -11;
        return a;
    }
    return handler(query);
}

std::vector<Query> FakeDaemon::queries()
{
    QMutexLocker lock(&_mutex);
    return _queries;
}

std::vector<Query> FakeDaemon::queries(uint16_t functionId)
{
    std::vector<Query> out;
    for (const Query& q : queries())
        if (q.functionId == functionId)
            out.push_back(q);
    return out;
}

bool FakeDaemon::waitForQueries(uint16_t functionId, size_t n, int ms)
{
    QElapsedTimer clock;
    clock.start();
    // The wait releases _mutex while blocked and is woken by handle on each recorded query. The
    // time left is recomputed on every pass; with ms 1000 and 300 ms elapsed, it waits up to 700
    // ms.
    QMutexLocker lock(&_mutex);
    for (;;) {
        size_t count = 0;
        for (const Query& q : _queries)
            count += q.functionId == functionId;
        if (count >= n)
            return true;
        const qint64 left = ms - clock.elapsed();
        if (left <= 0)
            return false;
        _changed.wait(&_mutex, ulong(left));
    }
}

void FakeDaemon::clearQueries()
{
    QMutexLocker lock(&_mutex);
    _queries.clear();
}

void FakeDaemon::setRecording(bool on)
{
    QMutexLocker lock(&_mutex);
    _recording = on;
}

void FakeDaemon::sendRaw(const QByteArray& message)
{
    kiv::callInEventLoopThread([this, message] {
        for (Endpoint* e : qAsConst(_endpoints))
            e->send(message);
    });
}

void FakeDaemon::sendEvent(uint32_t subId, const kiv_event_notification& notification)
{
    const QByteArray payload = encode(notification);
    sendRaw(kiv::RpcMsgHeader::createEvent(subId, payload.size()).write() + payload);
}

void FakeDaemon::answerLater(const Query& query, const Answer& answer)
{
    sendRaw(answerFor(query.functionId, query.transactionId, answer.code, answer.payload));
}

void FakeDaemon::dropClients()
{
    kiv::callInEventLoopThread([this] {
        // Dropping leads to closed, which removes the channel from _endpoints, so the loop runs
        // over a copy.
        const QList<Endpoint*> endpoints = _endpoints.values();
        for (Endpoint* e : endpoints)
            e->drop();
    });
}

int FakeDaemon::connections()
{
    return kiv::callInEventLoopThread([this] { return int(_endpoints.size()); });
}

void FakeDaemon::newTcpClient(QTcpSocket* socket)
{
    // The channel reports its disconnect through closed. The Endpoint is stored in _endpoints
    // under the channel as key.
    auto* channel = new testpeers::ServerChannel<kiv::TcpIpc>(this, [this](kiv::SocketIpc* c) { closed(c); });
    channel->setSocket(new kiv::TcpSocket(socket));
    kiv::SocketConfiguration::instance.wireServerEndPoint(channel, socket);
    testpeers::adoptChannel(_endpoints, channel, new Endpoint(this, channel));
}

void FakeDaemon::closed(kiv::SocketIpc* channel)
{
    // The entry is removed later rather than right away.
    testpeers::dropChannelLater(this, _endpoints, channel);
}

} // namespace fake
