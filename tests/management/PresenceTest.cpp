// The presence record and its announcements: the record's leaves from the configuration and the
// host, the announcements of one station session to its URLs (at once, by period, again after a
// stop, re-timed, forgotten with the session), and, in a network namespace of the test's own,
// which interfaces a station is told about and the one extra announcement an address change
// brings.
#include "XmlLint.h"
#include "management/KivPresence.h"
#include "management/PresenceManager.h"
#include "management/PresenceNotifier.h"

#include "driver/NetworkInterfaceNotifier.h"

#include "platform/OsInfo.h"
#include "runtime/ClientSessionInfo.h"
#include "runtime/MainEventLoop.h"
#include "yang/YangXml.h"

#include "../platform/TestNetns.h"
#include "../tls/TlsTestSupport.h"
#include "StationReceiver.h"

#include <QHostInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include <unistd.h>

using namespace kiv;
using kivtest::Configuration;
using kivtest::LogCapture;
using kivtest::pumpUntil;

using kivtest::wellFormed;

namespace {

using Platform = kp::PlatformGrouping::Platform;
using ManagementAddresses = kp::ManagementAddressesGrouping::ManagementAddresses;

// Stands for the notification tables: what was handed over, in order.
class Owner : public PresenceOwner {
public:
    // One handed-over announcement: station URL, stream name and serialized payload. The tests
    // read the payload back with readBack to check what the record carried.
    struct Sent {
        QUrl url;
        QString stream;
        QByteArray payload;
    };
    // Records each call and sends nothing. Tests index `sent` by position to tell which
    // announcement went to which URL and in what order.
    void sendTo(const QUrl& url, const QString& stream, const QByteArray& payload) override
    {
        sent.push_back({url, stream, payload});
    }
    // Appends the URL, so the order in which a manager drops its stations can be compared after it
    // is destroyed.
    void forgetStation(const QUrl& url) override { forgotten.push_back(url); }

    std::vector<Sent> sent;
    std::vector<QUrl> forgotten;
};

// Parses an XML payload into a KivPresent with xml2yang. A failed parse is a non-fatal expectation
// carrying the XML. The possibly half-filled record is still returned, so the comparisons that
// follow fail visibly too.
kp::KivPresent readBack(const QByteArray& xml)
{
    kp::KivPresent record;
    EXPECT_TRUE(xml2yang(kp::KivPresent::namespaceUri, "kiv-present", xml, record)) << xml.toStdString();
    return record;
}

// Calls one of Platform's optional-leaf getters through a member pointer, such as
// &Platform::getHardwareManufacturer. Whether the leaf was set goes to *present; the value stays
// empty when it was not. One case table can then check both value and presence of several leaves.
QString leaf(bool (Platform::*get)(QString&) const, const Platform& platform, bool* present)
{
    QString value;
    *present = (platform.*get)(value);
    return value;
}

class PresenceRecord : public ::testing::Test {
protected:
    // Saves KIV_RESOLV_CONF and points it at an empty file in the fixture's temporary directory.
    // Domain lookup then reads only what setResolvConf writes.
    void SetUp() override
    {
        _savedResolv = qgetenv("KIV_RESOLV_CONF");
        setResolvConf(QByteArray());
    }
    void TearDown() override
    {
        // A null result from qgetenv means the variable was unset, so it is unset again. A set but
        // empty value is restored as it was.
        if (_savedResolv.isNull())
            qunsetenv("KIV_RESOLV_CONF");
        else
            qputenv("KIV_RESOLV_CONF", _savedResolv);
    }
    // Truncates and rewrites resolv.conf in the temporary directory, then exports its path. Each
    // call replaces the whole file rather than adding to it.
    void setResolvConf(const QByteArray& text)
    {
        QFile file(_dir.filePath(QStringLiteral("resolv.conf")));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text);
        file.close();
        qputenv("KIV_RESOLV_CONF", QFile::encodeName(file.fileName()));
    }

    // Removed with the fixture, taking resolv.conf with it.
    QTemporaryDir _dir;
    QByteArray _savedResolv;
};

