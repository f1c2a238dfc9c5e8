/*
 * Client end of the local channel. The constructor creates a QLocalSocket in the event-loop
 * thread, wires its signals to this object's slots, and wraps it in a LocalSocket. connect builds
 * a LocalConnector for the server name and passes it to ClientIpc::connect, which runs it in the
 * event-loop thread.
 */
#include "rpc/ClientLocalIpc.h"

#include "runtime/SafeConnect.h"

#include <QLocalSocket>

namespace kiv {

namespace {

class LocalConnector : public ClientIpc<LocalIpc>::ClientConnector {
public:
    LocalConnector(AbstractSocket* socket, QString name) : _socket(socket), _name(std::move(name)) {}
    void connect() override
    {
        // If the held socket is not a LocalSocket, or there is none, no connection is attempted.
        if (auto* local = dynamic_cast<LocalSocket*>(_socket))
            local->connectToServer(_name);
    }

private:
    AbstractSocket* _socket;
    QString _name;
};

} // namespace

ClientLocalIpc::ClientLocalIpc(const QString& serverName) : ClientIpc<LocalIpc>("client.ipc"), _serverName(serverName)
{
    // The socket is created in the event-loop thread so that, as a QObject, it belongs to that
    // thread. If none is made, no socket is set and a later connect only logs the null socket.
    QLocalSocket* socket = callInEventLoopThread([] { return new QLocalSocket(); });
    if (!socket)
        return;
    safeConnect(socket, SIGNAL(readyRead()), this, SLOT(readyReadSlot()));
    safeConnect(socket, SIGNAL(error(QLocalSocket::LocalSocketError)), this, SLOT(errorSlot(QLocalSocket::LocalSocketError)));
    safeConnect(socket, SIGNAL(bytesWritten(qint64)), this, SLOT(bytesWrittenSlot(qint64)));
    safeConnect(socket, SIGNAL(connected()), this, SLOT(connectedSlot()));
    // The end of the read channel is handled as the peer closing the connection.
    safeConnect(socket, SIGNAL(readChannelFinished()), this, SLOT(readChannelFinishedSlot()));
    setSocket(new LocalSocket(socket));
}

ClientLocalIpc::~ClientLocalIpc() = default;

void ClientLocalIpc::connect()
{
    if (_logger.isEnabled(Logger::debug))
        _logger.log(QStringLiteral("Trying to connect to ") + _serverName, Logger::debug);
    LocalConnector connector(getSocket(), _serverName);
    ClientIpc<LocalIpc>::connect(connector);
}

void ClientLocalIpc::connectedSlot() { ClientIpc<LocalIpc>::connectedSlot(); }

// As the peer's close: inside a write that met it, it is handled on a later turn.
void ClientLocalIpc::readChannelFinishedSlot() { errorHandler(QAbstractSocket::RemoteHostClosedError); }

} // namespace kiv
