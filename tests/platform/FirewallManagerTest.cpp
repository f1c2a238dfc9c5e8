/*
 * Tests FirewallManager's nftables rules inside a throwaway network namespace, so the host ruleset
 * is never touched. The FirewallManagerTest cases create a TestNetns, rerun this binary inside it
 * on a single DISABLED_ test, and judge the result from the child's exit code and gtest output.
 * The FirewallInNetns tests hold the real checks and do not run by default. Each of them points
 * KIV_STATE_DIR at a temporary directory, so the registry record of the rules lands there.
 */
#include "log/Logger.h"
#include "TestNetns.h"
#include "platform/FirewallManager.h"
#include "platform/NftTable.h"
#include "platform/RegistryKey.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Lists the inet table kiv. Stdout and stderr are joined, so an error such as a missing table
// shows up in the returned text.
QString listOurTable()
{
    QByteArray out;
    QByteArray err;
    runProgram(kiv::NftTable::program(), {QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"),
                                          QStringLiteral("kiv")},
               &out, &err);
    return QString::fromLocal8Bit(out + err);
}

// Counts non-overlapping occurrences, which is how the tests see that a rule was added once and
// not twice.
int countOf(const QString& text, const QString& what)
{
    return text.count(what);
}

TEST(FirewallManagerTest, RulesInANetworkNamespace)
{
    // An empty program path means nft was not found, so nothing here can run.
    if (kiv::NftTable::program().isEmpty())
        GTEST_SKIP() << "nftables is not installed (scripts/install-deps.sh installs it)";
    TestNetns ns;
    QString reason;
    if (!ns.create(reason))
        GTEST_SKIP() << reason.toStdString();
    QString output;
    int code = ns.runInside(QStringLiteral("FirewallInNetns.DISABLED_RsvpAndTcpPorts"), output);
    EXPECT_EQ(code, 0) << output.toStdString();
    // The child must report OK and not SKIPPED; a skipped inner test also exits 0 and would
    // otherwise look like a pass.
    EXPECT_TRUE(output.contains(QLatin1String("[       OK ]"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QLatin1String("[  SKIPPED ]"))) << output.toStdString();
}

TEST(FirewallManagerTest, WithoutNetAdminTheRuleIsRefused)
{
    if (kiv::NftTable::program().isEmpty())
        GTEST_SKIP() << "nftables is not installed (scripts/install-deps.sh installs it)";
    // Calling setpriv --help with a non-zero result is taken to mean setpriv cannot be run.
    if (runProgram(QStringLiteral("setpriv"), {QStringLiteral("--help")}) != 0)
        GTEST_SKIP() << "setpriv (util-linux) is missing: cannot drop CAP_NET_ADMIN";
    TestNetns ns;
    QString reason;
    if (!ns.create(reason))
        GTEST_SKIP() << reason.toStdString();
    QString output;
    // setpriv removes net_admin from the bounding and inheritable sets, so the child runs without
    // that capability. The child passes only if allowRsvp fails, and its output must carry the
    // permission message.
    int code = ns.runInside(QStringLiteral("FirewallInNetns.DISABLED_WithoutRights"), output,
                            {QStringLiteral("setpriv"), QStringLiteral("--bounding-set=-net_admin"),
                             QStringLiteral("--inh-caps=-net_admin")});
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("[       OK ]"))) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String(" KIV requires administrative permissions."))) << output.toStdString();
}

// Runs only inside the namespace made by the test above: it changes the namespace's ruleset.
TEST(FirewallInNetns, DISABLED_RsvpAndTcpPorts)
{
    QTemporaryDir state;
    qputenv("KIV_STATE_DIR", state.path().toLocal8Bit());
    kiv::FirewallManager firewall;
    ASSERT_TRUE(firewall.isIncomingRsvpSupported());

    // Calling allowRsvp twice must succeed both times and still leave a single rule, as the count
    // below checks.
    ASSERT_TRUE(firewall.allowRsvp());
    ASSERT_TRUE(firewall.allowRsvp());
    QString table = listOurTable();
    EXPECT_EQ(countOf(table, QStringLiteral("meta l4proto rsvp accept comment \"Orvan Kivora (KIV): allow RSVP\"")), 1)
        << table.toStdString();
    // The base chain hooks input with an accept policy, so the table on its own drops no traffic.
    EXPECT_TRUE(table.contains(QLatin1String("hook input priority filter; policy accept;"))) << table.toStdString();

    // The rule is recorded beside the ruleset.
    auto rule = kiv::RegistryKey::open(kiv::RegistryKey::LocalMachine,
                                       QStringLiteral("SOFTWARE\\Orvan Systems\\Kivora\\Firewall\\Rules\\Orvan Kivora (KIV): allow RSVP"),
                                       kiv::RegistryKey::Read, false);
    ASSERT_TRUE(rule);
    QVariant v;
    ASSERT_TRUE(rule->getValue(QStringLiteral("Protocol"), v));
    // Protocol holds the protocol number recorded for the RSVP rule, and Applied shows that it is
    // in force.
    EXPECT_EQ(v.toUInt(), 46u);
    ASSERT_TRUE(rule->getValue(QStringLiteral("Applied"), v));
    EXPECT_EQ(v.toUInt(), 1u);

    ASSERT_TRUE(firewall.allowTcpPort(8443, "kiv test port"));
    table = listOurTable();
    EXPECT_EQ(countOf(table, QStringLiteral("tcp dport 8443 accept")), 1) << table.toStdString();

    // Another owner's name on the same port is refused and changes nothing.
    EXPECT_FALSE(firewall.allowTcpPort(8443, "someone else"));
    EXPECT_FALSE(firewall.disallowTcpPort(8443, "someone else"));
    EXPECT_EQ(countOf(listOurTable(), QStringLiteral("tcp dport 8443 accept")), 1);
    // A port that was never opened cannot be closed.
    EXPECT_FALSE(firewall.disallowTcpPort(9000, "kiv test port"));
    // Port 0 is refused.
    EXPECT_FALSE(firewall.allowTcpPort(0, "zero"));

    // Closing the port removes only its own rule; the RSVP rule stays.
    ASSERT_TRUE(firewall.disallowTcpPort(8443, "kiv test port"));
    table = listOurTable();
    EXPECT_FALSE(table.contains(QLatin1String("dport 8443"))) << table.toStdString();
    EXPECT_TRUE(table.contains(QLatin1String("l4proto rsvp"))) << table.toStdString();

    // disallowRsvp removes both the nft rule and its registry record.
    ASSERT_TRUE(firewall.disallowRsvp());
    table = listOurTable();
    EXPECT_FALSE(table.contains(QLatin1String("rsvp"))) << table.toStdString();
    EXPECT_EQ(kiv::RegistryKey::open(kiv::RegistryKey::LocalMachine,
                                     QStringLiteral("SOFTWARE\\Orvan Systems\\Kivora\\Firewall\\Rules\\Orvan Kivora (KIV): allow RSVP"),
                                     kiv::RegistryKey::Read, false),
              nullptr);
    qunsetenv("KIV_STATE_DIR");
}

TEST(FirewallInNetns, DISABLED_WithoutRights)
{
    QTemporaryDir state;
    qputenv("KIV_STATE_DIR", state.path().toLocal8Bit());
    kiv::FirewallManager firewall;
    // Without CAP_NET_ADMIN, allowRsvp returns false; the outer test looks for the message it
    // prints.
    EXPECT_FALSE(firewall.allowRsvp());
    qunsetenv("KIV_STATE_DIR");
}

} // namespace
