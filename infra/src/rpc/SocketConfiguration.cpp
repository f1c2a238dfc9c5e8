/*
 * Implements the socket configuration for plain TCP. Client sockets are made in the event-loop
 * thread and wired by slot name to their owner, connections open buffered or unbuffered, and
 * servers are TcpServer objects. The TLS hook does nothing and validity is always true.
 * SocketLibHolder starts the socket library on construction and stops it on destruction unless
 * released.
 */
#include "rpc/SocketConfiguration.h"

#include "platform/NetworkUtils.h"
#include "platform/SocketLib.h"
#include "runtime/Runner.h"
#include "runtime/SafeConnect.h"
#include "rpc/TcpServer.h"

#include <QTcpSocket>

namespace kiv {

const SocketConfiguration SocketConfiguration::instance;

BaseSocketConfiguration::~BaseSocketConfiguration() = default;

void BaseSocketConfiguration::wireSocket(QTcpSocket* socket, const QObject* receiver)
{
    // These are string-based connections: the receiver must declare readyReadSlot,
    // errorSlot(QAbstractSocket::SocketError) and bytesWrittenSlot(qint64), and the match is
    // checked only at run time.
    safeConnect(socket, SIGNAL(readyRead()), receiver, SLOT(readyReadSlot()));
    safeConnect(socket, SIGNAL(error(QAbstractSocket::SocketError)), receiver,
                SLOT(errorSlot(QAbstractSocket::SocketError)));
    safeConnect(socket, SIGNAL(bytesWritten(qint64)), receiver, SLOT(bytesWrittenSlot(qint64)));
}

SocketConfiguration::~SocketConfiguration() = default;

bool SocketConfiguration::isValid() const { return true; }

void SocketConfiguration::setSslConfiguration(QNetworkRequest&) const {}

QTcpSocket* SocketConfiguration::createClientSocket(const QObject* parent, const Logger&) const
{
    // The socket is created with no parent; a null result is passed on without wiring.
    QTcpSocket* socket = callInEventLoopThread([] { return new QTcpSocket(); });
    if (!socket)
        return nullptr;
    wireSocket(socket, parent);
    // Only client sockets get connected(); server-side sockets are wired in wireServerEndPoint
    // without it.
    safeConnect(socket, SIGNAL(connected()), parent, SLOT(connectedSlot()));
    return socket;
}

void SocketConfiguration::connect(QTcpSocket& socket, const QString& host, int port) const
{
    connect(socket, host, port, false);
}

void SocketConfiguration::connectUnbuffered(QTcpSocket& socket, const QHostAddress& address, int port) const
{
    connect(socket, address.toString(), port, true);
}

void SocketConfiguration::connect(QTcpSocket& socket, const QString& host, int port, bool unbuffered) const
{
    // Unbuffered opens the socket so that Qt keeps no read buffer of its own.
    const QIODevice::OpenMode mode = unbuffered ? QIODevice::ReadWrite | QIODevice::Unbuffered : QIODevice::ReadWrite;
    socket.connectToHost(host, quint16(port), mode, QAbstractSocket::AnyIPProtocol);
    // Qt makes its sockets close-on-exec already; while it still resolves or connects there may
    // be no descriptor to mark yet.
    if (socket.socketDescriptor() >= 0)
        SocketLib::disableInherit(socket);
}

void SocketConfiguration::connect(QTcpSocket& socket, const QHostAddress& address, int port) const
{
    connect(socket, address.toString(), port);
}

// The logger is unused; the caller receives a new server.
QTcpServer* SocketConfiguration::createServer(const Logger&) const { return new TcpServer(); }

void SocketConfiguration::wireServerEndPoint(QObject* endpoint, QTcpSocket* socket) const
{
    wireSocket(socket, endpoint);
}

SocketLibHolder::SocketLibHolder() : _held(true) { SocketLib::init(); }

SocketLibHolder::~SocketLibHolder()
{
    if (_held)
        SocketLib::terminate();
}

} // namespace kiv