// Each case writes an [Announcement] section and checks what buildKivPresent takes from it or from
// the host. The empty section leaves both hardware leaves absent, takes the OS from the host and
// gives /kiv on 443. "hw_manufacturer =" with no value makes the leaf present but empty. os_name
// and os_version replace the host's values.
TEST_F(PresenceRecord, LeavesFromTheConfigurationAndTheHost)
{
    // Each optional leaf is paired with its presence flag. osName and osVersion are QStrings
    // because two rows take them from the host at run time.
    struct Case {
        const char* ini;
        bool manufacturerPresent;
        const char* manufacturer;
        bool descriptionPresent;
        const char* description;
        QString osName;
        QString osVersion;
        const char* relativeUrl;
        quint16 port;
    } cases[] = {
        {"", false, "", false, "", getOsName(), getOsVersionName(), "/kiv", 443},
        {"hw_manufacturer =\nos_name = Windows\nos_version = 7\n", true, "", false, "", QStringLiteral("Windows"),
         QStringLiteral("7"), "/kiv", 443},
        {"hw_manufacturer = ACME\nhw_description = Box 2\nrest_path = /mgmt\nrest_port = 8443\n", true, "ACME", true,
         "Box 2", getOsName(), getOsVersionName(), "/mgmt", 8443},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        Configuration conf(QStringLiteral("[Announcement]\n") + QLatin1String(c.ini));
        ASSERT_TRUE(conf.ok);
        // With 0 and nullptr there is no session and no period. The checks below therefore expect
        // zero ids, heartbeat and sequence number.
        const kp::KivPresent record = buildKivPresent(0, nullptr);
        const Platform& platform = record.getPlatformGrouping().getPlatform();
        bool present = false;
        EXPECT_EQ(leaf(&Platform::getHardwareManufacturer, platform, &present), QLatin1String(c.manufacturer));
        EXPECT_EQ(present, c.manufacturerPresent);
        EXPECT_EQ(leaf(&Platform::getHardwareDescription, platform, &present), QLatin1String(c.description));
        EXPECT_EQ(present, c.descriptionPresent);
        EXPECT_EQ(platform.getOsName(), c.osName);
        EXPECT_EQ(platform.getOsVersion(), c.osVersion);
        EXPECT_EQ(platform.getLocalHostname(), QHostInfo::localHostName());
        const ManagementAddresses& addresses = record.getManagementAddressesGrouping().getManagementAddresses();
        EXPECT_EQ(addresses.getRelativeUrl(), QLatin1String(c.relativeUrl));
        EXPECT_EQ(addresses.getPort(), c.port);
        // The MQTT side's record: no period and no station session.
        EXPECT_EQ(record.getKivVersion(), QStringLiteral("4.1.6.0"));
        EXPECT_EQ(record.getNmsClientId(), 0u);
        EXPECT_EQ(record.getNmsSessionId(), 0u);
        EXPECT_EQ(record.getNextHeartbeat(), 0u);
        EXPECT_EQ(record.getNotificationBaseGrouping().getMessageSeqNumber(), 0u);
        // The event time is filled in even without a session.
        EXPECT_FALSE(record.getNotificationBaseGrouping().getEventTime().isEmpty());

        const QByteArray xml = yang2xml(kp::KivPresent::namespaceUri, "kiv-present", record);
        EXPECT_TRUE(wellFormed(xml)) << xml.toStdString();
        // The record must survive a serialize and parse round trip unchanged under ==.
        EXPECT_TRUE(readBack(xml) == record) << xml.toStdString();
        // Presence, not content, decides: the second case's empty manufacturer must still produce
        // its element.
        EXPECT_EQ(xml.contains("<hardware-manufacturer>"), c.manufacturerPresent) << xml.toStdString();
    }
}

