#pragma once

// A stand-in for kivd on loopback TCP, built from the transport's classes and living in the
// event-loop thread: it records every query, answers each function ID as the test says and
// sends event messages to its client.

#include "rpc/BaseRpc.h"
#include "RecordCopy.h"
#include "rpc/SocketIpc.h"

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QWaitCondition>

#include <functional>
#include <vector>

class QTcpSocket;

namespace fake {

struct Query {
    uint16_t functionId;
    uint16_t transactionId;
    QByteArray payload;
};

struct Answer {
    int code = 0;
    QByteArray payload;
    bool none = false; // no answer at all
};

using Handler = std::function<Answer(const Query&)>;

template <class T>
QByteArray encode(const T& record)
{
    return kiv::encodeXdr(record);
}

template <class T>
bool decode(const QByteArray& bytes, T& record)
{
    return kiv::decodeXdr(bytes, record);
}

class Endpoint;

class FakeDaemon : public QObject {
    Q_OBJECT

public:
    // Starts listening on the loopback address the client uses, in the event-loop thread, and
    // points KIV_IPC_PORT at it.
    static FakeDaemon* start();
    // Stops and deletes it in the event-loop thread.
    static void stop(FakeDaemon* daemon);

    ~FakeDaemon() override;

    quint16 port() const { return _port; }
    // Replaces the answer of one function ID (any thread).
    void on(uint16_t functionId, Handler handler);
    void answerWith(uint16_t functionId, int code, const QByteArray& payload = QByteArray());

    std::vector<Query> queries();
    std::vector<Query> queries(uint16_t functionId);
    // Waits up to ms for n queries of the function ID.
    bool waitForQueries(uint16_t functionId, size_t n, int ms);
    void clearQueries();
    // Off: queries are answered but not kept (long runs).
    void setRecording(bool on);

    // An event message to every connected client.
    void sendEvent(uint32_t subId, const kiv_event_notification& notification);
    void sendRaw(const QByteArray& message);
    // Answers a query held back earlier.
    void answerLater(const Query& query, const Answer& answer);
    // As if the daemon died: every connection goes.
    void dropClients();
    int connections();

private Q_SLOTS:
    void newTcpClient(QTcpSocket* socket);

private:
    friend class Endpoint;
    FakeDaemon();
    Answer handle(const Query& query);
    void closed(kiv::SocketIpc* channel);

    QObject* _server = nullptr;
    quint16 _port = 0;
    QHash<kiv::SocketIpc*, Endpoint*> _endpoints;
    QMutex _mutex;
    QWaitCondition _changed;
    std::vector<Query> _queries;
    bool _recording = true;
    QHash<uint16_t, Handler> _handlers;
};

} // namespace fake
