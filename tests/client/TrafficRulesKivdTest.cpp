// The traffic rules in a real kivd. Start-up refusals of the rule files; then, in a network
// namespace of the test's own joined by veth to a peer namespace, an application marks its UDP
// flows through the metadata calls of the client library: the peer's capture shows DSCP 34 (AF41)
// while the attributes match the sample rules and 0 after a list that does not match, a clear and
// the flow's deletion; after kivd stops, the nftables table holds no policy rule and a chain of
// someone else's is untouched.
#include "KivdProcess.h"
#include "TestAddresses.h"
#include "kiv.h"
#include "../platform/TestNetns.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Casts a C string to the unsigned char pointer the client library's calls take; the result points
// into the same storage, so the text must outlive its use.
const unsigned char* u(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

QByteArray sample(const char* name)
{
    QFile f(QStringLiteral(KIV_SOURCE_DIR "/etc/") + QLatin1String(name));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// Writes the text to dir/name and closes the file before applying the mode, so the permissions
// hold for the finished file. It returns the path for use in the configuration; for example, dir
// "/d" and name "md.json" give "/d/md.json".
QString writeFile(const QString& dir, const QString& name, const QByteArray& text, QFile::Permissions mode)
{
    const QString path = dir + QLatin1Char('/') + name;
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text);
    f.close();
    QFile::setPermissions(path, mode);
    return path;
}

// Owner read and write, group and others read only. The world-writable test adds the group and
// other write bits on top of this.
const QFile::Permissions mode0644 =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// Builds the ini text that turns the TrafficRules service on. An empty path leaves its key out,
// which is how the missing-rule-file case is produced. For example, ("/d/r.txt", "") gives
// "[Services]\nTrafficRules = true\n[TrafficRules]\nrule_file = /d/r.txt\n".
QByteArray rulesSection(const QString& ruleFile, const QString& metadataFile)
{
    QByteArray s = "[Services]\nTrafficRules = true\n[TrafficRules]\n";
    if (!ruleFile.isEmpty())
        s += "rule_file = " + ruleFile.toUtf8() + "\n";
    if (!metadataFile.isEmpty())
        s += "metadata_file = " + metadataFile.toUtf8() + "\n";
    return s;
}

// kivd with this configuration refuses to start; its output.
QByteArray refusedStart(e2e::Daemon& kivd, const QByteArray& config)
{
    // A refusal means a nonzero exit status from finish together with the generic service-creation
    // message. The output is handed back so each test can look for its own specific reason.
    kivd.start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"), kivd.writeConfig(config)});
    const int code = kivd.finish();
    EXPECT_NE(code, 0) << kivd.output().toStdString();
    EXPECT_TRUE(kivd.output().contains("Cannot create one service: TrafficRules")) << kivd.output().toStdString();
    return kivd.output();
}

TEST(TrafficRulesStartup, MissingRuleFileStopsTheStartup)
{
    e2e::Daemon kivd;
    const QString metadata = writeFile(kivd.dir(), QStringLiteral("md.json"), sample("traffic-metadata.json"), mode0644);
    // Only metadata_file is set, so the expected complaint names rule_file.
    const QByteArray out = refusedStart(kivd, rulesSection(QString(), metadata));
    EXPECT_TRUE(out.contains("In .ini file [TrafficRules] configuration is incorrect: rule_file is missing or empty."))
        << out.toStdString();
    // The metadata file's permission message must be absent, which shows the start-up stops at the
    // missing rule_file before metadata_file is looked at.
    EXPECT_FALSE(out.contains("validated permissions for metadata_file")) << "the metadata file is not examined";
}

TEST(TrafficRulesStartup, WorldWritableRuleFileStopsTheStartup)
{
    e2e::Daemon kivd;
    const QString metadata = writeFile(kivd.dir(), QStringLiteral("md.json"), sample("traffic-metadata.json"), mode0644);
    // The rule file gets mode 0666. The expected message names this exact path and points back to
    // the permission check's earlier message.
    const QString rules = writeFile(kivd.dir(), QStringLiteral("rules.txt"), sample("traffic-rules.txt"),
                                    mode0644 | QFileDevice::WriteGroup | QFileDevice::WriteOther);
    const QByteArray out = refusedStart(kivd, rulesSection(rules, metadata));
    EXPECT_TRUE(out.contains(("Configuration file " + rules + ": checks failed (see previous message)").toUtf8()))
        << out.toStdString();
}

TEST(TrafficRulesStartup, SyntaxErrorStopsTheStartup)
{
    e2e::Daemon kivd;
    const QString metadata = writeFile(kivd.dir(), QStringLiteral("md.json"), sample("traffic-metadata.json"), mode0644);
    // The rule text is otherwise well formed but cannot be parsed. Only the message prefix up to
    // "(3) " is matched, so the parser's wording after it may change freely.
    const QString rules = writeFile(kivd.dir(), QStringLiteral("rules.txt"),
                                    "version 1.0\n\nmatch-all metadata.app-class voice do set dscp EF\n", mode0644);
    const QByteArray out = refusedStart(kivd, rulesSection(rules, metadata));
    EXPECT_TRUE(out.contains("TrafficRulesService: cannot parse traffic_rules file: (3) ")) << out.toStdString();
}

TEST(TrafficRulesStartup, BadMetadataFileStopsTheStartup)
{
    e2e::Daemon kivd;
    // The metadata holds only a version field, and that version lies outside the supported range
    // [1,2) that the expected message prints.
    const QString metadata = writeFile(kivd.dir(), QStringLiteral("md.json"), "{\"version\": 2}", mode0644);
    const QString rules = writeFile(kivd.dir(), QStringLiteral("rules.txt"), sample("traffic-rules.txt"), mode0644);
    const QByteArray out = refusedStart(kivd, rulesSection(rules, metadata));
    EXPECT_TRUE(out.contains("MetadataParser: unsupported version 2.0. Supported versions in range: [1,2)"))
        << out.toStdString();
    EXPECT_TRUE(out.contains(("TrafficRulesService: Cannot parse correctly metadata_file: " + metadata).toUtf8()));
}

// Carries the peer's IPv4 address from the outer test into the run inside the namespace. It is set
// just before runInside and removed right after.
const char* const peer4Variable = "KIV_TR_PEER4";

// What the peer captured: each payload text with the DSCP values its datagrams carried.
std::map<std::string, std::vector<int>> capturedDscp(const QString& pcap)
{
    // tshark prints one line per UDP datagram with three tab-separated fields: the payload as hex,
    // the IPv4 DSCP and the IPv6 DSCP.
    QByteArray out;
    runProgram(QStringLiteral("tshark"), {"-r", pcap, "-Y", "udp", "-T", "fields", "-e", "data.data", "-e",
                                          "ip.dsfield.dscp", "-e", "ipv6.tclass.dscp"},
               &out);
    std::map<std::string, std::vector<int>> seen;
    for (const QByteArray& line : out.split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        // This skips lines without a payload and the empty piece left after the final newline.
        if (f.size() < 3 || f[0].isEmpty())
            continue;
        // Only one of the two DSCP columns is filled, depending on the IP version. Base 0 in toInt
        // accepts both decimal and 0x-prefixed forms, and either yields the same value, such as
        // 34.
        const QByteArray v = !f[1].isEmpty() ? f[1] : f[2];
        // Any ':' separators are stripped before the hex is decoded. The payload text becomes the
        // key, so the three datagrams sent as "v4-marked" add three entries under "v4-marked".
        seen[QByteArray::fromHex(QByteArray(f[0]).replace(":", "")).toStdString()].push_back(v.toInt(nullptr, 0));
    }
    return seen;
}

TEST(TrafficRulesMarking, PeerSeesTheMarkingComeAndGo)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces, veth and nftables";
    // Each tool is looked up on PATH and then in /usr/sbin. A missing tool skips the test rather
    // than failing it.
    for (const char* tool : {"nft", "dumpcap", "tshark"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()
            && QStandardPaths::findExecutable(QLatin1String(tool), {QStringLiteral("/usr/sbin")}).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    TestNetns inside;
    TestNetns peer;
    QString reason;
    if (!inside.create(reason) || !peer.create(reason))
        GTEST_SKIP() << reason.toStdString();
    // The pid modulo 1000000 keeps names of concurrent runs apart. It also keeps them within 10
    // characters, under the kernel's 15-character limit for interface names.
    const QString a = QStringLiteral("kvt%1a").arg(::getpid() % 1000000);
    const QString b = QStringLiteral("kvt%1b").arg(::getpid() % 1000000);
    // One veth pair is created with each end placed straight into its own namespace.
    ASSERT_EQ(runProgram("ip", {"link", "add", a, "netns", inside.name(), "type", "veth", "peer", "name", b, "netns",
                                peer.name()}),
              0);
    QString out;
    ASSERT_TRUE(inside.ip({"addr", "add", "10.231.8.1/24", "dev", a}, &out)) << out.toStdString();
    ASSERT_TRUE(peer.ip({"addr", "add", "10.231.8.2/24", "dev", b}, &out)) << out.toStdString();
    // nodad skips duplicate address detection, so the IPv6 addresses can be used at once instead
    // of staying tentative.
    ASSERT_TRUE(inside.ip({"addr", "add", "fd00:231:8::1/64", "dev", a, "nodad"}, &out)) << out.toStdString();
    ASSERT_TRUE(peer.ip({"addr", "add", "fd00:231:8::2/64", "dev", b, "nodad"}, &out)) << out.toStdString();
    for (TestNetns* ns : {&inside, &peer}) {
        ASSERT_TRUE(ns->ip({"link", "set", "lo", "up"}, &out)) << out.toStdString();
        // Each namespace brings up its own end: a inside, b in the peer.
        ASSERT_TRUE(ns->ip({"link", "set", ns == &inside ? a : b, "up"}, &out)) << out.toStdString();
    }
    QTemporaryDir dir;
    const QString pcap = dir.filePath(QStringLiteral("peer.pcap"));
    QProcess capture;
    capture.setProcessChannelMode(QProcess::MergedChannels);
    // dumpcap runs in the peer namespace on b and keeps only UDP. Both output channels are merged
    // so its start-up line is read whichever channel carries it.
    capture.start(QStringLiteral("ip"), {"netns", "exec", peer.name(), "dumpcap", "-q", "-i", b, "-f", "udp", "-w", pcap});
    ASSERT_TRUE(capture.waitForStarted(5000));
    QByteArray captureOut;
    // The loop polls up to 100 times for 100 ms, about 10 seconds, until dumpcap reports it is
    // capturing. Without this wait the first datagrams could go unrecorded.
    for (int i = 0; i < 100 && !captureOut.contains("Capturing on"); ++i) {
        capture.waitForReadyRead(100);
        captureOut += capture.readAll();
    }
    ASSERT_TRUE(captureOut.contains("Capturing on")) << captureOut.toStdString();

    qputenv(peer4Variable, "10.231.8.2");
    // The DISABLED_ prefix keeps the inner test out of ordinary runs; it is meant to run only
    // through runInside, in the namespace.
    const int code = inside.runInside(QStringLiteral("TrafficRulesMarkingInside.DISABLED_Run"), out);
    qunsetenv(peer4Variable);
    // The pause lets the last datagrams reach the capture file before dumpcap is told to stop.
    QThread::msleep(500);
    ::kill(pid_t(capture.processId()), SIGTERM);
    capture.waitForFinished(5000);
    EXPECT_EQ(code, 0) << out.toStdString();
    // Exit code 0 alone would also come from a run that matched no test, so the output must also
    // show exactly one test passed.
    EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();

    const auto seen = capturedDscp(pcap);
    // 34 is expected while the flow's attributes match and 0 otherwise. Every datagram of a
    // payload must carry its value, and a payload missing from the capture fails the test.
    const std::map<std::string, int> expected = {
        {"v4-before", 0},   {"v4-marked", 34},   {"v4-nomatch", 0}, {"v4-remarked", 34}, {"v4-cleared", 0},
        {"v4-marked-again", 34}, {"v4-deleted", 0}, {"v6-marked", 34}, {"v6-deleted", 0},
    };
    for (const auto& e : expected) {
        const auto it = seen.find(e.first);
        ASSERT_NE(it, seen.end()) << e.first << " not captured";
        for (int dscp : it->second)
            EXPECT_EQ(dscp, e.second) << e.first;
    }
}

// Inside the namespace: kivd, the application and its datagrams.
class TrafficRulesMarkingInside : public ::testing::Test {
protected:
    // Policies are kept as subdirectories of the daemon's state tree. policyCount counts those
    // whose names begin with kiv_policy.
    static QString policyDir(const e2e::Daemon& kivd)
    {
        return kivd.dir() + QStringLiteral("/state/registry/local_machine/software/policies/microsoft/windows/qos");
    }
    static int policyCount(const e2e::Daemon& kivd)
    {
        return QDir(policyDir(kivd)).entryList({QStringLiteral("kiv_policy*")}, QDir::Dirs).size();
    }
    // The comments of the rules in table inet kiv, chain by chain.
    static std::map<QString, QStringList> nftComments()
    {
        QByteArray json;
        // The JSON listing has a top-level "nftables" array. Each element holds one table, chain
        // or rule object, and only rule objects are kept, grouped by chain name.
        runProgram(QStringLiteral("nft"), {"-j", "list", "table", "inet", "kiv"}, &json);
        std::map<QString, QStringList> chains;
        // If nft fails or the table is absent, the unparsable or empty JSON yields an empty map.
        for (const QJsonValue& item : QJsonDocument::fromJson(json).object().value(QStringLiteral("nftables")).toArray()) {
            const QJsonObject rule = item.toObject().value(QStringLiteral("rule")).toObject();
            if (!rule.isEmpty())
                chains[rule.value(QStringLiteral("chain")).toString()].append(rule.value(QStringLiteral("comment")).toString());
        }
        return chains;
    }
    // The markings follow the calls off the daemon's event loop: true once chain qos holds
    // `count` rules and the state directory as many policy keys.
    static bool markings(const e2e::Daemon& kivd, int count)
    {
        QElapsedTimer clock;
        clock.start();
        // Both the nft rules and the policy keys must reach count, since they are two separate
        // traces of one marking. Polling runs every 20 ms and gives up after 10 seconds.
        while (nftComments()["qos"].size() != count || policyCount(kivd) != count) {
            if (clock.elapsed() > 10000)
                return false;
            QThread::msleep(20);
        }
        return true;
    }
    static void send(int fd, const sockaddr* to, socklen_t len, const char* payload)
    {
        // Three datagrams go out for each payload, and every one of them must be sent.
        for (int i = 0; i < 3; ++i)
            ASSERT_GT(::sendto(fd, payload, strlen(payload), 0, to, len), 0) << payload;
        QThread::msleep(50);
    }
};

kiv_variant_t text(const char* s)
{
    // The variant points at the caller's text without copying it, so the text must stay alive
    // through the call.
    kiv_variant_t v{};
    v.datatype = KIV_DATA_TYPE_STRING;
    v.u.strvalue = const_cast<unsigned char*>(u(s));
    return v;
}

kiv_variant_t byte(uint8_t n)
{
    kiv_variant_t v{};
    v.datatype = KIV_DATA_TYPE_UINT8;
    v.u.ucvalue = n;
    return v;
}

kiv_err_t setAttributes(kiv_handle_t flow, std::vector<kiv_md_attribute_t> attrs)
{
    // The list holds the count and a pointer into the vector, which stays valid because the vector
    // lives until the call returns.
    kiv_md_attribute_list_t list{attrs.size(), attrs.data()};
    return kiv_md_set_attributes(flow, &list);
}

TEST_F(TrafficRulesMarkingInside, DISABLED_Run)
{
    const QByteArray peer4 = qgetenv(peer4Variable);
    // The variable is empty when this test is run outside the outer test, which is not its use.
    ASSERT_FALSE(peer4.isEmpty());
    // Someone else's chain in the same table: the daemon's clean-up leaves it alone.
    ASSERT_EQ(runProgram("nft", {"add", "table", "inet", "kiv"}), 0);
    ASSERT_EQ(runProgram("nft", {"add", "chain", "inet", "kiv", "other"}), 0);
    ASSERT_EQ(runProgram("nft", {"add", "rule", "inet", "kiv", "other", "counter", "comment", "\"keep-me\""}), 0);

    e2e::Daemon kivd;
    const QString metadata = writeFile(kivd.dir(), QStringLiteral("md.json"), sample("traffic-metadata.json"), mode0644);
    const QString rules = writeFile(kivd.dir(), QStringLiteral("rules.txt"), sample("traffic-rules.txt"), mode0644);
    ASSERT_TRUE(kivd.startServing(rulesSection(rules, metadata))) << kivd.output().toStdString();
    // The client library is pointed at this kivd's port before kiv_init2 connects it.
    qputenv("KIV_IPC_PORT", QByteArray::number(kivd.port()));
    kiv_client_attr_t attr{};
    ASSERT_EQ(kiv_init2(u("marking"), u("1.0"), &attr), 0) << kivd.output().toStdString();
    kiv_handle_t session = 0;
    ASSERT_EQ(kiv_session_create(&session), 0);

    // The video attributes match the sample rules and lead to DSCP 34. The bulk attributes differ
    // only in the text value and lead to no marking.
    const std::vector<kiv_md_attribute_t> video = {{1, text("interactive-video"), false}, {2, byte(2), false}};
    const std::vector<kiv_md_attribute_t> bulk = {{1, text("bulk"), false}, {2, byte(2), false}};

    // IPv4.
    {
        const kiv_netaddr_t local = testaddr::v4("10.231.8.1", 41000);
        const kiv_netaddr_t remote = testaddr::v4(peer4.constData(), 41001);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        // Binding to the flow's exact local address and port makes the datagrams match the policy
        // the flow describes.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(sockaddr_in)), 0);
        const sockaddr* to = reinterpret_cast<const sockaddr*>(&remote);
        kiv_handle_t flow = 0;
        ASSERT_EQ(kiv_flow_create(session, &local, &remote, KIV_IP_PROTOCOL_UDP, &flow), 0);
        // This is sent before any attributes are set, so it must carry 0.
        send(fd, to, sizeof(sockaddr_in), "v4-before");
        ASSERT_EQ(setAttributes(flow, video), 0);
        ASSERT_TRUE(markings(kivd, 1));
        // The one qos rule's comment spells out the flow: local address and port, remote address
        // and port, then the protocol.
        EXPECT_EQ(nftComments()["qos"], QStringList{QStringLiteral("kiv_policy_10.231.8.1_41000_10.231.8.2_41001_UDP")});
        send(fd, to, sizeof(sockaddr_in), "v4-marked");
        ASSERT_EQ(setAttributes(flow, bulk), 0);
        // A list that does not match removes the marking, so both counts drop to 0.
        ASSERT_TRUE(markings(kivd, 0));
        send(fd, to, sizeof(sockaddr_in), "v4-nomatch");
        ASSERT_EQ(setAttributes(flow, video), 0);
        // Setting the same attributes a second time must still leave exactly one policy.
        ASSERT_EQ(setAttributes(flow, video), 0) << "marked twice: one policy, rewritten";
        ASSERT_TRUE(markings(kivd, 1));
        send(fd, to, sizeof(sockaddr_in), "v4-remarked");
        ASSERT_EQ(kiv_md_clear_attr(flow), 0);
        ASSERT_TRUE(markings(kivd, 0));
        send(fd, to, sizeof(sockaddr_in), "v4-cleared");
        ASSERT_EQ(setAttributes(flow, video), 0);
        ASSERT_TRUE(markings(kivd, 1));
        send(fd, to, sizeof(sockaddr_in), "v4-marked-again");
        // Destroying the flow removes its marking, just as clearing the attributes does.
        ASSERT_EQ(kiv_flow_destroy(flow), 0);
        ASSERT_TRUE(markings(kivd, 0));
        send(fd, to, sizeof(sockaddr_in), "v4-deleted");
        ::close(fd);
    }
    // IPv6.
    {
        // The IPv6 addresses are built by hand and their bytes copied into the client's address
        // type.
        sockaddr_in6 local{}, remote{};
        local.sin6_family = remote.sin6_family = AF_INET6;
        local.sin6_port = htons(42000);
        remote.sin6_port = htons(42001);
        inet_pton(AF_INET6, "fd00:231:8::1", &local.sin6_addr);
        inet_pton(AF_INET6, "fd00:231:8::2", &remote.sin6_addr);
        kiv_netaddr_t l{}, r{};
        memcpy(&l, &local, sizeof local);
        memcpy(&r, &remote, sizeof remote);
        const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
        kiv_handle_t flow = 0;
        ASSERT_EQ(kiv_flow_create(session, &l, &r, KIV_IP_PROTOCOL_UDP, &flow), 0);
        ASSERT_EQ(setAttributes(flow, video), 0);
        ASSERT_TRUE(markings(kivd, 1));
        send(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote, "v6-marked");
        ASSERT_EQ(kiv_flow_destroy(flow), 0);
        ASSERT_TRUE(markings(kivd, 0));
        send(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote, "v6-deleted");
        ::close(fd);
        // One more marking that only the daemon's stop removes.
        ASSERT_EQ(kiv_flow_create(session, &l, &r, KIV_IP_PROTOCOL_UDP, &flow), 0);
        ASSERT_EQ(setAttributes(flow, video), 0);
        EXPECT_TRUE(markings(kivd, 1));
    }
    // The daemon stops under its connected client.
    EXPECT_EQ(kivd.stop(), 0) << kivd.output().toStdString();
    // kiv_exit runs only after kivd has stopped, so the stop happens with a client still
    // connected.
    kiv_exit();
    const auto chains = nftComments();
    // The qos chain may be gone or merely empty; both count as no rules.
    EXPECT_EQ(chains.count(QStringLiteral("qos")) ? chains.at(QStringLiteral("qos")).size() : 0, 0);
    ASSERT_TRUE(chains.count(QStringLiteral("other")));
    // The foreign chain must hold exactly its one original rule.
    EXPECT_EQ(chains.at(QStringLiteral("other")), QStringList{QStringLiteral("keep-me")});
    EXPECT_EQ(policyCount(kivd), 0);
}

} // namespace
