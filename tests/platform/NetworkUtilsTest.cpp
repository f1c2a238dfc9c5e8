/*
 * Checks the TimeUtils clocks against time() and /proc/uptime, SocketLib::disableInherit on a real
 * loopback connection, and the NetworkUtils loopback helpers.
 */
#include "platform/NetworkUtils.h"
#include "platform/SocketLib.h"
#include "platform/TimeUtils.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <cstdlib>

#include <arpa/inet.h>
#include <ctime>
#include <fcntl.h>

namespace {

TEST(TimeUtilsTest, ClocksAgreeWithTheSystem)
{
    // NTP seconds sit in the low word in network order; the high word is zero.
    uint64_t ntp = kiv::TimeUtils::getNTPTime();
    EXPECT_EQ(ntp >> 32, 0u);
    // The NTP era starts 2208988800 seconds before the Unix epoch, and the seconds field is 32
    // bits wide. For example, time() = 1700000000 gives 3908988800, which fits below 2^32.
    uint64_t expected = (static_cast<uint64_t>(::time(nullptr)) + 2208988800ULL) & 0xFFFFFFFFu;
    // The low word is in network byte order, so ntohl turns it back into a plain count.
    uint32_t seconds = ntohl(static_cast<uint32_t>(ntp));
    // time() reads a coarse clock that may lag the precise one across a second boundary.
    EXPECT_LE(std::llabs(static_cast<long long>(expected) - static_cast<long long>(seconds)), 1);

    QFile uptime(QStringLiteral("/proc/uptime"));
    ASSERT_TRUE(uptime.open(QIODevice::ReadOnly));
    // The first field of /proc/uptime is the number of seconds since boot.
    double procSeconds = uptime.readAll().split(' ').first().toDouble();
    int64_t up = kiv::TimeUtils::getUpTime();
    // getUpTime is in milliseconds, hence the division by 1000 before comparing with a 2 s
    // tolerance.
    EXPECT_NEAR(static_cast<double>(up) / 1000.0, procSeconds, 2.0);

    QDateTime boot = kiv::TimeUtils::getBootTime();
    // The boot time must be the same on every call.
    EXPECT_EQ(boot, kiv::TimeUtils::getBootTime());
    EXPECT_NEAR(static_cast<double>(boot.msecsTo(QDateTime::currentDateTime())), static_cast<double>(up), 2000.0);

    uint64_t now = kiv::TimeUtils::getSystemTime();
    EXPECT_NEAR(static_cast<double>(now) / 1000.0, static_cast<double>(::time(nullptr)), 2.0);
    QDateTime a = QDateTime::fromMSecsSinceEpoch(1000);
    // 60 days is 5184000000 ms, which is beyond 32 bits, so this checks that msecsTo does not
    // truncate.
    EXPECT_EQ(kiv::TimeUtils::msecsTo(a, a.addDays(60)), 60LL * 86400 * 1000);
}

TEST(SocketLibTest, DisableInheritNeedsAConnectedSocket)
{
    QTcpSocket unconnected;
    // A socket that was never connected has no descriptor, so the call reports -1.
    EXPECT_EQ(kiv::SocketLib::disableInherit(unconnected), -1);

    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    int fd = static_cast<int>(client.socketDescriptor());
    // Clearing FD_CLOEXEC first means the check below proves that disableInherit set it.
    ASSERT_EQ(::fcntl(fd, F_SETFD, 0), 0);
    EXPECT_EQ(kiv::SocketLib::disableInherit(client), 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(isSupportedPlatform());
}

TEST(NetworkUtilsTest, LoopbackHelpers)
{
    EXPECT_EQ(kiv::getAnyAddress(), QHostAddress(QHostAddress::Any));
    QNetworkInterface lo = kiv::getIfFromIp(QHostAddress(QHostAddress::LocalHost));
    if (!lo.isValid())
        GTEST_SKIP() << "no interface carries 127.0.0.1 here";
    EXPECT_TRUE(lo.flags().testFlag(QNetworkInterface::IsLoopBack));
    EXPECT_EQ(kiv::getFirstIpAddr(lo, QAbstractSocket::IPv4Protocol), QHostAddress(QHostAddress::LocalHost));
    // The loopback interface gives a null FQDN.
    EXPECT_TRUE(kiv::getHostFqdnFromInterface(lo).isNull());
    QHostAddress local = kiv::getLocalAddress();
    EXPECT_EQ(local, kiv::getIfFromIp(QHostAddress(QHostAddress::LocalHostIPv6)).isValid()
                         ? QHostAddress(QHostAddress::LocalHostIPv6)
                         : QHostAddress(QHostAddress::LocalHost));
}

} // namespace
