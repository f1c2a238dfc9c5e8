// The DNS-SD backend against a dnsmasq of the test's own: a browse with its instances, the
// service types of a domain, a silent server, a cancel mid-browse, refusals.
#include "DiscoveryFixture.h"
#include "Dnsmasq.h"

#include "discovery/DNSSDAdapter.h"
#include "discovery/DNSSDQuery.h"

#include <QElapsedTimer>
#include <QSet>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <climits>

using namespace kiv;
using namespace sdtest;

namespace {

// The fixture starts dnsmasq with records() and exports its address before DiscoveryFixture::SetUp
// and before the adapter is created. records() is virtual, so a subclass changes what dnsmasq
// serves.
class Dnssd : public DiscoveryFixture {
protected:
    void SetUp() override
    {
        if (!Dnsmasq::installed())
            GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps.sh installs it)";
        // records() is called here rather than in a constructor, so a subclass override is the one
        // used.
        ASSERT_TRUE(dns.start(records())) << dns.output().toStdString();
        qputenv("KIV_DNS_SERVERS", dns.servers());
        DiscoveryFixture::SetUp();
        // A 1500 ms timeout keeps the silent-server test short.
        DynConf::instance().setValue(QStringLiteral("DNS_SD"), QStringLiteral("timeout"), QVariant(1500), false);
        adapter.reset(createDnsSdAdapter(serviceDispatcher(), protocols->getProtocolDispatcher()));
        ASSERT_EQ(adapter->start(), 0);
    }
    void TearDown() override
    {
        // The adapter was built from the fixture's dispatchers, so it is released before the
        // fixture tears them down.
        adapter.reset();
        DiscoveryFixture::TearDown();
        qunsetenv("KIV_DNS_SERVERS");
    }
    // Runs the event loop until the condition holds or the time is up.
    template <class Condition>
    static bool waitFor(Condition condition, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!condition() && clock.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        // The condition is evaluated once more after the loop, so a condition that became true
        // during the last pass still counts.
        return condition();
    }

    virtual QStringList records() const { return browseRecords(); }

    Dnsmasq dns;
    std::unique_ptr<ProtocolInstance> adapter;
};

// A domain that names more service types than one list answer carries, each of them twice.
class DnssdCrowdedTypes : public Dnssd {
protected:
    // 1100 distinct types listed twice makes 2200 PTR records, more than one list answer carries.
    QStringList records() const override
    {
        QStringList r;
        for (int round = 0; round < 2; ++round)
            for (int i = 0; i < 1100; ++i)
                r << QStringLiteral("--ptr-record=_services._dns-sd._udp.example.test,_t%1._tcp.example.test").arg(1000 + i);
        return r;
    }
};

TEST_F(Dnssd, BrowseReportsEveryResolvedInstanceAndOneFinalEvent)
{
    Client c(registry());
    LogCapture log;
    ASSERT_EQ(execute(c, 1, "_kivtest._tcp", KIV_SD_BACKEND_TYPE_DNS_SD, 0, "example.test"), 0);
    // Wait for the final event, then let any late extra events arrive before counting again.
    ASSERT_TRUE(waitFor([&] { return c.finalEvents() == 1; }, 5000));
    settle();
    EXPECT_EQ(c.finalEvents(), 1);
    // The last result is the final event; the ones before it are the resolved instances.
    std::vector<Client::Result> found(c.results.begin(), c.results.end() - 1);
    // "one" has PTR and TXT records but no SRV record, so it yields no result.
    ASSERT_EQ(found.size(), 2u) << "the instance without SRV gives none";
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.instance < b.instance; });
    const QString type = QStringLiteral("._kivtest._tcp.example.test");
    EXPECT_EQ(found[0].instance, QStringLiteral("three") + type);
    // "three" has SRV priority 20 (port 7000) given first and priority 5 (port 7001) given second;
    // the value 5 wins.
    EXPECT_EQ(found[0].host, QStringLiteral("localhost")) << "the lowest priority value, not the first record";
    EXPECT_EQ(found[0].port, 7001);
    EXPECT_EQ(found[1].instance, QStringLiteral("two") + type);
    EXPECT_EQ(found[1].port, 5060);
    // The TXT "k=v,k2=,,a=b=c" splits at the first '=' of each string: "k2=" gives an empty value,
    // the empty string gives ("", ""), and "a=b=c" gives ("a", "b=c").
    const std::vector<std::pair<QString, QByteArray>> two{{"k", "v"}, {"k2", ""}, {"", ""}, {"a", "b=c"}};
    EXPECT_EQ(found[1].properties, two);
    for (const auto& r : found) {
        EXPECT_EQ(r.transport, 1u);
        // 76780660 is textHash("DNS_SD"), as TextHashNamesBackendsAndDomains shows.
        EXPECT_EQ(r.backendId, 76780660u);
        EXPECT_EQ(r.handle, 1u);
    }
    // Across the whole browse, exactly one failed lookup is logged.
    EXPECT_EQ(log.count("Error executing DNS-SD query: ErrorFailed"), 1);
}

