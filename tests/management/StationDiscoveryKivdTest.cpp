// Station discovery through a real kivd: its station finder asks the test's dnsmasq for
// "_zephlane-nms._tcp" in the resolver's search domain, at start and then every period, and
// hands each station found to the management plane. Without an identity of its own the daemon
// cannot probe the station; the station is not kept, so every discovery tries again.
#include "KivdProcess.h"
#include "../discovery/Dnsmasq.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

// The records of one station: SRV target localhost at the port, TXT as the station announces it.
QStringList stationRecords(quint16 port, const QString& txt)
{
    const QString type = QStringLiteral("_zephlane-nms._tcp.example.test");
    const QString instance = QStringLiteral("station.") + type;
    return {QStringLiteral("--ptr-record=%1,%2").arg(type, instance),
            QStringLiteral("--srv-host=%1,localhost,%2,0").arg(instance).arg(port),
            QStringLiteral("--txt-record=%1,%2").arg(instance, txt)};
}

const QByteArray DiscoveryConfig = "[Services]\nManagement=true\n[DNS_SD]\nenabled=true\ntimeout=3000\n"
                                   "[Announcement]\nenabled=true\nmax_start_delay=0\ndiscovery_period=1\n"
                                   "[Management]\n__time_factor_ONLY_FOR_FTs=1000\n";

TEST(StationDiscoveryKivd, TheFinderSearchesEveryPeriodAndHandsStationsOn)
{
    if (!sdtest::Dnsmasq::installed())
        GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps.sh installs it)";
    sdtest::Dnsmasq dns;
    ASSERT_TRUE(dns.start(stationRecords(8443, QStringLiteral("url=/nms,timeout=1,period=1,zephlane-sessions="))))
        << dns.output().toStdString();
    QTemporaryDir dir;
    QFile resolv(dir.filePath(QStringLiteral("resolv.conf")));
    ASSERT_TRUE(resolv.open(QIODevice::WriteOnly));
    resolv.write("nameserver 127.0.0.1\nsearch example.test\n");
    resolv.close();

    e2e::Daemon kivd;
    QFile acl(QDir(kivd.dir()).filePath(QStringLiteral("authorization.txt")));
    ASSERT_TRUE(acl.open(QIODevice::WriteOnly));
    acl.write("admin:\"/\":crudx\n");
    acl.close();
    acl.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    QFile::setPermissions(kivd.dir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
    kivd.setEnv(QStringLiteral("KIV_DNS_SERVERS"), QString::fromLatin1(dns.servers()));
    kivd.setEnv(QStringLiteral("KIV_RESOLV_CONF"), resolv.fileName());
    ASSERT_TRUE(kivd.startServing(DiscoveryConfig)) << kivd.output().toStdString();
    EXPECT_TRUE(kivd.waitForOutput("Started announcement", 10000)) << kivd.output().toStdString();
    // The first search at once, the next ones a period (one second here) apart.
    ASSERT_TRUE(kivd.waitForOutput("Found NMS in Service Discovery query...processing", 10000))
        << kivd.output().toStdString();
    QThread::msleep(2500);
    kivd.waitForOutput("no such line", 100);
    EXPECT_GE(kivd.output().count("Found NMS in Service Discovery query...processing"), 2) << kivd.output().toStdString();
    EXPECT_GE(dns.output().count("query[PTR] _zephlane-nms._tcp.example.test"), 2) << dns.output().toStdString();
    EXPECT_TRUE(kivd.output().contains("SDFinder SD result: ")) << kivd.output().toStdString();
    EXPECT_GE(kivd.output().count("Cannot connect to https://localhost:8443/nms: invalid SSL configuration"), 2)
        << kivd.output().toStdString();
    EXPECT_FALSE(kivd.output().contains("exists in the subscribed URLs list")) << kivd.output().toStdString();
    EXPECT_EQ(kivd.stop(), 0) << kivd.output().toStdString();
}

} // namespace
