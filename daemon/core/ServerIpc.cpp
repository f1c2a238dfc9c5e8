/*
 * Accepts IPC connections over TCP or a local socket and keeps each server's accepted channels. A
 * concrete server wraps each new socket in an endpoint channel owned by the server and hands it to
 * registerChannel, which applies the configured limits and asks the listener whether to keep it.
 * An accepted channel stays listed until its peer closes; the endpoint's remoteHostClosed then
 * calls unregisterChannel. A refused channel is closed and deleted later. Destructors stop
 * listening first, and then closeAll reports each remaining channel closed and deletes it.
 */
#include "core/ServerIpc.h"

#include "rpc/AbstractSocket.h"
#include "rpc/TcpIpc.h"
#include "runtime/MainEventLoop.h"
#include "runtime/SafeConnect.h"
#include "platform/Directories.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <stdexcept>

namespace kiv {

ServerIpc::ServerIpc()
    : _logger(LoggerRepository::getLogger("server.ipc"))
    , _limits(IpcLimits::configured())
{
}

ServerIpc::~ServerIpc()
{
    closeAll();
    KIV_LOG(_logger, Logger::success, QStringLiteral("IPC server stopped"));
}

void ServerIpc::closeAll()
{
    while (!_channels.isEmpty()) {
        // Each channel leaves the list before it is reported and deleted, so the loop ends even if
        // the listener reads getChannels. The listener drops its endpoint before the channel that
        // endpoint uses is deleted.
        BaseIpc* channel = _channels.takeFirst();
        if (_listener)
            _listener->connectionClosed(channel);
        delete channel;
    }
}

void ServerIpc::registerChannel(SocketIpc* channel)
{
    KIV_LOG(_logger, Logger::info, QStringLiteral("New IPC connection from ") + channel->toString());
    channel->setLimits(_limits);
    // A maxConnections of 0 means no bound. With a bound of 2 and two channels already listed, a
    // third is logged and closed, and the listener is never asked, so no endpoint exists for it.
    if (_limits.maxConnections > 0 && _channels.size() >= _limits.maxConnections) {
        // Accepted and closed at once: the peer learns at once, instead of waiting in the backlog.
        log_error(QStringLiteral("IPC: Connection limit of %1 reached, closing %2")
                      .arg(_limits.maxConnections)
                      .arg(channel->peerText()));
    } else if (_listener && _listener->newConnection(channel) == 0) {
        _channels.append(channel);
        return;
    } else {
        // Reached when the listener returns nonzero or when no listener is set.
        KIV_LOG(_logger, Logger::info, QStringLiteral("IPC connection rejected from ") + channel->toString());
    }
    // A refused channel was never listed, so connectionClosed is not called for it. It is detached
    // from the server so that the server's child deletion cannot reach it, and it is deleted from
    // the event loop.
    channel->close();
    channel->setParent(nullptr);
    channel->deleteLater();
}

void ServerIpc::unregisterChannel(BaseIpc* channel)
{
    // The listener is told first, so it drops its endpoint while the channel still exists.
    if (_listener)
        _listener->connectionClosed(channel);
    const int removed = _channels.removeAll(channel);
    if (removed != 1)
        log_error(QStringLiteral("IPC server wasn't able to unregister an endpoint. Found ") + QString::number(removed)
                  + QStringLiteral(" candidates."));
    // The endpoints call this from their own remoteHostClosed, so the channel is taken out of the
    // server's children and deleted from the event loop rather than here.
    channel->setParent(nullptr);
    channel->deleteLater();
}

// ---------------------------------------------------------------------------------------------

ServerTcpIpc::ServerTcpIpc(const BaseSocketConfiguration& configuration)
    : _server(configuration.createServer(_logger))
    , _configuration(configuration)
{
    _server->setParent(this);
}

ServerTcpIpc::~ServerTcpIpc()
{
    // No new connection while the open ones are reported closed.
    _server->close();
    delete _server;
    _server = nullptr;
    closeAll();
}

bool ServerTcpIpc::listen(const QHostAddress& address, quint16 port)
{
    if (port == 0)
        port = quint16(TcpIpc::getDefaultPort());
    // A second listen is refused here, so the newClient connection below is made only once.
    if (_server->isListening()) {
        log_error(QStringLiteral("Cannot start the TCP server: Already listening"));
        return false;
    }
    if (!_server->listen(address, port)) {
        log_error(QStringLiteral("Cannot start the TCP server: ") + _server->errorString() + QStringLiteral(" (")
                  + TcpIpc::describe(address, port) + QLatin1Char(')'));
        MainEventLoop::moveObject(this);
        return false;
    }
    MainEventLoop::moveObject(this);
    safeConnect(_server, SIGNAL(newClient(QTcpSocket*)), this, SLOT(newClientSlot(QTcpSocket*)));
    // The logged port comes from serverPort(), so it shows the port actually bound when 0 was
    // replaced by the default.
    KIV_LOG(_logger, Logger::success,
            QStringLiteral("Server listening on ") + address.toString() + ':' + QString::number(_server->serverPort()));
    return true;
}

quint16 ServerTcpIpc::serverPort() const
{
    return _server->serverPort();
}

QHostAddress ServerTcpIpc::serverAddress() const
{
    return _server->serverAddress();
}

void ServerTcpIpc::newClientSlot(QTcpSocket* socket)
{
    // The endpoint is created with the server as its owner. The configuration connects the socket
    // to it before the server decides whether to keep it.
    auto* channel = new EndPointTcpIpc(this, socket);
    _configuration.wireServerEndPoint(channel, socket);
    registerChannel(channel);
}

// ---------------------------------------------------------------------------------------------

ServerLocalIpc::ServerLocalIpc()
    : _server(new QLocalServer(this))
{
    // A leftover socket with the same name would make listen fail, so it is first removed through
    // QLocalServer and, if that fails, as a plain file.
    const QString name = LocalIpc::getServerName();
    ensurePrivateDirectory(runtimeDirectory());
    if (!QLocalServer::removeServer(name) && QFile::exists(name) && !QFile::remove(name))
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Failed to remove local socket: "));
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Trying to listen on named pipe/local socket ") + name);
    // Owner and group only: the socket is the management plane's door.
    _server->setSocketOptions(QLocalServer::UserAccessOption | QLocalServer::GroupAccessOption);
    if (!_server->listen(name)) {
        log_error(QStringLiteral("Failed to listen on a local socket: ") + _server->errorString());
        // Because the constructor throws here, no half-built server exists, and whoever builds one
        // must catch the error.
        throw std::runtime_error("QLocalServer::listen failed");
    }
    MainEventLoop::moveObject(this);
    safeConnect(_server, SIGNAL(newConnection()), this, SLOT(newClient()));
    KIV_LOG(_logger, Logger::success, QStringLiteral("Server listening on ") + name);
}

ServerLocalIpc::~ServerLocalIpc()
{
    _server->close();
    delete _server;
    _server = nullptr;
    closeAll();
}

QString ServerLocalIpc::serverName() const
{
    return _server->fullServerName();
}

void ServerLocalIpc::newClient()
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("New local server client connection"));
    // Returns null when no connection is pending, and then nothing is built.
    QLocalSocket* socket = _server->nextPendingConnection();
    if (!socket)
        return;
    auto* channel = new EndpointLocalIpc(this, socket);
    // The socket's read, error and written signals are connected to the channel's slots before
    // registration, so an accepted channel needs no further wiring.
    safeConnect(socket, SIGNAL(readyRead()), channel, SLOT(readyReadSlot()));
    safeConnect(socket, SIGNAL(error(QLocalSocket::LocalSocketError)), channel,
                SLOT(errorSlot(QLocalSocket::LocalSocketError)));
    safeConnect(socket, SIGNAL(bytesWritten(qint64)), channel, SLOT(bytesWrittenSlot(qint64)));
    registerChannel(channel);
}

