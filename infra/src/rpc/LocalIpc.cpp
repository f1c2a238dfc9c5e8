/*
 * Places the management socket inside the runtime directory and forwards local socket errors to
 * the shared socket error handler.
 */
#include "rpc/LocalIpc.h"

#include "config/DynConf.h"
#include "platform/Directories.h"

#include <QDir>

namespace kiv {

LocalIpc::LocalIpc(const char* loggerName, QObject* parent) : SocketIpc(loggerName, parent) {}
LocalIpc::~LocalIpc() = default;

QString LocalIpc::getServerName()
{
    const QString fallback = QString::fromLatin1(DefaultServerName);
    if (!DynConf::initialized())
        return getServerName(fallback);
    // Without a configuration store the name is kiv_server; with one, kiv_server is passed to the
    // store as the key's fallback.
    return getServerName(DynConf::instance().getString(QStringLiteral("Management"), QStringLiteral("server_name"), fallback));
}

QString LocalIpc::getServerName(const QString& serverName)
{
    return QDir(runtimeDirectory()).filePath(serverName);
}

void LocalIpc::errorSlot(QLocalSocket::LocalSocketError error)
{
    errorHandler(QAbstractSocket::SocketError(int(error)));
}

} // namespace kiv
