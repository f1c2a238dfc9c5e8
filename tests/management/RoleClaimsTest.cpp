// Who may claim a management role: root and the daemon's user any, others what [Management]
// roles grants to their user or to one of their groups; and the peer's identity as the kernel
// gives it for a local socket.
#include "management/RoleClaims.h"

#include "../rpc/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <unistd.h>

using namespace kiv;

namespace {

// Debian's own accounts: root (0), nobody (65534), groups root (0) and nogroup (65534).
const uid_t daemonUser = 4242;

TEST(RoleClaims, GrantsOfUsersAndGroups)
{
    LogCapture setupLog;
    const RoleClaims claims({QStringLiteral("nobody:viewer"), QStringLiteral("@nogroup:ops"),
                             QStringLiteral(" @root : admin "), QStringLiteral("no-such-user-kiv:admin"),
                             QStringLiteral("@no-such-group-kiv:admin"), QStringLiteral("nobody"),
                             QStringLiteral(":admin"), QStringLiteral("@:admin"), QStringLiteral("nobody:")},
                            daemonUser);
    EXPECT_TRUE(setupLog.contains("unknown user no-such-user-kiv"));
    EXPECT_TRUE(setupLog.contains("unknown group no-such-group-kiv"));
    EXPECT_EQ(setupLog.count("malformed entry"), 4);

    struct Case {
        uid_t uid;
        std::vector<gid_t> gids;
        const char* role;
        bool allowed;
    };
    const Case cases[] = {
        {0, {0}, "admin", true},
        {0, {}, "anything", true},
        {daemonUser, {daemonUser}, "admin", true},
        {65534, {65534}, "viewer", true},
        {65534, {65534}, "VIEWER", true},
        {65534, {65534}, "ops", true},
        {65534, {65534}, "admin", false},
        {1000, {1000, 65534}, "ops", true}, // a supplementary group counts
        {1000, {1000}, "viewer", false},
        {1000, {1000}, "ops", false},
        {1000, {0}, "admin", true},
        {1000, {}, "admin", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + " " + c.role);
        PeerIdentity peer;
        peer.uid = c.uid;
        peer.gids = c.gids;
        LogCapture log;
        EXPECT_EQ(claims.mayClaim(peer, QString::fromLatin1(c.role)), c.allowed);
        EXPECT_EQ(log.contains("uid " + std::to_string(c.uid) + " may not claim the role " + c.role), !c.allowed);
    }

    // Without grants only root and the daemon's user claim roles, whatever their groups.
    const RoleClaims none({}, daemonUser);
    PeerIdentity outsider;
    outsider.uid = 65534;
    outsider.gids = {0};
    EXPECT_FALSE(none.mayClaim(outsider, QStringLiteral("admin")));
    outsider.uid = daemonUser;
    EXPECT_TRUE(none.mayClaim(outsider, QStringLiteral("admin")));
}

TEST(RoleClaims, PeerIdentityOfALocalSocket)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    PeerIdentity peer;
    EXPECT_TRUE(readPeerIdentity(pair[0], peer));
    EXPECT_EQ(peer.uid, ::geteuid());
    ASSERT_FALSE(peer.gids.empty());
    EXPECT_EQ(peer.gids.front(), ::getegid());
    ::close(pair[0]);
    ::close(pair[1]);

    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    PeerIdentity none;
    EXPECT_FALSE(readPeerIdentity(pipeEnds[0], none));
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

} // namespace
