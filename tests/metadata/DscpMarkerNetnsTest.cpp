// DSCP marking by QoS policies in a network namespace of the test's own: the policy keys and
// their values in the key/value store, the nftables rules of the output chain, the clean-ups at
// a marker's construction and destruction, the refusals (protocol, missing policy, rights), and
// the queue that changes the rules off the caller's thread.
#include "metadata/rules/DscpMarker.h"
#include "metadata/rules/GroupPolicy.h"
#include "metadata/rules/QosRuleQueue.h"

#include "OutputCapture.h"
#include "../platform/TestNetns.h"
#include "log/Logger.h"
#include "platform/NftTable.h"
#include "platform/RegistryKey.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define KIV_TEST_LSAN 1
#endif

using namespace kiv;

namespace {

// Builds a FiveTuple from text addresses and a raw protocol number. The number is cast without a
// check, so values with no protocol name, such as 1, reach setDscp unchanged.
FiveTuple tuple(const char* src, quint16 sport, const char* dst, quint16 dport, int protocol)
{
    const QHostAddress s(QString::fromLatin1(src));
    const QHostAddress d(QString::fromLatin1(dst));
    return FiveTuple(NetAddr(sport, s), NetAddr(dport, d), static_cast<kiv_ip_protocol>(protocol));
}

// Opens one policy key under the QoS policies path of the local-machine hive in the test's state
// directory. The tests rely on it returning null when the key does not exist.
std::unique_ptr<RegistryKey> qosKey(const QString& name)
{
    return RegistryKey::open(RegistryKey::LocalMachine, GroupPolicy::qosPoliciesKeyPath + name, RegistryKey::AllAccess,
                             false);
}

QString value(const QString& policy, const char* name)
{
    auto key = qosKey(policy);
    QVariant v;
    if (!key || !key->getValue(QLatin1String(name), v))
        return QStringLiteral("<none>");
    return v.toString();
}

// Lists the rules of the output chain in the table named GroupPolicy::chainName. The error is
// dropped, so a table that does not exist yet gives an empty list.
QList<NftTable::Rule> rules()
{
    QList<NftTable::Rule> list;
    QString error;
    NftTable(GroupPolicy::chainName, QStringLiteral("output")).listRules(list, error);
    return list;
}

// Runs one DISABLED_ test, chosen by filter, inside a new network namespace. A GTEST_SKIP here
// only returns from this helper, which is enough because each caller has nothing after the call.
void runInNamespace(const char* filter, const QStringList& wrapper = {})
{
    // Checked before the namespace is created, so a machine without nftables skips the test
    // instead of failing it.
    if (NftTable::program().isEmpty())
        GTEST_SKIP() << "nftables is not installed (scripts/install-deps.sh installs it)";
    TestNetns ns;
    QString reason;
    if (!ns.create(reason))
        GTEST_SKIP() << reason.toStdString();
    QString output;
    // An exit status of 0 would also come back when the filter matches no test at all. The check
    // on the next line requires exactly one test to have run and passed.
    EXPECT_EQ(ns.runInside(QLatin1String(filter), output, wrapper), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << output.toStdString();
}

TEST(DscpMarker, PoliciesInANamespace)
{
    runInNamespace("DscpMarkerInNetns.DISABLED_Policies");
}

TEST(DscpMarker, QueuedRuleChanges)
{
    runInNamespace("DscpMarkerInNetns.DISABLED_QueuedChanges");
}

// Runs the inner test with net_admin removed from the bounding and inheritable capability sets.
// Its nftables changes must then be refused.
TEST(DscpMarker, WithoutNetAdminNothingIsReportedApplied)
{
    // Exit status 0 of `setpriv --help` is taken to mean setpriv is installed.
    if (runProgram(QStringLiteral("setpriv"), {QStringLiteral("--help")}) != 0)
        GTEST_SKIP() << "setpriv (util-linux) is missing: cannot drop CAP_NET_ADMIN";
    runInNamespace("DscpMarkerInNetns.DISABLED_WithoutRights",
                   {QStringLiteral("setpriv"), QStringLiteral("--bounding-set=-net_admin"),
                    QStringLiteral("--inh-caps=-net_admin")});
}

// Each inner test gets its own state directory, so the policy keys it writes go to a fresh place.
class DscpMarkerInNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before any marker or key is created, so the registry under the state directory is
        // the temporary one.
        qputenv("KIV_STATE_DIR", _state.path().toLocal8Bit());
        DefaultLogBackendFactory factory;
        // Sends the traffic-rules logger to stderr, where the OutputCapture checks find its lines.
        LoggerRepository::configure("server.services.trafficrules", "stderr", factory);
    }
    QTemporaryDir _state;
};

