/*
 * Drives one c-ares resolver channel from the Qt event loop. The constructor initializes the
 * library for the first channel in the process, creates the channel with the platform's
 * resolv.conf path and any servers from KIV_DNS_SERVERS, and starts a one-second timer. After each
 * processing step, updateNotifiers asks c-ares which sockets it wants to read or write. It keeps
 * one QSocketNotifier per socket and direction, plus an exception notifier for every socket in
 * use. The notifier slots and the timer all feed ares_process_fd. Retired notifiers are deleted
 * later, and the last channel destroyed cleans up the library.
 */
#include "discovery/CAresChannel.h"

#include "log/InputLog.h"
#include "platform/DnsConfig.h"

#include <QFile>
#include <QNetworkInterface>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace kiv {

namespace {

// Channels in the process: the library lives while one exists. Event-loop thread only.
int g_channels = 0;

QString aresText(int code)
{
    return QString::fromLatin1(ares_strerror(code));
}

// The server a c-ares socket talks to ("" when it cannot be told).
QString serverOf(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Unconnected sockets, and families other than IPv4 and IPv6, give an empty text.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return QString();
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)
        return QString();
    // The buffer starts empty, so a failed inet_ntop still yields an empty text.
    char text[INET6_ADDRSTRLEN] = "";
    const void* address = peer.ss_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
    ::inet_ntop(peer.ss_family, address, text, sizeof text);
    return QString::fromLatin1(text);
}

} // namespace

CAresChannel::CAresChannel()
    : _logger(LoggerRepository::getLogger("server.protocols.dns_sd"))
{
    // Only the channel that raises the count from 0 to 1 initializes the library. The count rises
    // even when that step fails, so the destructor's decrement stays balanced.
    if (++g_channels == 1) {
        const int r = ares_library_init(ARES_LIB_INIT_ALL);
        if (r != ARES_SUCCESS) {
            log_error(QStringLiteral("Library initialization failure for c-ares: ") + aresText(r));
            return;
        }
    }
    ares_options options;
    // The options are zeroed so that only the resolvconf path set below takes effect.
    // ARES_OPT_RESOLVCONF tells c-ares to read that field.
    std::memset(&options, 0, sizeof options);
    // resolvConf holds the encoded path bytes and stays alive through the init call that reads
    // them.
    const QByteArray resolvConf = QFile::encodeName(resolvConfPath());
    options.resolvconf_path = const_cast<char*>(resolvConf.constData());
    int r = ares_init_options(&_channel, &options, ARES_OPT_RESOLVCONF);
    if (r != ARES_SUCCESS) {
        log_error(QStringLiteral("Channel initialization failure for c-ares: ") + aresText(r));
        // With a null channel, processing, notifier updates and interface binding do nothing.
        _channel = nullptr;
        return;
    }
    const QByteArray servers = qgetenv("KIV_DNS_SERVERS");
    if (!servers.isEmpty() && (r = ares_set_servers_ports_csv(_channel, servers.constData())) != ARES_SUCCESS)
        log_error(QStringLiteral("Cannot use the DNS servers of KIV_DNS_SERVERS (") + QString::fromLocal8Bit(servers)
                  + QStringLiteral("): ") + aresText(r));
    _timer.setSingleShot(false);
    connect(&_timer, &QTimer::timeout, this, &CAresChannel::processTimeoutSlot);
    // Each second the channel is processed with no socket ready, which lets c-ares time out and
    // retry its queries.
    _timer.start(1000);
    updateNotifiers();
}

CAresChannel::~CAresChannel()
{
    // Notifiers are removed before the channel is destroyed, so none reacts to a socket c-ares is
    // about to close.
    for (Notifiers* map : {&_read, &_write, &_exception}) {
        for (auto& entry : *map)
            drop(entry.second);
        map->clear();
    }
    if (_channel)
        ares_destroy(_channel);
    if (--g_channels == 0)
        ares_library_cleanup();
}

void CAresChannel::drop(QSocketNotifier* notifier)
{
    // Never deleted inside its own activation.
    notifier->setEnabled(false);
    // Disconnecting keeps an activation that is already queued from reaching this channel after
    // the notifier is removed.
    notifier->disconnect();
    notifier->deleteLater();
}

