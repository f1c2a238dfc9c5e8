#include "rpc/TcpServer.h"

namespace kiv {

TcpServer::TcpServer(QObject* parent) : QTcpServer(parent) {}
TcpServer::~TcpServer() = default;

void TcpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QTcpSocket(this);
    // Unbuffered: the channel reads each frame straight into its own buffer with one system call,
    // where the buffered socket would ask the system for the size first and copy the bytes twice.
    // Qt takes the unbuffered mode from connectToHost only, not from setSocketDescriptor: a
    // connect to no host name (it fails without a lookup or a socket), aborted at once, leaves
    // the socket unbuffered for the accepted descriptor.
    socket->connectToHost(QString(), 0, QIODevice::ReadWrite | QIODevice::Unbuffered);
    socket->abort();
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState,
                                     QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        delete socket;
        return;
    }
    // Events are small frames written one by one: without this each waits for the client's
    // delayed acknowledgement (tens of milliseconds).
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    Q_EMIT newClient(socket);
}

} // namespace kiv
