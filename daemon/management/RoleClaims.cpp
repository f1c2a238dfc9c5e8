/*
 * Decides which local peers on a Unix socket may claim a management role. readPeerIdentity reads
 * the peer's uid, its primary gid and its supplementary groups from the kernel. RoleClaims turns
 * each "[Management] roles" entry, "user:role" or "@group:role", into a numeric id once at
 * construction and skips malformed entries and unknown names. mayClaim lets root and the daemon's
 * user claim any role. Any other peer may claim only a role granted to its uid or to one of its
 * groups, with role names compared case-insensitively.
 */
#include "management/RoleClaims.h"

#include "config/DynConf.h"
#include "log/Logger.h"

#include <algorithm>
#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>

namespace kiv {

namespace {

Logger& managementLogger()
{
    return LoggerRepository::getLogger("server.services.management");
}

void warn(const QString& text)
{
    KIV_LOG(managementLogger(), Logger::warn, text);
}

// The id of a user or group name from the system's databases; false when the name is unknown.
bool lookUpId(const QString& name, bool group, quint32& id)
{
    const QByteArray key = name.toLocal8Bit();
    // The buffer doubles on ERANGE from 4096 up to 1048576 bytes, so there are at most nine
    // lookups before giving up.
    std::vector<char> buffer(4096);
    while (true) {
        int r = 0;
        if (group) {
            struct group entry;
            struct group* found = nullptr;
            r = ::getgrnam_r(key.constData(), &entry, buffer.data(), buffer.size(), &found);
            if (r == 0 && found)
                id = found->gr_gid;
            // A result of 0 with nothing found means the name does not exist; any error other than
            // ERANGE also fails the lookup.
            if (r == 0)
                return found != nullptr;
        } else {
            struct passwd entry;
            struct passwd* found = nullptr;
            r = ::getpwnam_r(key.constData(), &entry, buffer.data(), buffer.size(), &found);
            if (r == 0 && found)
                id = found->pw_uid;
            if (r == 0)
                return found != nullptr;
        }
        if (r != ERANGE || buffer.size() >= (1u << 20))
            return false;
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

bool readPeerIdentity(int socket, PeerIdentity& peer)
{
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    // A short length would leave part of the credentials unset, so it is refused.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials)
        return false;
    peer.uid = credentials.uid;
    // The primary group comes first; the supplementary groups are appended to it.
    peer.gids.assign(1, credentials.gid);
    // The supplementary groups; the kernel says how much room they need when the first guess is short.
    std::vector<gid_t> groups(64);
    socklen_t size = socklen_t(groups.size() * sizeof(gid_t));
    int r = ::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
    // On ERANGE the kernel has put the needed byte count in size, so the second call gets a vector
    // that large.
    if (r != 0 && errno == ERANGE) {
        groups.resize(size / sizeof(gid_t));
        r = ::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
    }
    // If the groups cannot be read, the identity still counts, with the uid and the primary group
    // only.
    if (r == 0) {
        groups.resize(size / sizeof(gid_t));
        peer.gids.insert(peer.gids.end(), groups.begin(), groups.end());
    }
    return true;
}

RoleClaims::RoleClaims(const QStringList& grants, uid_t daemonUser)
    : _daemonUser(daemonUser)
{
    for (const QString& item : grants) {
        const QString text = item.trimmed();
        // The role follows the last colon, so "a:b:viewer" gives the name "a:b" and the role
        // "viewer".
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        Grant grant;
        grant.group = text.startsWith(QLatin1Char('@'));
        // For "@ops:admin" the colon is at 4 and the offset is 1, so the name is the 3 characters
        // "ops".
        const QString name = text.mid(grant.group ? 1 : 0, colon - (grant.group ? 1 : 0)).trimmed();
        grant.role = text.mid(colon + 1).trimmed();
        if (colon < 0 || name.isEmpty() || grant.role.isEmpty()) {
            warn(QStringLiteral("Management: malformed entry \"") + text
                 + QStringLiteral("\" in [Management] roles (user:role or @group:role), skipped"));
            continue;
        }
        if (!lookUpId(name, grant.group, grant.id)) {
            warn(QStringLiteral("Management: unknown ") + (grant.group ? QStringLiteral("group ") : QStringLiteral("user "))
                 + name + QStringLiteral(" in [Management] roles, skipped"));
            continue;
        }
        _grants.push_back(grant);
    }
}

RoleClaims RoleClaims::fromConfiguration()
{
    return RoleClaims(DynConf::instance().getStringList(QStringLiteral("Management"), QStringLiteral("roles")));
}

bool RoleClaims::mayClaim(const PeerIdentity& peer, const QString& role) const
{
    // Root and the daemon's own user pass without consulting any grant.
    if (peer.uid == 0 || peer.uid == _daemonUser)
        return true;
    for (const Grant& grant : _grants) {
        if (QString::compare(grant.role, role, Qt::CaseInsensitive) != 0)
            continue;
        // A group grant matches any of the peer's groups, the primary one included.
        if (grant.group ? std::find(peer.gids.begin(), peer.gids.end(), gid_t(grant.id)) != peer.gids.end()
                        : peer.uid == uid_t(grant.id))
            return true;
    }
    // Every refusal is logged with the uid and the role asked for.
    warn(QStringLiteral("Management: uid %1 may not claim the role %2").arg(peer.uid).arg(role));
    return false;
}

} // namespace kiv