TEST_F(DscpMarkerInNetns, DISABLED_Policies)
{
    // Left-overs of an earlier run: the prefix test takes kiv_policyX too; other keys stay.
    for (const char* name : {"kiv_policy_1.2.3.4_1_5.6.7.8_2_UDP", "kiv_policyX", "other_policy"})
        ASSERT_TRUE(RegistryKey::open(RegistryKey::LocalMachine, QString(), RegistryKey::AllAccess, false)
                        ->createSubKey(GroupPolicy::qosPoliciesKeyPath + QLatin1String(name), RegistryKey::AllAccess, 0));
    // Seeds two stale rules. "kiv_policy_stale" carries the policy prefix and must go at
    // construction. "not ours" must survive both the construction clean-up and the destruction
    // clean-up. The handle output is not used.
    QString error;
    qint64 handle = 0;
    NftTable chain(GroupPolicy::chainName, QStringLiteral("output"));
    ASSERT_TRUE(chain.replaceRule({}, QJsonArray{QJsonObject{{"counter", QJsonValue()}}}, QStringLiteral("kiv_policy_stale"),
                                  handle, error))
        << error.toStdString();
    ASSERT_TRUE(chain.replaceRule({}, QJsonArray{QJsonObject{{"counter", QJsonValue()}}}, QStringLiteral("not ours"),
                                  handle, error));

    kivtest::OutputCapture cleanup;
    auto marker = QosMarkersFactory::instance()->createDscpMarker();
    cleanup.restore();
    EXPECT_TRUE(cleanup.contains("Qos clean-up removed 1 nftables rules and 2 policy keys")) << cleanup.text();
    // The marker applies rule changes through a queue. The cast gives access to flush(), which the
    // test calls before reading rules or values back.
    auto* queued = dynamic_cast<DscpMarkerImpl*>(marker.get());
    ASSERT_TRUE(queued);
    EXPECT_EQ(value(QStringLiteral("kiv_policyX"), "Version"), "<none>");
    EXPECT_FALSE(qosKey(QStringLiteral("kiv_policyX")));
    EXPECT_TRUE(qosKey(QStringLiteral("other_policy")));
    ASSERT_EQ(rules().size(), 1);
    EXPECT_EQ(rules()[0].comment, "not ours");

    // Protocol 17 is UDP. The expected key name has the form kiv_policy_<source>_<source
    // port>_<destination>_<destination port>_<protocol name>.
    const FiveTuple v4 = tuple("10.0.0.5", 50000, "10.0.0.9", 3478, 17);
    const QString name = QStringLiteral("kiv_policy_10.0.0.5_50000_10.0.0.9_3478_UDP");
    EXPECT_EQ(GroupPolicy::policyKeyName(v4), name);
    ASSERT_TRUE(marker->setDscp(v4, 34));
    queued->flush();
    // Every value the policy key must hold after one setDscp. The prefix length of 32 marks a
    // single IPv4 host.
    const struct {
        const char* name;
        const char* value;
    } values[] = {{"Application Name", "*"},    {"DSCP Value", "34"},          {"Local IP", "10.0.0.5"},
                  {"Local IP Prefix Length", "32"}, {"Local Port", "50000"},   {"Protocol", "UDP"},
                  {"Remote IP", "10.0.0.9"},    {"Remote IP Prefix Length", "32"}, {"Remote Port", "3478"},
                  {"Throttle Rate", "-1"},      {"Version", "1.0"}};
    for (const auto& v : values)
        EXPECT_EQ(value(name, v.name), QLatin1String(v.value)) << v.name;
    // The same tuple is marked a second time. The key value must become 46, and the loop below
    // requires exactly one rule named after the policy, not two.
    ASSERT_TRUE(marker->setDscp(v4, 46)) << "marked again: rewritten";
    queued->flush();
    EXPECT_EQ(value(name, "DSCP Value"), "46");
    int ours = 0;
    for (const NftTable::Rule& rule : rules())
        if (rule.comment == name) {
            ++ours;
            // The expression is serialised compactly so the substring checks see no whitespace.
            // nftables names DSCP 46 "ef", and the destination port shows up as the right-hand
            // side of a comparison.
            const QString expr = QString::fromUtf8(QJsonDocument(rule.expr).toJson(QJsonDocument::Compact));
            EXPECT_TRUE(expr.contains(QLatin1String("\"value\":\"ef\""))) << expr.toStdString();
            EXPECT_TRUE(expr.contains(QLatin1String("\"right\":3478"))) << expr.toStdString();
        }
    EXPECT_EQ(ours, 1);

    // Protocol 6 is TCP. For IPv6 a single host has prefix length 128.
    const FiveTuple v6 = tuple("fd00::1", 5004, "fd00::2", 5006, 6);
    ASSERT_TRUE(marker->setDscp(v6, 10));
    queued->flush();
    const QString name6 = GroupPolicy::policyKeyName(v6);
    EXPECT_EQ(name6, "kiv_policy_fd00::1_5004_fd00::2_5006_TCP");
    EXPECT_EQ(value(name6, "Local IP Prefix Length"), "128");
    EXPECT_EQ(value(name6, "Remote IP Prefix Length"), "128");

    {
        kivtest::OutputCapture capture;
        // Protocol 1 has no name and setDscp refuses it. removeDscp on a tuple that was never
        // marked fails because the key delete fails, and that failure is logged.
        EXPECT_FALSE(marker->setDscp(tuple("10.0.0.5", 1, "10.0.0.9", 2, 1), 34));
        EXPECT_FALSE(marker->removeDscp(tuple("10.0.0.5", 7, "10.0.0.9", 8, 17)));
        capture.restore();
        EXPECT_TRUE(capture.contains("setDscp(): not a valid protocol")) << capture.text();
        EXPECT_TRUE(capture.contains("removeRegistryKey(): RegDeleteKey failed: ")) << capture.text();
    }
    // The refused protocol leaves no key behind, not even one whose name ends with an empty
    // protocol part.
    EXPECT_FALSE(qosKey(QStringLiteral("kiv_policy_10.0.0.5_1_10.0.0.9_2_")));

    ASSERT_TRUE(marker->removeDscp(v4));
    queued->flush();
    EXPECT_FALSE(qosKey(name));
    for (const NftTable::Rule& rule : rules())
        EXPECT_NE(rule.comment, name);

    // Destroying the marker runs its clean-up. It removes the IPv6 policy that was never removed
    // explicitly and its rule, and again leaves "not ours" in place.
    marker.reset();
    EXPECT_FALSE(qosKey(name6)) << "the destructor's clean-up";
    ASSERT_EQ(rules().size(), 1);
    EXPECT_EQ(rules()[0].comment, "not ours");
}