// The resolver file's domain line is taken over its search line, and the trailing dot is dropped:
// "corp.example." becomes "corp.example". With only a nameserver line and a dotless host name, the
// windows-domain choice stays unset and a log line says so.
TEST_F(PresenceRecord, DomainCaseFromTheResolverOrAbsent)
{
    Configuration conf(QStringLiteral("[Announcement]\n"));
    ASSERT_TRUE(conf.ok);
    setResolvConf("domain corp.example.\nsearch other.example\n");
    {
        Platform platform;
        // Filled from the resolv.conf written just before. The result is read through the choice's
        // enum selector and union.
        setWindowsDomain(platform);
        Platform::WindowsDomain choice;
        ASSERT_TRUE(platform.getWindowsDomain(choice));
        Platform::WindowsDomain::WindowsDomainEnum selector;
        Platform::WindowsDomain::WindowsDomainUnion cases;
        choice.getWindowsDomain(selector, cases);
        EXPECT_EQ(selector, Platform::WindowsDomain::WindowsDomainEnum::Domain);
        Platform::WindowsDomain::Domain domain;
        ASSERT_TRUE(cases.get(domain));
        EXPECT_EQ(domain.getDomain(), QStringLiteral("corp.example"));
    }
    // A dotted host name could itself supply a domain, so the absent case cannot be shown on such
    // a machine.
    if (QHostInfo::localHostName().contains(QLatin1Char('.')))
        GTEST_SKIP() << "the host name names a domain: a machine without one cannot be shown here";
    setResolvConf("nameserver 127.0.0.1\n");
    // Created before setWindowsDomain so that its message is captured.
    LogCapture log;
    Platform platform;
    setWindowsDomain(platform);
    Platform::WindowsDomain choice;
    EXPECT_FALSE(platform.getWindowsDomain(choice));
    EXPECT_TRUE(log.text().contains(
        QStringLiteral("server.services.announcement] Not joined to a workgroup or domain, or unknown join status")))
        << log.text().toStdString();
}

// Runs the event loop on the main thread for each test, so notifier timers can fire while
// pumpUntil waits. TearDown drops the configuration before switching back.
class PresenceAnnouncements : public ::testing::Test {
protected:
    void SetUp() override { MainEventLoop::switchToUsingMainThread(true); }
    void TearDown() override
    {
        _conf.reset();
        MainEventLoop::switchToUsingMainThread(false);
    }
    // The factor scales a period into timer milliseconds. With 60000, period 3 gives 180000 ms;
    // with 20, period 1 gives 20 ms.
    void configure(const QString& factor)
    {
        // One store at a time: the old one's end would shut the new one down.
        _conf.reset();
        _conf = std::make_unique<Configuration>(QStringLiteral("[Management]\n__time_factor_ONLY_FOR_FTs=") + factor
                                                + QStringLiteral("\n"));
        ASSERT_TRUE(_conf->ok);
    }

    std::unique_ptr<Configuration> _conf;
    Owner _owner;
    // The session the manager serves. Its getId() appears as the record's nms-client-id.
    ClientSessionInfo _session{true};
};

