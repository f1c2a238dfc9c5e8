/*
 * Implements the syslog client. The factories check that the server is local, then pick an ident
 * and a facility. The constructor connects a Unix datagram socket and throws SystemError with
 * errno if that fails. report builds one datagram in the form "<priority>stamp ident[pid]: [cat n
 * id 0x...] strings" and hands it to send, which reconnects once if the daemon's socket is gone.
 * The object owns _fd and closes it in the destructor or before reconnecting.
 */
#include "log/EventLog.h"

#include "log/LogText.h"
#include "runtime/SystemError.h"

#include <QSysInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kiv {

namespace {

constexpr int kMaxStringBytes = 31839;
// syslog facilities (RFC 3164), already shifted.
constexpr int kFacilityUser = 1 << 3;
constexpr int kFacilityDaemon = 3 << 3;
constexpr int kFacilityAuthPriv = 10 << 3;

void checkLocal(const QString& server)
{
    // Empty, ".", "localhost" and this machine's host name count as local, each compared
    // case-insensitively. Any other name throws before a socket is opened.
    if (server.isEmpty() || server == QLatin1String(".") || server.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || server.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0)
        return;
    throw SystemError("kiv::EventLog", ENOTSUP);
}

// Cuts UTF-8 text to at most max bytes without splitting a character.
void cutUtf8(QByteArray& bytes, int max)
{
    if (bytes.size() <= max)
        return;
    int end = max;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so that end lands on a lead byte, and
    // truncate then drops that whole character. Example: max 4, "ab" followed by a three-byte
    // character at offsets 2 to 4: offsets 4 and 3 are continuations, so end is 2 and "ab" is
    // kept.
    while (end > 0 && (static_cast<unsigned char>(bytes.at(end)) & 0xC0) == 0x80)
        --end;
    bytes.truncate(end);
}

} // namespace

EventLog::EventLog(const QByteArray& ident, int facility)
    : _ident(ident)
    , _facility(facility)
{
    // errno still holds the failure from socket, from connect, or ENAMETOOLONG, because
    // connectSocket restores it after closing.
    if (!connectSocket())
        throw SystemError("kiv::EventLog", errno);
}

EventLog::~EventLog()
{
    if (_fd >= 0)
        ::close(_fd);
}

QByteArray EventLog::socketPath()
{
    const char* path = std::getenv("KIV_SYSLOG_SOCKET");
    // An empty variable counts as unset.
    return QByteArray(path && *path ? path : "/dev/log");
}

bool EventLog::connectSocket()
{
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
    const QByteArray path = socketPath();
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must leave a terminating zero byte inside sun_path, which the memset already
    // cleared.
    if (static_cast<size_t>(path.size()) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        // close may overwrite errno, so connect's error is put back for the caller's SystemError.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    _fd = fd;
    return true;
}

bool EventLog::send(const QByteArray& datagram)
{
    // At most two tries: one on the current socket, then one after a single reconnect.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (_fd >= 0) {
            ssize_t n;
            do
                n = ::send(_fd, datagram.constData(), static_cast<size_t>(datagram.size()), MSG_NOSIGNAL);
            while (n < 0 && errno == EINTR);
            if (n == datagram.size())
                return true;
            // Only errors showing that the daemon's socket has gone away lead to a reconnect; any
            // other error fails at once.
            if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ENOENT)
                return false;
        }
        // The syslog daemon was restarted: its socket is a new one.
        if (!connectSocket())
            return false;
    }
    return false;
}

int EventLog::priority(EventType type) const
{
    int severity;
    switch (type) {
    case error: severity = 3; break;   // err
    case warning: severity = 4; break; // warning
    case success: severity = 5; break; // notice
    default: severity = 6; break;      // info
    }
    // The facility is already shifted, so OR joins the two parts. Example: daemon (24) with
    // warning (4) gives 28, written as "<28>".
    return _facility | severity;
}

bool EventLog::report(EventType type, uint16_t category, uint32_t eventId, const QStringList& strings)
{
    QByteArray message;
    for (const QString& string : strings) {
        QString text = LogText::escaped(string.isEmpty() ? QStringLiteral("null") : string);
        text[0] = text.at(0).toUpper();
        QByteArray bytes = text.toUtf8();
        cutUtf8(bytes, kMaxStringBytes);
        if (!message.isEmpty())
            message += ' ';
        message += bytes;
    }

    char stamp[32];
    const time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // A local-time stamp such as "Mar  7 14:05:09"; %e pads one-digit days with a space.
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);

    QByteArray datagram;
    datagram.reserve(64 + _ident.size() + message.size());
    datagram += '<' + QByteArray::number(priority(type)) + '>';
    datagram += stamp;
    datagram += ' ' + _ident + '[' + QByteArray::number(static_cast<qlonglong>(::getpid())) + "]: ";
    // The event id is eight upper-case hex digits, so 1001 becomes "000003E9".
    datagram += "[cat " + QByteArray::number(category) + " id 0x"
                + QByteArray::number(eventId, 16).toUpper().rightJustified(8, '0') + "] ";
    datagram += message;
    return send(datagram);
}

bool EventLog::clear()
{
    // The syslog daemon owns its files; nothing was cleared.
    return false;
}

std::unique_ptr<EventLog> EventLog::create(const QString& source, const QString& server)
{
    checkLocal(server);
    // The source name becomes the ident, and the facility is always daemon.
    return std::unique_ptr<EventLog>(new EventLog(source.toUtf8(), kFacilityDaemon));
}

std::unique_ptr<EventLog> EventLog::open(const QString& logName, const QString& server)
{
    // Any name other than Security or System, including an empty one, opens Application.
    if (logName.compare(QLatin1String("Security"), Qt::CaseInsensitive) == 0)
        return open(Security, server);
    if (logName.compare(QLatin1String("System"), Qt::CaseInsensitive) == 0)
        return open(System, server);
    return open(Application, server);
}

std::unique_ptr<EventLog> EventLog::open(EventSource source, const QString& server)
{
    checkLocal(server);
    // Without a registered source the program's own name is the ident, as syslog(3) does.
    const QByteArray ident(program_invocation_short_name);
    switch (source) {
    case Security: return std::unique_ptr<EventLog>(new EventLog(ident, kFacilityAuthPriv));
    case System: return std::unique_ptr<EventLog>(new EventLog(ident, kFacilityDaemon));
    // Application and any other value use the user facility.
    default: return std::unique_ptr<EventLog>(new EventLog(ident, kFacilityUser));
    }
}

} // namespace kiv
