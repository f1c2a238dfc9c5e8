/*
 * Local-socket channel: server names are resolved inside the runtime directory, and local socket
 * errors are passed on as abstract socket errors by their numeric value.
 */
#include "LocalIpc.h"

#include "platform/Directories.h"

#include <QDir>

namespace kiv {

LocalIpc::LocalIpc(const char* loggerName, QObject* parent) : SocketIpc(loggerName, parent) {}
LocalIpc::~LocalIpc() = default;

QString LocalIpc::getServerName(const QString& serverName)
{
    return QDir(runtimeDirectory()).filePath(serverName);
}

void LocalIpc::errorSlot(QLocalSocket::LocalSocketError error)
{
    errorHandler(QAbstractSocket::SocketError(int(error)));
}

} // namespace kiv