// ---------------------------------------------------------------------------------------------

EndPointTcpIpc::EndPointTcpIpc(ServerIpc* owner, QTcpSocket* socket)
    : TcpIpc("server.ipc", owner)
    , _owner(owner)
{
    setSocket(new TcpSocket(socket));
}

EndPointTcpIpc::~EndPointTcpIpc() = default;

void EndPointTcpIpc::remoteHostClosed()
{
    KIV_LOG(_logger, Logger::info, QStringLiteral("Client closed the connection ") + toString());
    // The list check skips channels that were refused or already unregistered. For those,
    // unregisterChannel would log a failed removal and schedule a second deletion.
    if (_owner && _owner->getChannels().contains(this))
        _owner->unregisterChannel(this);
}

EndpointLocalIpc::EndpointLocalIpc(ServerIpc* owner, QLocalSocket* socket)
    : LocalIpc("server.ipc", owner)
    , _owner(owner)
{
    setSocket(new LocalSocket(socket));
    KIV_LOG(_logger, Logger::debug, QStringLiteral("New Local IPC endpoint created"));
}

EndpointLocalIpc::~EndpointLocalIpc() = default;

void EndpointLocalIpc::remoteHostClosed()
{
    KIV_LOG(_logger, Logger::info, QStringLiteral("Client closed the connection ") + toString());
    // Same guard as the TCP endpoint: only a listed channel is unregistered.
    if (_owner && _owner->getChannels().contains(this))
        _owner->unregisterChannel(this);
}

} // namespace kiv