// Order of calls under test: start announces at once; start again while running only changes the
// period; stop silences interface events; a later start announces again with the new interval.
// Destroying the manager forgets every station, and forget(owner) cuts a manager off from its
// owner.
TEST_F(PresenceAnnouncements, StartStopRestartAndForgetWithTheSession)
{
    configure(QStringLiteral("60000"));
    // Host names are crossed with the variable names. Both reverse start order and URL text order
    // give {b, a} for the forgotten list, so that check does not tell the two apart.
    const QUrl a(QStringLiteral("https://b.example:443/nms"));
    const QUrl b(QStringLiteral("https://a.example:8443/nms"));
    auto manager = std::make_unique<PresenceManager>(&_owner, &_session);

    manager->start(a, 3);
    ASSERT_EQ(_owner.sent.size(), 1u);
    EXPECT_EQ(_owner.sent[0].url, a);
    EXPECT_EQ(_owner.sent[0].stream, QStringLiteral("kiv-presence"));
    const kp::KivPresent first = readBack(_owner.sent[0].payload);
    EXPECT_EQ(first.getNextHeartbeat(), 3u);
    EXPECT_EQ(first.getNmsClientId(), _session.getId());
    EXPECT_EQ(first.getNotificationBaseGrouping().getMessageSeqNumber(), 0u);
    PresenceNotifier* notifierA = manager->notifier(a);
    ASSERT_NE(notifierA, nullptr);
    EXPECT_TRUE(notifierA->isActive());
    // 3 × 60000 = 180000.
    EXPECT_EQ(notifierA->interval(), 180000);

    // Re-timed while running: no announcement, the interval holds until the next restart, the
    // record keeps its first next-heartbeat.
    manager->start(a, 5);
    EXPECT_EQ(_owner.sent.size(), 1u);
    // period() already shows 5, while the running timer keeps 3 × 60000.
    EXPECT_EQ(notifierA->period(), 5u);
    EXPECT_EQ(notifierA->interval(), 180000);

    // A second station of the session gets a notifier and timer of its own.
    manager->start(b, 1);
    ASSERT_EQ(_owner.sent.size(), 2u);
    EXPECT_EQ(_owner.sent[1].url, b);
    ASSERT_NE(manager->notifier(b), nullptr);
    EXPECT_NE(manager->notifier(b), notifierA);
    // 1 × 60000 = 60000.
    EXPECT_EQ(manager->notifier(b)->interval(), 60000);

    // Stopped: interface events are ignored; started again: at once, with the new period.
    manager->stop(a);
    // Stopping a URL that was never started must leave everything as it was and send nothing.
    manager->stop(QUrl(QStringLiteral("https://unknown.example:443/")));
    EXPECT_FALSE(notifierA->isActive());
    // A NEW_ADDR event handed straight to a stopped notifier sends nothing: the count stays at 2.
    notifierA->networkInterfaceChangedSlot(NetworkInterfaceNotifier::NEW_ADDR, QStringLiteral("eth9"));
    EXPECT_EQ(_owner.sent.size(), 2u);
    manager->start(a, 5);
    ASSERT_EQ(_owner.sent.size(), 3u);
    EXPECT_EQ(_owner.sent[2].url, a);
    EXPECT_TRUE(notifierA->isActive());
    // 5 × 60000 = 300000; the re-timed period takes effect only on this restart.
    EXPECT_EQ(notifierA->interval(), 300000);
    // The announcement still says 3, not the 5 it was re-timed to.
    EXPECT_EQ(readBack(_owner.sent[2].payload).getNextHeartbeat(), 3u);

    // An interface event that changes no management address announces nothing.
    notifierA->networkInterfaceChangedSlot(NetworkInterfaceNotifier::IF_UP, QStringLiteral("eth9"));
    EXPECT_EQ(_owner.sent.size(), 3u);

    // Every station still held is forgotten, including a, which was stopped and started again.
    manager.reset();
    EXPECT_EQ(_owner.forgotten, (std::vector<QUrl>{b, a}));

    // An owner that goes first is told nothing more, and its announcements end.
    Owner other;
    // orphan reports to a second owner, so forgetting _owner is a different owner and must change
    // nothing.
    PresenceManager orphan(&other, &_session);
    orphan.start(a, 1);
    orphan.forget(&_owner);
    EXPECT_NE(orphan.notifier(a), nullptr);
    orphan.forget(&other);
    EXPECT_EQ(orphan.notifier(a), nullptr);
    orphan.start(b, 1);
    // Only the announcement from start(a, 1) before forget(&other). The later start(b, 1) sends
    // nothing.
    EXPECT_EQ(other.sent.size(), 1u);
}

// A period too long for the timer is held to the longest int interval, while the record keeps the
// full value. A manager keeps working after configure swaps the time factor: a new station at
// factor 20 gets 20 ms and announces repeatedly.
TEST_F(PresenceAnnouncements, PeriodsBeyondTheTimerStillRunAndHeartbeatsFollow)
{
    configure(QStringLiteral("60000"));
    PresenceManager manager(&_owner, &_session);
    const QUrl url(QStringLiteral("https://h.example:443/nms"));
    // A station's "period" of 2^32-1 minutes: held to the longest interval a timer runs.
    manager.start(url, 4294967295u);
    EXPECT_TRUE(manager.notifier(url)->isActive());
    EXPECT_EQ(manager.notifier(url)->interval(), std::numeric_limits<int>::max());
    EXPECT_EQ(readBack(_owner.sent.at(0).payload).getNextHeartbeat(), 4294967295u);

    // Replaces the configuration under the running manager. The notifier started next shows the
    // new factor in its interval.
    configure(QStringLiteral("20"));
    const QUrl fast(QStringLiteral("https://h.example:443/fast"));
    manager.start(fast, 1);
    EXPECT_EQ(manager.notifier(fast)->interval(), 20);
    const size_t before = _owner.sent.size();
    // At 20 ms a period, three timer-driven resends fit easily into 10 s. Every one must be for
    // fast: the clamped timer never fires in that time.
    ASSERT_TRUE(pumpUntil([&] { return _owner.sent.size() >= before + 3; }, 10000));
    for (size_t i = before; i < _owner.sent.size(); ++i)
        EXPECT_EQ(_owner.sent[i].url, fast);
}

