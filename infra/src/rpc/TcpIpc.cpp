/*
 * The TCP flavour of the socket channel: it reports the peer of the underlying TcpSocket and
 * supplies the port and address that both ends use, with the port overridable through the
 * environment.
 */
#include "rpc/TcpIpc.h"

#include "rpc/AbstractSocket.h"
#include "log/Logger.h"
#include "platform/NetworkUtils.h"
#include "platform/SocketLib.h"

#include <QByteArray>

namespace kiv {

TcpIpc::TcpIpc(const char* loggerName, QObject* parent) : SocketIpc(loggerName, parent) {}
TcpIpc::~TcpIpc() = default;

QHostAddress TcpIpc::getPeerAddress() const
{
    auto* tcp = dynamic_cast<TcpSocket*>(getSocket());
    // Null when the channel holds no socket or holds a socket of another kind.
    return tcp ? tcp->peerAddress() : QHostAddress();
}

int TcpIpc::getDefaultPort()
{
    if (!qEnvironmentVariableIsSet("KIV_IPC_PORT"))
        return DefaultPort;
    const QByteArray value = qgetenv("KIV_IPC_PORT");
    bool ok = false;
    // The value is trimmed and read in base 10, so " 8080 " gives 8080, while "0x1F90" or "abc"
    // fail and fall back to 2754.
    const long long port = value.trimmed().toLongLong(&ok, 10);
    // A port outside 1-65535 would silently turn into another port once cut to 16 bits.
    if (!ok || port < 1 || port > 65535) {
        log_error(QStringLiteral("Invalid value in KIV_IPC_PORT (%1) switching to default: %2")
                      .arg(QString::fromLocal8Bit(value))
                      .arg(DefaultPort));
        return DefaultPort;
    }
    return int(port);
}

QHostAddress TcpIpc::getDefaultAddress(const QString&) { return getLocalAddress(); }

QString TcpIpc::describe(const QHostAddress& address, int port)
{
    return QStringLiteral("address %1, port %2").arg(address.toString()).arg(port);
}

} // namespace kiv