// The templates give _other._udp and _tpl._tcp, and dnsmasq lists _kivtest._tcp, _other._udp and
// _outside._tcp.elsewhere.test. _other._udp appears in both sources but is counted once, which
// leaves 4 types.
TEST_F(Dnssd, TypeDiscoveryListsTemplateTypesThenTheDomainsOnce)
{
    writeTemplate(QStringLiteral("_tpl._tcp.sdt"), "[dns-sd]\nquery=_tpl._tcp\n");
    writeTemplate(QStringLiteral("_other._udp.sdt"), "[dns-sd]\nquery=_other._udp\n");
    Client c(registry());
    uint64_t request = 0;
    ASSERT_EQ(discoverTypes(c, "example.test", request), 0);
    ASSERT_TRUE(waitFor([&] { return !c.types.empty(); }, 5000));
    EXPECT_EQ(c.types[0].first, request);
    const QStringList types = c.types[0].second;
    ASSERT_EQ(types.size(), 4) << types.join(QLatin1Char(' ')).toStdString();
    // Template types come first, sorted, so _other._udp is ahead of _tpl._tcp.
    EXPECT_EQ(types.mid(0, 2), (QStringList{"_other._udp", "_tpl._tcp"}));
    EXPECT_TRUE(types.contains(QStringLiteral("_kivtest._tcp")));
    EXPECT_TRUE(types.contains(QStringLiteral("_outside._tcp.elsewhere.test"))) << "outside the domain: reported whole";
}

TEST_F(DnssdCrowdedTypes, TypeDiscoveryAnswersWithWhatOneListCarries)
{
    writeTemplate(QStringLiteral("_tpl._tcp.sdt"), "[dns-sd]\nquery=_tpl._tcp\n");
    Client c(registry());
    LogCapture log;
    uint64_t request = 0;
    ASSERT_EQ(discoverTypes(c, "example.test", request), 0);
    ASSERT_TRUE(waitFor([&] { return !c.types.empty(); }, 8000)) << log.text();
    const QStringList types = c.types[0].second;
    // The one template type plus 1100 distinct discovered types exceed CppXdr::MAX_ARRAY, so the
    // list is cut to exactly that size.
    ASSERT_EQ(types.size(), int(CppXdr::MAX_ARRAY));
    EXPECT_EQ(types[0], QStringLiteral("_tpl._tcp")) << "the templates' types come first";
    EXPECT_EQ(types.size(), QSet<QString>(types.begin(), types.end()).size()) << "each type once";
    EXPECT_EQ(log.count("service types, the others are left out"), 1);
    // Each warning is logged once, even though the template's type also takes a slot.
    EXPECT_EQ(log.count("service types are more than one answer carries"), 1) << "with the template's type";
}

TEST_F(Dnssd, NamesNotFoundEndQuietly)
{
    Client c(registry());
    LogCapture log;
    // No PTR records exist for _none._tcp.example.test, so the browse ends with only its final
    // event.
    ASSERT_EQ(execute(c, 1, "_none._tcp", 0, 0, "example.test"), 0);
    ASSERT_TRUE(waitFor([&] { return c.finalEvents() == 1; }, 5000));
    EXPECT_EQ(c.results.size(), 1u);
    EXPECT_TRUE(log.contains("The PTR query for _none._tcp.example.test. resulted in an error"));
    EXPECT_FALSE(log.contains("Error executing DNS-SD query")) << "not found is no manager error";

    // "_sip" names neither _udp nor _tcp, so it is refused synchronously and never reaches
    // dnsmasq.
    EXPECT_EQ(execute(c, 2, "_sip", 0, 0, "example.test"), KIV_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(log.contains("Either _udp or _tcp must be specified for DNS-SD queries."));
}

TEST_F(Dnssd, SilentServerTimesOutAndCancelEndsWithoutEvent)
{
    // SIGSTOP keeps dnsmasq from answering, so query 1 can only end through the 1500 ms timeout.
    dns.pause();
    Client c(registry());
    LogCapture log;
    ASSERT_EQ(execute(c, 1, "_kivtest._tcp", 0, 0, "example.test"), 0);
    ASSERT_EQ(execute(c, 2, "_kivtest._tcp", 0, 0, "example.test"), 0);
    // Query 2 is cancelled before any answer could come, and it must produce no final event.
    EXPECT_EQ(cancel(c, 2), 0);
    ASSERT_TRUE(waitFor([&] { return c.finalEvents() == 1; }, 6000));
    EXPECT_TRUE(log.contains("Timeout discovering services for _kivtest._tcp.example.test."));
    // An extra 300 ms gives a late final event from the cancelled query time to show up.
    waitFor([] { return false; }, 300);
    ASSERT_EQ(c.results.size(), 1u);
    EXPECT_EQ(c.results[0].handle, 1u) << "the cancelled query has no final event";
    // SIGCONT, so the fixture's teardown finds a running dnsmasq.
    dns.resume();
}

TEST_F(Dnssd, StoppedBackendAnswersAsAbsent)
{
    ASSERT_EQ(adapter->stop(), 0);
    EXPECT_FALSE(adapter->isRunning());
    Client c(registry());
    LogCapture log;
    // A stopped backend refuses the query, so no handle 1 exists and the cancel fails with invalid
    // handle.
    EXPECT_EQ(execute(c, 1, "_kivtest._tcp", 0, 0, "example.test"), KIV_ERR_SERVICE_UNAVAILABLE);
    EXPECT_EQ(cancel(c, 1), KIV_ERR_INVALID_HANDLE);
    // ClientGone still succeeds with the backend stopped.
    EXPECT_EQ(clientDispatcher().broadcast(c.session, fid::ClientGone), 0);
}

} // namespace