// Runs the disabled test of this program named by filter inside a fresh namespace, after setup.
void runInNamespace(const char* filter, const std::vector<QStringList>& setup)
{
    // Needs root. The namespace's setup errors become skips or failures here, while the real
    // expectations run in the child.
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a network namespace and its interfaces needs root";
    TestNetns ns;
    QString reason;
    if (!ns.create(reason))
        GTEST_SKIP() << reason.toStdString();
    // Each step is an argument list for ip. The first failure stops the test with ip's output.
    for (const QStringList& args : setup) {
        QString out;
        ASSERT_TRUE(ns.ip(args, &out)) << args.join(QLatin1Char(' ')).toStdString() << ": " << out.toStdString();
    }
    QString output;
    // runInside reports exit code and output. gtest also exits 0 when a filter matches no test, so
    // success also requires the OK line for that exact name.
    const int code = ns.runInside(QLatin1String(filter), output);
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[       OK ] ") + QLatin1String(filter))) << output.toStdString();
}

// A veth pair in the namespace, both ends up (running) without addresses of their own making.
std::vector<QStringList> runningPair(const QString& name)
{
    // The peer is the name plus "p", e.g. "kvll" and "kvllp". addrgenmode none keeps the kernel
    // from adding its own IPv6 link-local address, so only the addresses a test adds exist.
    const QString peer = name + QLatin1Char('p');
    return {{"link", "add", name, "type", "veth", "peer", "name", peer},
            {"link", "set", name, "addrgenmode", "none"},
            {"link", "set", peer, "addrgenmode", "none"},
            {"link", "set", name, "up"},
            {"link", "set", peer, "up"}};
}

