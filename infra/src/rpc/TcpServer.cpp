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
    Q_EMIT newClient(socket);
}

} // namespace kiv