TEST_F(DscpMarkerInNetns, DISABLED_WithoutRights)
{
    auto marker = QosMarkersFactory::instance()->createDscpMarker();
    const FiveTuple v4 = tuple("10.0.0.5", 50000, "10.0.0.9", 3478, 17);
    kivtest::OutputCapture capture;
    // The policy is written and its rule requested; the refusal comes back from the queue.
    EXPECT_TRUE(marker->setDscp(v4, 34));
    // setDscp returned true because it only wrote the key and queued the rule. The kernel's
    // refusal shows up when the queue is flushed.
    dynamic_cast<DscpMarkerImpl&>(*marker).flush();
    capture.restore();
    EXPECT_TRUE(capture.contains("not applied: ")) << capture.text();
    EXPECT_FALSE(capture.contains("successfully set")) << capture.text();
    // After the rule is refused, the policy key that setDscp wrote is gone as well.
    EXPECT_FALSE(qosKey(GroupPolicy::policyKeyName(v4))) << "no policy left behind";
}

// Holds the first change until released; counts them all.
struct HeldChanges {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    bool released = false;

    // Called from the nftables change hook on the queue's thread. Only the first call waits,
    // because released stays true after release(). The wait is capped at 20 s so a missing release
    // cannot hang the test.
    void enter()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++count;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
    }
    // Returns false if fewer than `changes` calls have entered within 10 s.
    bool waitFor(int changes)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return count >= changes; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

