/*
 * Client end of the TCP channel. The socket comes from the configuration and is wrapped in a
 * TcpSocket. connect passes a TcpConnector to ClientIpc::connect, which runs it in the event-loop
 * thread; it uses an unbuffered connect only when callers read and the configuration is the plain
 * one. Every socket error sets the ready flag, so waitReady returns at once and then reports the
 * unconnected socket.
 */
#include "rpc/ClientTcpIpc.h"

#include <QTcpSocket>

namespace kiv {

namespace {

class TcpConnector : public ClientIpc<TcpIpc>::ClientConnector {
public:
    TcpConnector(const BaseSocketConfiguration& configuration, QTcpSocket* socket, QHostAddress address, int port,
                 bool unbuffered)
        : _configuration(configuration), _socket(socket), _address(std::move(address)), _port(port),
          _unbuffered(unbuffered)
    {
    }
    void connect() override
    {
        if (!_socket)
            return;
        // Any other configuration, or a channel whose callers do not read, uses the
        // configuration's own connect.
        const auto* plain = dynamic_cast<const SocketConfiguration*>(&_configuration);
        if (_unbuffered && plain)
            plain->connectUnbuffered(*_socket, _address, _port);
        else
            _configuration.connect(*_socket, _address, _port);
    }

private:
    const BaseSocketConfiguration& _configuration;
    QTcpSocket* _socket;
    QHostAddress _address;
    int _port;
    bool _unbuffered;
};

} // namespace

ClientTcpIpc::ClientTcpIpc(const BaseSocketConfiguration& configuration)
    : ClientIpc<TcpIpc>("client.ipc"), _configuration(&configuration)
{
    // If no socket is created, none is set and a later connect stops at ClientIpc's null-socket
    // check.
    if (QTcpSocket* socket = configuration.createClientSocket(this, _logger))
        setSocket(new TcpSocket(socket));
}

ClientTcpIpc::~ClientTcpIpc() = default;

void ClientTcpIpc::setCallersRead(bool on)
{
    // Only a plain socket lets a caller read the bytes as they come.
    SocketIpc::setCallersRead(on && dynamic_cast<const SocketConfiguration*>(_configuration) != nullptr);
}

void ClientTcpIpc::connect(const QHostAddress& address, int port)
{
    if (_logger.isEnabled(Logger::debug))
        _logger.log(QStringLiteral("Trying to connect to %1:%2").arg(address.toString()).arg(port), Logger::debug);
    auto* tcp = dynamic_cast<TcpSocket*>(getSocket());
    // The callers-read setting becomes the connector's unbuffered choice, so setCallersRead must
    // come before this call.
    TcpConnector connector(*_configuration, tcp ? tcp->tcpSocket() : nullptr, address, port, callersRead());
    ClientIpc<TcpIpc>::connect(connector);
}

void ClientTcpIpc::errorHandler(QAbstractSocket::SocketError error)
{
    if (_logger.isEnabled(Logger::debug))
        _logger.log(QStringLiteral("Got an error from IPC"), Logger::debug);
    // A refused connection is reported as KIV_ERR_KIV_UNAVAILABLE rather than going through
    // TcpIpc's general handling.
    if (error == QAbstractSocket::ConnectionRefusedError)
        ipcError(KIV_ERR_KIV_UNAVAILABLE, getSocket() ? getSocket()->errorString() : QString());
    else
        TcpIpc::errorHandler(error);
    // This runs after every error, so a thread in waitReady wakes and, with the socket
    // unconnected, gets false.
    setReady();
}

void ClientTcpIpc::connectedSlot() { ClientIpc<TcpIpc>::connectedSlot(); }

} // namespace kiv
