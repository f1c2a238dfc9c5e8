// A browse bound to an interface leaves from that interface's address: in a network namespace
// with a veth pair whose near end has two addresses, the server sees the one the binding chose
// (the last IPv4 address), not the one the kernel would pick (the first).
#include "DiscoveryFixture.h"
#include "Dnsmasq.h"

#include "discovery/DNSSDQuery.h"

#include "../platform/TestNetns.h"

#include <QElapsedTimer>
#include <QEventLoop>

#include <net/if.h>
#include <unistd.h>

using namespace kiv;
using namespace sdtest;

namespace {

const char* const VethEnv = "KIV_TEST_SD_VETH";

TEST(DnssdNetns, BoundBrowseLeavesFromTheInterfaceAddress)
{
    // Checked before the namespace is made, so a host without dnsmasq skips without touching
    // network configuration.
    if (!Dnsmasq::installed())
        GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps.sh installs it)";
    TestNetns ns;
    QString reason;
    // When the namespace cannot be created, the reason filled in by create() becomes the skip
    // message, so the test is skipped rather than failed.
    if (!ns.create(reason))
        GTEST_SKIP() << reason.toStdString();
    // The pid in both interface names keeps two runs of this test from asking for the same link
    // names.
    const QString near = QStringLiteral("sdn%1").arg(getpid());
    const QString far = QStringLiteral("sdf%1").arg(getpid());
    ASSERT_TRUE(ns.ip({"link", "add", near, "type", "veth", "peer", "name", far}));
    ASSERT_TRUE(ns.ip({"addr", "add", "10.77.0.1/24", "dev", near}));
    ASSERT_TRUE(ns.ip({"addr", "add", "10.77.0.3/24", "dev", near}));
    ASSERT_TRUE(ns.ip({"addr", "add", "10.77.0.2/24", "dev", far}));
    for (const QString& link : {near, far, QStringLiteral("lo")})
        ASSERT_TRUE(ns.ip({"link", "set", link, "up"}));
    // Set before runInside so the child process inherits the near interface's name, and unset
    // right after.
    qputenv(VethEnv, near.toLatin1());
    QString output;
    const int code = ns.runInside(QStringLiteral("DnssdNetns.DISABLED_Inside"), output);
    qunsetenv(VethEnv);
    EXPECT_EQ(code, 0) << output.toStdString();
    // The exit code alone does not show that the inner test ran; its OK line in the output does.
    EXPECT_TRUE(output.contains(QStringLiteral("[       OK ] DnssdNetns.DISABLED_Inside"))) << output.toStdString();
}

TEST(DnssdNetns, DISABLED_Inside)
{
    const QByteArray veth = qgetenv(VethEnv);
    // if_nametoindex gives 0 for an unknown name, which is also what an ordinary run gives with
    // KIV_TEST_SD_VETH unset.
    const unsigned index = if_nametoindex(veth.constData());
    ASSERT_NE(index, 0u) << veth.constData();
    Dnsmasq dns;
    ASSERT_TRUE(dns.start(browseRecords(), QHostAddress(QStringLiteral("10.77.0.2")))) << dns.output().toStdString();
    qputenv("KIV_DNS_SERVERS", dns.servers());
    MainEventLoop::switchToUsingMainThread(true);
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("kiv.ini"));
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A 5000 ms query timeout, under the 6000 ms wait below, so even a timed-out browse completes
    // within the wait.
    file.write("[DNS_SD]\ntimeout=5000\n");
    file.close();
    ASSERT_EQ(DynConf::init(ini, LoggerRepository::getLogger("server")), 0);
    {
        DNSSDQuery query(1, 1, nullptr, true);
        int completions = 0;
        QObject::connect(&query, &DNSSDQuery::completed, [&](uint32_t, uint64_t) { ++completions; });
        // The third attribute, the interface index, binds the browse to the near veth end.
        kiv_psb_sd_query_attr attributes{utf8("_kivtest._tcp"), utf8("example.test"), index};
        ASSERT_EQ(query.start(attributes), 0);
        QElapsedTimer clock;
        clock.start();
        while (completions == 0 && clock.elapsed() < 6000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        EXPECT_EQ(completions, 1);
    }
    // Read after the query's scope has ended, so every query dnsmasq logged is included.
    const QByteArray log = dns.output();
    EXPECT_TRUE(log.contains("query[PTR] _kivtest._tcp.example.test from 10.77.0.3")) << log.toStdString();
    EXPECT_FALSE(log.contains("from 10.77.0.1")) << log.toStdString();
    DynConf::shutdown();
    MainEventLoop::switchToUsingMainThread(false);
}

} // namespace
