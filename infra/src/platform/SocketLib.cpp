/*
 * POSIX side of SocketLib: init and terminate do nothing, and disableInherit sets FD_CLOEXEC on a
 * connected socket's descriptor. isSupportedPlatform checks the kernel release reported by uname.
 */
#include "platform/SocketLib.h"

#include "log/Logger.h"
#include "runtime/SystemError.h"

#include <QAbstractSocket>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/utsname.h>

namespace kiv {

void SocketLib::init()
{
}

void SocketLib::terminate()
{
}

int SocketLib::disableInherit(const QAbstractSocket& socket)
{
    if (socket.state() == QAbstractSocket::UnconnectedState || socket.socketDescriptor() < 0) {
        log_error(QStringLiteral("Socket is unconnected, cannot set handle information (disable inheritance)."));
        return -1;
    }
    int fd = static_cast<int>(socket.socketDescriptor());
    // Read-modify-write keeps the descriptor's other flags and only adds FD_CLOEXEC.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
        log_error(QStringLiteral("Cannot disable the socket inherit: ") + kivStrerror(errno));
        return -1;
    }
    return 0;
}

} // namespace kiv

bool isSupportedPlatform()
{
    utsname name{};
    if (::uname(&name) != 0) {
        kiv::log_error(QStringLiteral("uname failed: ") + kivStrerror(errno));
        return false;
    }
    int major = 0;
    int minor = 0;
    // A release such as "3.10.0-x" gives 3 and 10 and passes, while "3.1.5" fails. A release from
    // which two numbers cannot be read is rejected as well.
    if (std::sscanf(name.release, "%d.%d", &major, &minor) != 2 || major < 3 || (major == 3 && minor < 2)) {
        kiv::log_error(QStringLiteral("Unsupported platform: KIV is supported on Linux 3.2 and above"));
        return false;
    }
    return true;
}
