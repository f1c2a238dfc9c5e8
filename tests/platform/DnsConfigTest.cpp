/*
 * Tests that kiv::getDnsConfig reads the local domain and search suffixes from the resolver file
 * named by KIV_RESOLV_CONF, both for the whole host and for one interface, and that DnsConfig
 * prints and compares as expected. Each case writes the file into a temporary directory, points
 * the variable at it, and passes getDnsConfig a Capture future that copies the result and counts
 * its calls and its own deletion. The helpers check both counts right after the call returns, so
 * the lookup has to deliver its result and delete the future before returning. TearDown clears the
 * variable so later tests read the default file again.
 */
#include "log/Logger.h"
#include "platform/DnsConfig.h"

#include <QFile>
#include <QNetworkInterface>
#include <QTemporaryDir>
#include <QTextStream>

#include <gtest/gtest.h>

using kiv::DnsConfig;

namespace {

// Future handed to getDnsConfig, which takes ownership of it. It writes the result into the
// caller's DnsConfig and counts deliveries and its own destruction, so a test can see exactly one
// of each.
class Capture : public kiv::DnsConfigFuture {
public:
    Capture(DnsConfig& out, int& calls, int& deleted)
        : _out(out)
        , _calls(calls)
        , _deleted(deleted)
    {
    }
    ~Capture() override { ++_deleted; }
    void setResult(const DnsConfig& config) override
    {
        _out = config;
        ++_calls;
    }

private:
    // These references point at locals of hostWide or forInterface, so the Capture must be gone
    // before those return; the deleted count checks that it is.
    DnsConfig& _out;
    int& _calls;
    int& _deleted;
};

class DnsConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(_dir.isValid()); }
    void TearDown() override { qunsetenv("KIV_RESOLV_CONF"); }

    // Truncate makes every call replace the whole file, so a case in a loop never sees lines left
    // over from the case before it.
    void writeResolvConf(const char* text)
    {
        QString path = _dir.filePath(QStringLiteral("resolv.conf"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        qputenv("KIV_RESOLV_CONF", path.toLocal8Bit());
    }

    DnsConfig hostWide()
    {
        // "unset" differs from every expected value, so a result that was never written fails the
        // comparison instead of passing by chance.
        DnsConfig result(QStringLiteral("unset"));
        int calls = 0;
        int deleted = 0;
        kiv::getDnsConfig(kiv::LoggerRepository::getLogger("test"), new Capture(result, calls, deleted));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(deleted, 1);
        return result;
    }

    DnsConfig forInterface(const QNetworkInterface& interface)
    {
        DnsConfig result(QStringLiteral("unset"));
        int calls = 0;
        int deleted = 0;
        kiv::getDnsConfig(interface, kiv::LoggerRepository::getLogger("test"), new Capture(result, calls, deleted));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(deleted, 1);
        return result;
    }

    QTemporaryDir _dir;
};

TEST_F(DnsConfigTest, HostWideDomainFromTheResolverFile)
{
    struct Case {
        const char* file;
        DnsConfig expected;
    };
    // The third case shows that the last domain line wins and that text after ';' is dropped. The
    // fifth shows that a bare "domain" line and a line starting with ';' both leave the config
    // null.
    const Case cases[] = {
        {"# generated\nnameserver 192.0.2.53\ndomain corp.example\n", DnsConfig(QStringLiteral("corp.example"))},
        // Without a domain line the first search entry stands in.
        {"search lab.example example\n", DnsConfig(QStringLiteral("lab.example"))},
        {"domain old.example\ndomain new.example ; trailing comment\n", DnsConfig(QStringLiteral("new.example"))},
        {"nameserver 192.0.2.53\noptions ndots:2\n", DnsConfig::null},
        {"domain\n;domain commented.example\n", DnsConfig::null},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeResolvConf(c.file);
        EXPECT_EQ(hostWide(), c.expected);
    }
    // A resolver file that does not exist gives a null config rather than an error.
    qputenv("KIV_RESOLV_CONF", _dir.filePath(QStringLiteral("missing")).toLocal8Bit());
    EXPECT_TRUE(hostWide().isNull());
}

TEST_F(DnsConfigTest, InterfaceGetsDomainAndSearchOrder)
{
    writeResolvConf("nameserver 192.0.2.53\ndomain corp.example\nsearch corp.example example\n");
    QNetworkInterface lo;
    QNetworkInterface other;
    // Keeps the last loopback interface and the first interface that is not loopback.
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        if (i.flags().testFlag(QNetworkInterface::IsLoopBack))
            lo = i;
        else if (!other.isValid())
            other = i;
    }
    if (lo.isValid()) {
        // Loopback gets a null config even though the file names a domain.
        EXPECT_TRUE(forInterface(lo).isNull());
    }
    if (!other.isValid())
        GTEST_SKIP() << "the host has no interface besides loopback";
    DnsConfig config = forInterface(other);
    EXPECT_EQ(config.localDomain(), QStringLiteral("corp.example"));
    EXPECT_EQ(config.searchSuffixes(), (QStringList{QStringLiteral("corp.example"), QStringLiteral("example")}));
}

TEST(DnsConfigValueTest, TextFormAndDefaultDomain)
{
    // operator<< writes through a buffered QTextStream; flush() moves the text into s before it is
    // returned.
    auto text = [](const DnsConfig& c) {
        QString s;
        QTextStream out(&s);
        out << c;
        out.flush();
        return s;
    };
    DnsConfig full(QStringLiteral("a.b"));
    full.setSearchSuffixes({QStringLiteral("a.b"), QStringLiteral("b")});
    // Each suffix is followed by a comma, so two suffixes give "a.b,b,".
    EXPECT_EQ(text(full), QStringLiteral("local_domain=a.b search_suffixes=a.b,b,"));
    // A null config prints nothing at all, while an empty domain still prints both keys with empty
    // values.
    EXPECT_EQ(text(DnsConfig::null), QString());
    EXPECT_EQ(text(DnsConfig(QStringLiteral(""))), QStringLiteral("local_domain= search_suffixes="));

    // An empty domain has no default domain, yet the config is not null.
    EXPECT_TRUE(DnsConfig(QStringLiteral("")).getDefaultDomain().isNull());
    EXPECT_FALSE(DnsConfig(QStringLiteral("")).isNull());
    // With no domain set, the default domain falls back to the first search suffix, and the suffix
    // alone makes the config non-null.
    DnsConfig suffixOnly;
    suffixOnly.setSearchSuffixes({QStringLiteral("x.example")});
    EXPECT_EQ(suffixOnly.getDefaultDomain(), QStringLiteral("x.example"));
    EXPECT_FALSE(suffixOnly.isNull());
    EXPECT_NE(suffixOnly, DnsConfig::null);
}

} // namespace
