#pragma once

// Who may claim which management role. The role travels inside a request on the management
// socket; the socket's peer credentials say who sent it, and only some senders may claim it.

#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace kiv {

// The user and the groups (primary first) of the process at the other end of a local socket, as
// the kernel recorded them when it connected.
struct PeerIdentity {
    uid_t uid = uid_t(-1);
    std::vector<gid_t> gids;
};

// False when the descriptor is no connected local socket.
bool readPeerIdentity(int socket, PeerIdentity& peer);

class RoleClaims {
public:
    // Grants "user:role" or "@group:role"; a malformed grant or an unknown name is logged and
    // skipped. daemonUser may claim any role, as root may.
    explicit RoleClaims(const QStringList& grants, uid_t daemonUser = ::geteuid());
    // The grants of [Management] roles.
    static RoleClaims fromConfiguration();

    // Whether the peer may claim the role (compared ignoring case); a refusal is logged with the
    // peer's uid and the role.
    bool mayClaim(const PeerIdentity& peer, const QString& role) const;

private:
    struct Grant {
        bool group = false;
        quint32 id = 0;
        QString role;
    };

    std::vector<Grant> _grants;
    uid_t _daemonUser;
};

} // namespace kiv
