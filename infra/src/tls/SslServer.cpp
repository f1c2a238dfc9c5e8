/*
 * Turns each accepted connection into a CustomSslSocket carrying the configuration's TLS settings
 * and verifier, starts the server handshake and hands the socket on through newClient.
 */
#include "tls/SslServer.h"

#include "tls/CustomSslSocket.h"
#include "tls/SslSocketConfiguration.h"

namespace kiv {

SslServer::SslServer(const BaseSslSocketConfiguration& configuration, const Logger& logger, QObject* parent)
    : TcpServer(parent), _configuration(configuration), _logger(logger)
{
}

SslServer::~SslServer() = default;

void SslServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new CustomSslSocket(this, _logger);
    // A descriptor the socket cannot adopt is dropped: the socket is deleted and nothing is
    // emitted.
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(_configuration.getSslConfiguration());
    // Accepted peers are checked like the peers of client sockets.
    socket->setSecurityHelper(_configuration.getSecurityHelper());
    // The handshake starts before newClient, so receivers get a socket that is already encrypting.
    socket->startServerEncryption();
    Q_EMIT newClient(socket);
}

} // namespace kiv
