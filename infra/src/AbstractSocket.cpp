/*
 * Wraps a Qt I/O device for a socket channel. The base class watches the device's destroyed
 * signal, clears its pointer and tells the subclass through doSocketDestroyed. When the wrapper
 * itself is destroyed, it schedules the device for deletion. LocalSocket and TcpSocket describe
 * their endpoints as text, and TcpSocket turns on keep-alive unless the peer is a loopback
 * address.
 */
#include "AbstractSocket.h"

#include "SafeConnect.h"

namespace kiv {

AbstractSocket::AbstractSocket(QIODevice* device) : _device(device)
{
    if (_device)
        safeConnect(_device, SIGNAL(destroyed()), this, SLOT(socketDestroyed()));
}

AbstractSocket::~AbstractSocket()
{
    // The pointer is already null here if the device went away first, so deleteLater runs only on
    // a live device.
    if (_device)
        _device->deleteLater();
}

void AbstractSocket::socketDestroyed()
{
    _device = nullptr;
    doSocketDestroyed();
}

LocalSocket::LocalSocket(QLocalSocket* socket) : Socket<QLocalSocket>(socket) {}
LocalSocket::~LocalSocket() = default;

QString LocalSocket::toString() const
{
    return QStringLiteral("LocalServer:") + (_socket ? _socket->serverName() : QString());
}

TcpSocket::TcpSocket(QTcpSocket* socket) : Socket<QTcpSocket>(socket)
{
    if (!socket)
        return;
    const QHostAddress peer = socket->peerAddress();
    if (peer != QHostAddress(QHostAddress::LocalHost) && peer != QHostAddress(QHostAddress::LocalHostIPv6))
        socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
}

TcpSocket::~TcpSocket() = default;

QString TcpSocket::toString() const
{
    if (!_socket)
        return QString();
    // Gives the local address and port, then the peer address and port, with an arrow between
    // them.
    return QStringLiteral("%1:%2->%3:%4")
        .arg(_socket->localAddress().toString())
        .arg(_socket->localPort())
        .arg(_socket->peerAddress().toString())
        .arg(_socket->peerPort());
}

QHostAddress TcpSocket::peerAddress() const { return _socket ? _socket->peerAddress() : QHostAddress(); }

} // namespace kiv
