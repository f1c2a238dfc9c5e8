/*
 * Platform helpers for the transport. localAddress picks the IPv6 loopback only when some
 * interface lists it, and otherwise uses the IPv4 loopback. disableInherit sets FD_CLOEXEC on a
 * connected socket's descriptor, so child processes started through exec do not receive it.
 */
#include "IpcPlatform.h"

#include "Logger.h"
#include "SystemError.h"

#include <QNetworkInterface>

#include <cerrno>
#include <fcntl.h>

namespace kiv {
namespace ipcplatform {

QHostAddress localAddress()
{
    const QHostAddress v6(QHostAddress::LocalHostIPv6);
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces())
        for (const QNetworkAddressEntry& e : i.addressEntries())
            if (e.ip() == v6)
                return v6;
    return QHostAddress(QHostAddress::LocalHost);
}

int disableInherit(const QAbstractSocket& socket)
{
    if (socket.state() == QAbstractSocket::UnconnectedState) {
        log_error(QStringLiteral("Socket is unconnected, cannot set handle information (disable inheritance)."));
        return -1;
    }
    const int fd = int(socket.socketDescriptor());
    // A negative descriptor skips fcntl, and the error path then reports EBADF instead of whatever
    // errno held.
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFD);
    // The existing descriptor flags are kept; only FD_CLOEXEC is added to them.
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        log_error(QStringLiteral("Cannot disable the socket inherit: ") + kivStrerror(fd < 0 ? EBADF : errno));
        return -1;
    }
    return 0;
}

} // namespace ipcplatform
} // namespace kiv