TEST_F(DscpMarkerInNetns, DISABLED_QueuedChanges)
{
    const QJsonArray counter{QJsonObject{{"counter", QJsonValue()}}};
    std::map<quint64, QosRuleQueue::Outcome> outcomes;
    // The callback may report outcomes in several batches. They are stored by id, so a later
    // outcome for the same id replaces an earlier one.
    QosRuleQueue queue(GroupPolicy::chainName, true, [&](const std::vector<QosRuleQueue::Outcome>& done) {
        for (const QosRuleQueue::Outcome& o : done)
            outcomes[o.id] = o;
    });
    HeldChanges held;
    // Runs before every nftables change the queue makes. It blocks the first change, so every
    // later push piles up behind it.
    NftTable::setChangeHook([&] {
#ifdef KIV_TEST_LSAN
        // libnftables (1.0.6) leaks the echo of a transaction the kernel refuses: not ours to
        // report. The queue's thread makes its allocations unchecked from here on.
        thread_local bool unchecked = false;
        if (!unchecked) {
            __lsan_disable();
            unchecked = true;
        }
#endif
        held.enter();
    });
    auto make = [](quint64 id, const char* name, bool add, const QJsonArray& expr) {
        QosRuleQueue::Change c;
        c.id = id;
        c.name = QLatin1String(name);
        c.add = add;
        c.expr = expr;
        return c;
    };
    // Pushes a change built by make. A removal needs no expression, so expr defaults to empty.
    auto change = [&](quint64 id, const char* name, bool add, const QJsonArray& expr = QJsonArray()) {
        queue.push(make(id, name, add, expr));
    };
    change(1, "kiv_policy_a", true, counter);
    // Waits until change 1 is inside nftables and held. The pushes below are then queued, not
    // applied one by one.
    ASSERT_TRUE(held.waitFor(1));
    // Behind the held change, in this order: each rule's last change wins, a removal after an
    // add of the same rule stays after it, and a faulty change fails alone.
    const QJsonArray bad{QJsonObject{{"jump", QJsonObject{{"target", "no-such-chain"}}}}};
    change(2, "kiv_policy_b", true, bad);
    change(3, "kiv_policy_a", false);
    change(4, "kiv_policy_c", true, QJsonArray{QJsonObject{{"counter", QJsonValue()}}, QJsonObject{{"accept", QJsonValue()}}});
    change(5, "kiv_policy_c", true, counter);
    change(6, "kiv_policy_a", true, counter);
    change(7, "kiv_policy_d", true, counter);
    change(8, "kiv_policy_d", false);
    QStringList undone;
    QosRuleQueue::Change refused = make(9, "kiv_policy_e", true, counter);
    // A prepare step that fails ends the change with its own error, before any nftables call.
    refused.prepare = [](QString& error) {
        error = QStringLiteral("no key");
        return false;
    };
    queue.push(refused);
    QosRuleQueue::Change unapplied = make(10, "kiv_policy_f", true, bad);
    // undo must run for the change that fails in nftables. The check below expects it exactly
    // once, for f.
    unapplied.undo = [&undone] { undone.append(QStringLiteral("f")); };
    queue.push(unapplied);
    held.release();
    // flush returns once every queued change has an outcome. The hook is cleared afterwards
    // because it captures held by reference.
    queue.flush();
    NftTable::setChangeHook(nullptr);

    const struct {
        quint64 id;
        bool ok;
        bool superseded;
    } expected[] = {{1, true, false}, {2, false, false}, {3, true, true},  {4, true, true},   {5, true, false},
                    {6, true, false}, {7, true, true},   {8, true, false}, {9, false, false}, {10, false, false}};
    // One outcome per id. In this table 3, 4 and 7 are superseded by later changes to a, c and d.
    // 8 succeeds with nothing to remove. 2, 9 and 10 fail.
    ASSERT_EQ(outcomes.size(), std::size(expected));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(outcomes[e.id].ok, e.ok) << outcomes[e.id].error.toStdString();
        EXPECT_EQ(outcomes[e.id].superseded, e.superseded);
    }
    EXPECT_FALSE(outcomes[2].error.isEmpty());
    EXPECT_EQ(outcomes[9].error, "no key") << "refused before nftables";
    EXPECT_EQ(undone, QStringList{QStringLiteral("f")});
    // The held one, the merged one that b and f failed, then b, a, c and f alone; d has nothing
    // to do and e never reaches nftables.
    EXPECT_EQ(held.count, 6);
    QStringList comments;
    for (const NftTable::Rule& rule : rules()) {
        comments.append(rule.comment);
        if (rule.comment == QLatin1String("kiv_policy_c")) {
            EXPECT_EQ(rule.expr.size(), 1) << "c's last change";
        }
    }
    comments.sort();
    // Only a, re-added by change 6, and c remain. b and f were refused, d was added and removed,
    // and e was refused before nftables.
    EXPECT_EQ(comments, (QStringList{QStringLiteral("kiv_policy_a"), QStringLiteral("kiv_policy_c")}));
}

} // namespace
