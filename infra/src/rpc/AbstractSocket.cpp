/*
 * Implements the socket wrappers. The base watches the wrapped device's destroyed signal and
 * clears its pointer, then lets Socket<T> clear its typed pointer through doSocketDestroyed, so
 * every later call on a gone socket sees null. The local and TCP wrappers forward the socket's
 * stateChanged and bytesWritten straight to the wrapper's own signals. The TCP wrapper also
 * switches keep-alive on for non-loopback peers and reports a descriptor only when no TLS layer
 * sits on the socket.
 */
#include "rpc/AbstractSocket.h"

#include "runtime/SafeConnect.h"

#include <QSslSocket>

namespace kiv {

AbstractSocket::AbstractSocket(QIODevice* device) : _device(device)
{
    if (_device)
        safeConnect(_device, SIGNAL(destroyed()), this, SLOT(socketDestroyed()));
}

// Runs after ~Socket has aborted the socket; deleteLater leaves the deletion to the event loop of
// the device's own thread.
AbstractSocket::~AbstractSocket()
{
    if (_device)
        _device->deleteLater();
}

// The base pointer is cleared first, then the subclass clears its typed copy, so neither layer can
// reach the deleted device.
void AbstractSocket::socketDestroyed()
{
    _device = nullptr;
    doSocketDestroyed();
}

LocalSocket::LocalSocket(QLocalSocket* socket) : Socket<QLocalSocket>(socket)
{
    // Direct: the wrapper may have been made in another thread than the socket's.
    if (socket) {
        QObject::connect(socket, &QLocalSocket::stateChanged, this, &AbstractSocket::stateChanged, Qt::DirectConnection);
        // A connecting local socket reports its connected state before it has its descriptor.
        QObject::connect(socket, &QLocalSocket::connected, this, &AbstractSocket::stateChanged, Qt::DirectConnection);
        QObject::connect(socket, &QLocalSocket::bytesWritten, this, &AbstractSocket::bytesWritten, Qt::DirectConnection);
    }
}
LocalSocket::~LocalSocket() = default;

QString LocalSocket::toString() const
{
    return QStringLiteral("LocalServer:") + (_socket ? _socket->serverName() : QString());
}

TcpSocket::TcpSocket(QTcpSocket* socket) : Socket<QTcpSocket>(socket)
{
    if (!socket)
        return;
    // Direct, as for the local socket.
    QObject::connect(socket, &QAbstractSocket::stateChanged, this, &AbstractSocket::stateChanged, Qt::DirectConnection);
    QObject::connect(socket, &QIODevice::bytesWritten, this, &AbstractSocket::bytesWritten, Qt::DirectConnection);
    // The peer is read once, here: a socket not yet connected has a null address, which matches
    // neither loopback, so it gets keep-alive.
    const QHostAddress peer = socket->peerAddress();
    if (peer != QHostAddress(QHostAddress::LocalHost) && peer != QHostAddress(QHostAddress::LocalHostIPv6))
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
}

TcpSocket::~TcpSocket() = default;

QString TcpSocket::toString() const
{
    if (!_socket)
        return QString();
    return QStringLiteral("%1:%2->%3:%4")
        .arg(_socket->localAddress().toString())
        .arg(_socket->localPort())
        .arg(_socket->peerAddress().toString())
        .arg(_socket->peerPort());
}

qintptr TcpSocket::plainDescriptor() const
{
    // A QSslSocket encrypts what is written, so its raw descriptor is not reported.
    if (!_socket || qobject_cast<QSslSocket*>(_socket))
        return -1;
    return _socket->socketDescriptor();
}

QHostAddress TcpSocket::peerAddress() const { return _socket ? _socket->peerAddress() : QHostAddress(); }

} // namespace kiv
