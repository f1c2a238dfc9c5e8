#pragma once

// A small RPC server and client endpoint built from the transport classes, shared by the
// transport's tests, its two-process test program and its benchmark.
#include "rpc/BaseRpc.h"
#include "runtime/MainEventLoop.h"
#include "rpc/RpcMsg.h"
#include "rpc/SocketIpc.h"

#include <QHash>
#include <QHostAddress>
#include <QLocalServer>
#include <QMutex>
#include <QObject>
#include <QWaitCondition>

#include <functional>
#include <vector>

class QTcpSocket;

namespace rpctest {

enum Function : uint16_t {
    Echo = 1,         // answers 0 and the payload
    SplitAnswer = 2,  // answers 0 and the payload, the frame written in several pieces
    RaiseEvent = 3,   // sends an event with the payload, then answers 0
    CallBack = 4,     // calls the client's AnswerFortyTwo from inside its own handler; answers its result
    NeverAnswer = 5,  // no answer
    Hangup = 6,       // closes the connection
    AnswerFortyTwo = 0x10,
};

constexpr uint32_t EventSubscription = 0xABCD0001;

// The whole answer message to a query.
QByteArray answerFor(const kiv::RpcMsg& query, int code, const QByteArray& payload);

class ServerEndpoint;

// Serves Function over TCP and over the local socket; every connection gets its own endpoint.
class TestServer : public QObject {
    Q_OBJECT

public:
    TestServer();
    ~TestServer() override;

    bool listenTcp(const QHostAddress& address, quint16 port);
    quint16 tcpPort() const;
    bool listenLocal(const QString& path);
    void setMaxMessageSize(size_t size) { _maxMessage = size; }
    int connections() const { return int(_endpoints.size()); }
    int queriesServed() const { return _served; }
    // Aborts every connection, as a dying server would.
    void dropConnections();

private Q_SLOTS:
    void newTcpClient(QTcpSocket* socket);
    void newLocalClient();

private:
    friend class ServerEndpoint;
    void adopt(kiv::SocketIpc* channel);
    void closed(kiv::SocketIpc* channel);

    QObject* _tcpServer = nullptr;
    QLocalServer* _localServer = nullptr;
    QHash<kiv::SocketIpc*, ServerEndpoint*> _endpoints;
    size_t _maxMessage = 0;
    int _served = 0;
};

// A client endpoint that answers AnswerFortyTwo and keeps the events it receives.
class ClientEndpoint : public kiv::BaseClientRpc {
public:
    struct Event {
        uint32_t subscription;
        QByteArray payload;
    };
    explicit ClientEndpoint(kiv::BaseIpc* channel);
    void onMessage(const kiv::RpcMsg& message) override;
    // Waits up to ms for an event to arrive.
    bool waitForEvent(Event& event, int ms);

    // One synchronous call with a payload: the result code, and the answer's payload.
    int call(uint16_t functionId, const QByteArray& payload, QByteArray* answer = nullptr);

private:
    QMutex _eventsMutex;
    QWaitCondition _eventsCondition;
    std::vector<Event> _events;
};

// Runs f in the event-loop thread and waits.
void inLoop(const std::function<void()>& f);

} // namespace rpctest
