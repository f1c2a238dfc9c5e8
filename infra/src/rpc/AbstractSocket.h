#pragma once

#include "runtime/KivInfraExport.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QIODevice>
#include <QLocalSocket>
#include <QObject>
#include <QTcpSocket>

namespace kiv {

// The one interface through which a channel talks to its socket, whatever its kind. It notices
// when Qt destroys the socket underneath it; from then on close, abort and waitForReadyRead do
// nothing. Destroying the wrapper aborts the socket and leaves its deletion to its event loop.
class KIV_INFRA_EXPORT AbstractSocket : public QObject {
    Q_OBJECT

public:
    explicit AbstractSocket(QIODevice* device);
    ~AbstractSocket() override;

    virtual QString toString() const = 0;
    virtual void close() = 0;
    virtual void abort() = 0;
    virtual qint64 bytesAvailable() const = 0;
    virtual QAbstractSocket::SocketError error() const = 0;
    virtual QAbstractSocket::SocketState state() const = 0;
    virtual void doSocketDestroyed() = 0;
    virtual void waitForReadyRead(int msecs) = 0;
    // Hands buffered bytes to the system now rather than on the next turn of the event loop.
    virtual void flush() = 0;
    // The system descriptor, when bytes written to it reach the peer as they are (not through
    // TLS); -1 otherwise.
    virtual qintptr plainDescriptor() const = 0;

    qint64 read(char* data, qint64 max) { return _device ? _device->read(data, max) : -1; }
    qint64 write(const char* data, qint64 size) { return _device ? _device->write(data, size) : -1; }
    QString errorString() const { return _device ? _device->errorString() : QString(); }
    bool exists() const { return _device != nullptr; }
    // Bytes the socket still buffers for writing.
    qint64 bytesToWrite() const { return _device ? _device->bytesToWrite() : 0; }
    // Opened without a read buffer: each read goes to the system, and nothing is read ahead.
    virtual bool unbuffered() const { return false; }

Q_SIGNALS:
    // The socket's state changed, or it handed buffered bytes to the system; emitted at once,
    // in the thread where it happened.
    void stateChanged();
    void bytesWritten(qint64 bytes);

private Q_SLOTS:
    void socketDestroyed();

private:
    QIODevice* _device;
};

// The wrapper over a QLocalSocket or a QTcpSocket. After the socket is gone, bytesAvailable is
// 0, error is UnknownSocketError and state is UnconnectedState.
template <class T>
class Socket : public AbstractSocket {
public:
    explicit Socket(T* socket) : AbstractSocket(socket), _socket(socket) {}
    ~Socket() override
    {
        if (_socket)
            _socket->abort();
    }

    void close() override
    {
        if (_socket)
            _socket->QIODevice::close();
    }
    void abort() override
    {
        if (_socket)
            _socket->abort();
    }
    qint64 bytesAvailable() const override { return _socket ? _socket->bytesAvailable() : 0; }
    // A local socket's error and state numbers are those of QAbstractSocket.
    QAbstractSocket::SocketError error() const override
    {
        return _socket ? QAbstractSocket::SocketError(int(_socket->error())) : QAbstractSocket::UnknownSocketError;
    }
    QAbstractSocket::SocketState state() const override
    {
        return _socket ? QAbstractSocket::SocketState(int(_socket->state())) : QAbstractSocket::UnconnectedState;
    }
    void doSocketDestroyed() override { _socket = nullptr; }
    void waitForReadyRead(int msecs) override
    {
        if (_socket)
            _socket->waitForReadyRead(msecs);
    }
    void flush() override
    {
        if (_socket)
            _socket->flush();
    }
    qintptr plainDescriptor() const override { return _socket ? _socket->socketDescriptor() : -1; }

protected:
    T* _socket;
};

class KIV_INFRA_EXPORT LocalSocket : public Socket<QLocalSocket> {
public:
    explicit LocalSocket(QLocalSocket* socket);
    ~LocalSocket() override;
    QString toString() const override;
    void connectToServer(const QString& name)
    {
        if (_socket)
            _socket->connectToServer(name, QIODevice::ReadWrite);
    }
};

class KIV_INFRA_EXPORT TcpSocket : public Socket<QTcpSocket> {
public:
    // Switches keep-alive on unless the peer is a loopback address (checked once, here).
    explicit TcpSocket(QTcpSocket* socket);
    ~TcpSocket() override;
    QString toString() const override;
    QHostAddress peerAddress() const;
    QTcpSocket* tcpSocket() const { return _socket; }
    qintptr plainDescriptor() const override;
    // A local socket keeps a read buffer of its own whatever its mode says.
    bool unbuffered() const override { return _socket && _socket->openMode().testFlag(QIODevice::Unbuffered); }
};

} // namespace kiv