// Takes the left list by value and appends the right. This lets a namespace setup be written as
// one expression of concatenated step lists.
std::vector<QStringList> operator+(std::vector<QStringList> a, const std::vector<QStringList>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Interfaces that a station must, or must not, be told about.
const std::vector<QStringList> interfaceSetup = std::vector<QStringList>{{"link", "set", "lo", "up"}}
    // Up and running with only an address of the link-local /64.
    + runningPair(QStringLiteral("kvll")) + std::vector<QStringList>{{"addr", "add", "fe80::1/64", "dev", "kvll", "nodad"}}
    // The link-local /64, IPv4 and a link-local address outside fe80::/64.
    + runningPair(QStringLiteral("kvmix"))
    + std::vector<QStringList>{{"link", "set", "kvmix", "address", "02:00:00:00:00:AB"},
                               {"addr", "add", "fe80::1/64", "dev", "kvmix", "nodad"},
                               {"addr", "add", "10.1.2.3/24", "dev", "kvmix"},
                               {"addr", "add", "FE80:0:0:1::7/64", "dev", "kvmix", "nodad"},
                               // Down.
                               {"link", "add", "kvdown", "type", "veth", "peer", "name", "kvdownp"},
                               {"addr", "add", "10.9.0.1/24", "dev", "kvdown"},
                               // Up but not running: a veth whose peer is down has no carrier.
                               {"link", "add", "kvnocar", "type", "veth", "peer", "name", "kvnocarp"},
                               {"addr", "add", "10.8.0.1/24", "dev", "kvnocar"},
                               {"link", "set", "kvnocar", "up"}};

// The setup has lo up, kvll with only fe80::1/64, and kvmix with IPv4 and an address outside
// fe80::/64. kvdown is never brought up; kvnocar is up, but its peer is down.
TEST(PresenceInterfaces, OnlyUpRunningNonLoopbackWithAddressesOutsideTheLinkLocal64)
{
    runInNamespace("PresenceInterfaces.DISABLED_Inside", interfaceSetup);
}

// Runs only inside the namespace, started by runInNamespace. Only kvmix qualifies. Its MAC, set in
// upper case, must come back lower case. fe80::1/64 is dropped from it, while FE80:0:0:1::7 is
// kept and written in lower case.
TEST(PresenceInterfaces, DISABLED_Inside)
{
    Configuration conf(QStringLiteral("[Announcement]\n"));
    ASSERT_TRUE(conf.ok);
    const ManagementAddresses addresses = buildManagementAddresses();
    ASSERT_EQ(addresses.getInterfaces().size(), 1);
    const ManagementAddresses::Interface& listed = addresses.getInterfaces().at(0);
    EXPECT_EQ(listed.getName(), QStringLiteral("kvmix"));
    EXPECT_EQ(listed.getHardwareAddress(), QStringLiteral("02:00:00:00:00:ab"));
    QStringList texts;
    for (const auto& a : listed.getIpAddresses()) {
        QString text;
        // Each entry is a union; get(text) reads its text form.
        a.get(text);
        texts << text;
    }
    // Sorted because the order of addresses within an interface is not fixed by this test.
    texts.sort();
    EXPECT_EQ(texts, (QStringList{QStringLiteral("10.1.2.3"), QStringLiteral("fe80:0:0:1::7")}));
}

TEST(PresenceInterfaces, AnAddressChangeGivesOneAnnouncementAndRestartsThePeriod)
{
    runInNamespace("PresenceInterfaces.DISABLED_ChangeInside",
                   std::vector<QStringList>{{"link", "set", "lo", "up"}} + runningPair(QStringLiteral("kvwatch"))
                       + std::vector<QStringList>{{"addr", "add", "10.5.0.1/24", "dev", "kvwatch"}}
                       + runningPair(QStringLiteral("kvll")));
}

// Factor 1000 makes period 60 a 60000 ms timer. The interface notifier is started before the
// manager so that the kernel's address events reach it.
TEST(PresenceInterfaces, DISABLED_ChangeInside)
{
    MainEventLoop::switchToUsingMainThread(true);
    Configuration conf(QStringLiteral("[Management]\n__time_factor_ONLY_FOR_FTs=1000\n"));
    ASSERT_TRUE(conf.ok);
    startNetworkInterfaceNotifier();
    Owner owner;
    ClientSessionInfo session(true);
    {
        PresenceManager manager(&owner, &session);
        const QUrl url(QStringLiteral("https://h.example:443/nms"));
        manager.start(url, 60);
        ASSERT_EQ(owner.sent.size(), 1u);
        const auto run = [](const QStringList& args) {
            QProcess ip;
            ip.start(QStringLiteral("ip"), args);
            return ip.waitForFinished(10000) && ip.exitCode() == 0;
        };
        // Nothing visible to a station: an address of the link-local /64.
        ASSERT_TRUE(run({"addr", "add", "fe80::9/64", "dev", "kvll", "nodad"}));
        pumpUntil([] { return false; }, 1500);
        // 1.5 s later nothing more has been sent.
        EXPECT_EQ(owner.sent.size(), 1u);

        // Without a restart, the timer would now have at most 57 of its 60 seconds left.
        pumpUntil([] { return false; }, 1500);
        // About 3 s into the 60 s period, an address visible to stations is added.
        ASSERT_TRUE(run({"addr", "add", "10.5.0.2/24", "dev", "kvwatch"}));
        ASSERT_TRUE(pumpUntil([&] { return owner.sent.size() >= 2; }, 5000));
        // Above 59000 ms left only if the change restarted the timer, since roughly 57000 would
        // remain otherwise.
        EXPECT_GT(manager.notifier(url)->remainingTime(), 59000);
        // The events that follow the one change bring nothing more.
        pumpUntil([] { return false; }, 1500);
        ASSERT_EQ(owner.sent.size(), 2u);
        const kp::KivPresent record = readBack(owner.sent[1].payload);
        const auto& interfaces = record.getManagementAddressesGrouping().getManagementAddresses().getInterfaces();
        ASSERT_EQ(interfaces.size(), 1);
        EXPECT_EQ(interfaces.at(0).getName(), QStringLiteral("kvwatch"));
        EXPECT_EQ(interfaces.at(0).getIpAddresses().size(), 2);
    }
    // Called after the block has destroyed the manager, and in the reverse order of setup.
    stopNetworkInterfaceNotifier();
    MainEventLoop::switchToUsingMainThread(false);
}

} // namespace