void CAresChannel::syncNotifiers(Notifiers& notifiers, const std::map<int, bool>& wanted, int type, const char* slot)
{
    // The first pass drops notifiers for sockets c-ares no longer wants; the second adds notifiers
    // for new ones. A socket wanted both before and now keeps its notifier.
    for (auto it = notifiers.begin(); it != notifiers.end();) {
        if (wanted.count(it->first) == 0) {
            drop(it->second);
            it = notifiers.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& entry : wanted) {
        if (notifiers.count(entry.first) != 0)
            continue;
        // Each notifier is owned by the channel and connected by slot name, so one function serves
        // the read, write and exception maps.
        auto* notifier = new QSocketNotifier(entry.first, QSocketNotifier::Type(type), this);
        connect(notifier, SIGNAL(activated(int)), this, slot);
        notifiers[entry.first] = notifier;
    }
}

void CAresChannel::updateNotifiers()
{
    if (!_channel)
        return;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    // The array is zeroed because the loop treats socket 0 as the end of the list.
    std::memset(sockets, 0, sizeof sockets);
    const int mask = ares_getsock(_channel, sockets, ARES_GETSOCK_MAXNUM);
    std::map<int, bool> reading;
    std::map<int, bool> writing;
    // any holds every socket wanted in either direction, and each of them gets an exception
    // notifier.
    std::map<int, bool> any;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM && sockets[i] != 0; ++i) {
        if (ARES_GETSOCK_READABLE(mask, i))
            reading[sockets[i]] = any[sockets[i]] = true;
        if (ARES_GETSOCK_WRITABLE(mask, i))
            writing[sockets[i]] = any[sockets[i]] = true;
    }
    syncNotifiers(_read, reading, QSocketNotifier::Read, SLOT(processReadyReadSlot(int)));
    syncNotifiers(_write, writing, QSocketNotifier::Write, SLOT(processReadyWriteSlot(int)));
    syncNotifiers(_exception, any, QSocketNotifier::Exception, SLOT(processErrorSlot(int)));
}

void CAresChannel::cancelAll()
{
    // Notifiers go before ares_cancel, so the cancelled queries' callbacks run with none left; the
    // next process call builds them again.
    for (Notifiers* map : {&_read, &_write, &_exception}) {
        for (auto& entry : *map)
            drop(entry.second);
        map->clear();
    }
    if (_channel)
        ares_cancel(_channel);
}

void CAresChannel::process(int readFd, int writeFd)
{
    if (!_channel)
        return;
    // Either fd may be ARES_SOCKET_BAD. Processing can open or close sockets, so the notifier set
    // is refreshed after every call.
    ares_process_fd(_channel, readFd, writeFd);
    updateNotifiers();
}

void CAresChannel::processReadyReadSlot(int fd)
{
    // What the answers make the queries log is charged to the server that sent them.
    InputPeerScope server(serverOf(fd));
    process(fd, ARES_SOCKET_BAD);
}

void CAresChannel::processReadyWriteSlot(int fd)
{
    process(ARES_SOCKET_BAD, fd);
}

void CAresChannel::processErrorSlot(int fd)
{
    log_error(QStringLiteral("Error on c-ares fd #") + QString::number(fd));
    // An exception is passed as both readable and writable, so c-ares runs its read and write
    // handling on that socket.
    process(fd, fd);
}

void CAresChannel::processTimeoutSlot()
{
    process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

void CAresChannel::bindToInterface(uint32_t index)
{
    // If the index is invalid or the interface has no address, a warning is logged and the
    // channel's binding is left unchanged.
    const QNetworkInterface interface = QNetworkInterface::interfaceFromIndex(int(index));
    if (!interface.isValid()) {
        KIV_LOG(_logger, Logger::warn, QStringLiteral("Network interface index %1 invalid").arg(index));
        return;
    }
    // Each family binds its own sockets, so an IPv4 server is reached from the interface too.
    QHostAddress v4;
    QHostAddress v6;
    // The first IPv6 address listed and the last IPv4 address listed are the ones kept.
    for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
        const QHostAddress address = entry.ip();
        if (address.protocol() == QAbstractSocket::IPv6Protocol && v6.isNull())
            v6 = address;
        else if (address.protocol() == QAbstractSocket::IPv4Protocol)
            v4 = address;
    }
    if (v4.isNull() && v6.isNull()) {
        KIV_LOG(_logger, Logger::warn, QStringLiteral("Network interface index %1 has no IP address").arg(index));
        return;
    }
    // The interface is checked before the channel, so its warnings appear even when no channel
    // exists.
    if (!_channel)
        return;
    if (!v6.isNull()) {
        // c-ares takes the IPv6 address as its 16 raw bytes and the IPv4 address as a host-order
        // number.
        const Q_IPV6ADDR bytes = v6.toIPv6Address();
        ares_set_local_ip6(_channel, bytes.c);
    }
    if (!v4.isNull())
        ares_set_local_ip4(_channel, v4.toIPv4Address());
}

} // namespace kiv
