/*
 * Opens a non-blocking rtnetlink socket subscribed to link changes and to IPv4 and IPv6 address
 * changes, and hands it to a QSocketNotifier. On each activation, readPending drains the socket
 * and emits changed() once. If socket() or bind() fails, _fd stays -1, no notifier exists and
 * isWatching() is false.
 */
#include "platform/InterfaceChangeWatcher.h"

#include "log/Logger.h"
#include "runtime/SystemError.h"

#include <QSocketNotifier>

#include <cerrno>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiv {

InterfaceChangeWatcher::InterfaceChangeWatcher(QObject* parent)
    : QObject(parent)
{
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        log_error(QStringLiteral("Cannot watch network interface changes: ") + kivStrerror(errno));
        return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    // On a failed bind the descriptor is closed here, so _fd keeps -1.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        log_error(QStringLiteral("Cannot watch network interface changes: ") + kivStrerror(errno));
        ::close(fd);
        return;
    }
    _fd = fd;
    // The notifier exists only for a valid descriptor, and the destructor resets it before closing
    // that descriptor.
    _notifier = std::make_unique<QSocketNotifier>(_fd, QSocketNotifier::Read);
    connect(_notifier.get(), &QSocketNotifier::activated, this, &InterfaceChangeWatcher::readPending);
}

InterfaceChangeWatcher::~InterfaceChangeWatcher()
{
    _notifier.reset();
    if (_fd >= 0)
        ::close(_fd);
}

void InterfaceChangeWatcher::readPending()
{
    // The content does not matter: the owner reads the whole table again. An overrun (ENOBUFS)
    // means lost messages, which is one more reason to read it.
    char buffer[8192];
    bool any = false;
    while (true) {
        // Reading goes on until the queue is empty or another error occurs. EINTR is retried, and
        // a return of 0 ends the loop. Any other error ends it too, with a signal only if
        // something was read before.
        ssize_t n = ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == ENOBUFS)) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    if (any)
        Q_EMIT changed();
}

} // namespace kiv
