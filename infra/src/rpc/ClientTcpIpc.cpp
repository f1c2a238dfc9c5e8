#include "rpc/ClientTcpIpc.h"

#include <QTcpSocket>

namespace kiv {

namespace {

class TcpConnector : public ClientIpc<TcpIpc>::ClientConnector {
public:
    TcpConnector(const BaseSocketConfiguration& configuration, QTcpSocket* socket, QHostAddress address, int port)
        : _configuration(configuration), _socket(socket), _address(std::move(address)), _port(port)
    {
    }
    void connect() override
    {
        if (_socket)
            _configuration.connect(*_socket, _address, _port);
    }

private:
    const BaseSocketConfiguration& _configuration;
    QTcpSocket* _socket;
    QHostAddress _address;
    int _port;
};

} // namespace

ClientTcpIpc::ClientTcpIpc(const BaseSocketConfiguration& configuration)
    : ClientIpc<TcpIpc>("client.ipc"), _configuration(&configuration)
{
    if (QTcpSocket* socket = configuration.createClientSocket(this, _logger))
        setSocket(new TcpSocket(socket));
}

ClientTcpIpc::~ClientTcpIpc() = default;

void ClientTcpIpc::connect(const QHostAddress& address, int port)
{
    if (_logger.isEnabled(Logger::debug))
        _logger.log(QStringLiteral("Trying to connect to %1:%2").arg(address.toString()).arg(port), Logger::debug);
    auto* tcp = dynamic_cast<TcpSocket*>(getSocket());
    TcpConnector connector(*_configuration, tcp ? tcp->tcpSocket() : nullptr, address, port);
    ClientIpc<TcpIpc>::connect(connector);
}

void ClientTcpIpc::errorHandler(QAbstractSocket::SocketError error)
{
    if (_logger.isEnabled(Logger::debug))
        _logger.log(QStringLiteral("Got an error from IPC"), Logger::debug);
    if (error == QAbstractSocket::ConnectionRefusedError)
        ipcError(KIV_ERR_KIV_UNAVAILABLE, getSocket() ? getSocket()->errorString() : QString());
    else
        TcpIpc::errorHandler(error);
    setReady();
}

void ClientTcpIpc::connectedSlot() { ClientIpc<TcpIpc>::connectedSlot(); }

} // namespace kiv