namespace {

TEST_F(Dnssd, BackendSwitchedOffMidBrowseSendsTheFinalEvent)
{
    // Paused, so the browse is still pending when the backend is switched off.
    dns.pause();
    Client c(registry());
    ASSERT_EQ(execute(c, 1, "_kivtest._tcp", 0, 0, "example.test"), 0);
    setEnabled("DNS_SD", false);
    // Checked without waiting: switching the backend off delivers the final event synchronously.
    EXPECT_EQ(c.finalEvents(), 1);
    dns.resume();
}

// One answer naming more instances than a browse resolves: the first 256 are, the rest is named
// in a warning, and the browse still ends once.
TEST(DnssdMany, AnAnswerStartsAtMost256Resolutions)
{
    if (!Dnsmasq::installed())
        GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps.sh installs it)";
    QStringList records;
    // 300 instance PTR records in one answer, beyond the 256 a browse resolves.
    for (int i = 0; i < 300; ++i)
        records << QStringLiteral("--ptr-record=_many._udp.example.test,i%1._many._udp.example.test").arg(i);
    Dnsmasq dns;
    ASSERT_TRUE(dns.start(records)) << dns.output().toStdString();
    qputenv("KIV_DNS_SERVERS", dns.servers());
    MainEventLoop::switchToUsingMainThread(true);
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("kiv.ini"));
    QFile file(ini);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[DNS_SD]\ntimeout=10000\n");
    file.close();
    ASSERT_EQ(DynConf::init(ini, LoggerRepository::getLogger("server")), 0);
    {
        DNSSDQuery query(1, 1, nullptr, true);
        int errors = 0;
        int completions = 0;
        QObject::connect(&query, &DNSSDQuery::error, [&](int) { ++errors; });
        QObject::connect(&query, &DNSSDQuery::completed, [&](uint32_t, uint64_t) { ++completions; });
        kiv_psb_sd_query_attr attributes{utf8("_many._udp"), utf8("example.test"), ~uint64_t(0)};
        LogCapture log;
        ASSERT_EQ(query.start(attributes), 0);
        QElapsedTimer clock;
        clock.start();
        while (completions == 0 && clock.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        EXPECT_EQ(completions, 1);
        // None of the instances has an SRV or TXT record, so each resolution that is started fails
        // once. The error count therefore equals DNSSDQuery::MaxInstances, not 300.
        EXPECT_EQ(errors, DNSSDQuery::MaxInstances) << "no instance has SRV or TXT";
        EXPECT_TRUE(log.contains("names 300 instances; only the first 256 are resolved"));
    }
    DynConf::shutdown();
    MainEventLoop::switchToUsingMainThread(false);
    qunsetenv("KIV_DNS_SERVERS");
}

} // namespace

namespace {

// [DNS_SD] timeout beyond the timer's range: a wrapped, negative interval would never fire and
// the browse would never complete, so it is clamped to the largest interval.
TEST(DnssdTimeout, TimeoutsPastTheTimerRangeAreClamped)
{
    struct Case {
        const char* configured;
        int interval;
    };
    // 2147483647 is INT_MAX and is kept; 2147483648 and 4294967295 do not fit an int and must come
    // out as INT_MAX, not as a wrapped negative value.
    const Case cases[] = {
        {"0", 0},
        {"1500", 1500},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"4294967295", INT_MAX},
    };
    // Nothing listens there: the query only has to be started.
    qputenv("KIV_DNS_SERVERS", "127.0.0.1:9");
    MainEventLoop::switchToUsingMainThread(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        QTemporaryDir dir;
        const QString ini = dir.filePath(QStringLiteral("kiv.ini"));
        QFile file(ini);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("[DNS_SD]\ntimeout=") + c.configured + "\n");
        file.close();
        ASSERT_EQ(DynConf::init(ini, LoggerRepository::getLogger("server")), 0);
        {
            DNSSDQuery query(1, 1, nullptr, true);
            kiv_psb_sd_query_attr attributes{utf8("_kivtest._tcp"), utf8("example.test"), ~uint64_t(0)};
            ASSERT_EQ(query.start(attributes), 0);
            // The timeout timer is found as a child QObject of the query and inspected directly.
            const QTimer* timer = query.findChild<QTimer*>();
            ASSERT_NE(timer, nullptr);
            EXPECT_TRUE(timer->isActive());
            EXPECT_EQ(timer->interval(), c.interval);
        }
        // Shut down each round, so the next case's DynConf::init reads its own file.
        DynConf::shutdown();
    }
    MainEventLoop::switchToUsingMainThread(false);
    qunsetenv("KIV_DNS_SERVERS");
}

} // namespace
