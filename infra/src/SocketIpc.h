#pragma once

#include "BaseIpc.h"
#include "IpcFrameReceiver.h"
#include "KivInfraExport.h"
#include "MainEventLoop.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QMutex>
#include <QSet>

namespace kiv {

class AbstractSocket;
class SocketIpc;

// One framed message sent from a thread other than the event-loop thread, written there later.
class KIV_INFRA_EXPORT SocketIpcSender : public MainEventLoop::Runnable {
public:
    SocketIpcSender(SocketIpc* channel, QByteArray frame);
    ~SocketIpcSender() override;
    void run() override;
    // The channel is going away: running later does nothing.
    void cancel() { _channel = nullptr; }

private:
    SocketIpc* _channel;
    QByteArray _frame;
};

// A channel over one socket: every message travels as a 3-byte big-endian length followed by the
// message.
class KIV_INFRA_EXPORT SocketIpc : public BaseIpc {
    Q_OBJECT

public:
    static constexpr size_t MaxMessageSize = IpcFrameReceiver::MaxMessageSize;

    explicit SocketIpc(const char* loggerName, QObject* parent = nullptr);
    ~SocketIpc() override;

    int send(const QByteArray& message) override;
    void close() override;
    QString toString() const override;
    void waitForReadyRead(int msecs) override;
    void readPending() override;

    virtual void errorHandler(QAbstractSocket::SocketError error);
    // The peer closed the connection or the network failed; the concrete channel decides.
    virtual void remoteHostClosed() = 0;

    // Takes ownership of the wrapper.
    void setSocket(AbstractSocket* socket);
    AbstractSocket* getSocket() const { return _socket; }
    static int socketError2kiv(QAbstractSocket::SocketError error);

    // Messages announced larger than this close the connection (at most the framing's maximum).
    void setMaxMessageSize(size_t size) { _receiver.setMaxMessageSize(size); }

public Q_SLOTS:
    void errorSlot(QAbstractSocket::SocketError error);
    void readyReadSlot();
    void bytesWrittenSlot(qint64 bytes);

protected:
    // Detaches the socket wrapper; the caller owns it.
    AbstractSocket* takeSocket();

private:
    friend class SocketIpcSender;
    void writeFrame(const char* data, qint64 size);
    void deliver();
    void refuseStream(size_t length);

    AbstractSocket* _socket = nullptr;
    IpcFrameReceiver _receiver;
    int _deliveryDepth = 0;
    QMutex _mutex;
    QSet<SocketIpcSender*> _pending;
};

} // namespace kiv
