#include "rpc/TcpServer.h"

namespace kiv {

TcpServer::TcpServer(QObject* parent) : QTcpServer(parent) {}
TcpServer::~TcpServer() = default;

void TcpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState, QIODevice::ReadWrite)) {
        delete socket;
        return;
    }
    // Events are small frames written one by one: without this each waits for the client's
    // delayed acknowledgement (tens of milliseconds).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    Q_EMIT newClient(socket);
}

} // namespace kiv
