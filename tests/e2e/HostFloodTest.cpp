// A host monitor under a ping flood, in a network namespace of the test's own: the server (built
// as kivd builds it) and its client run inside, joined by veth to a second namespace that
// answers. Ten period-1 reports add up to what `ip -s -j link` counted over their span, the
// history keeps the last ten of 25 reports, and a rising threshold on the received octets
// triggers under the flood and clears after it, as events and as notifications.
#include "KivdProcess.h"
#include "NotificationReceiver.h"

#include "core/Server.h"
#include "../platform/TestNetns.h"

#include "runtime/MainEventLoop.h"
#include "yang/ZephlaneThresholds.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

using namespace e2e;

namespace {

// Passes the peer's address from the outer test to the inner run in the child process, set only
// around runInside.
const char* const peerVariable = "KIV_FLOOD_PEER";

// Received and sent octets of the namespace's interfaces other than loopback.
bool linkOctets(quint64& in, quint64& out)
{
    // in and out are reset only after ip succeeds; on failure they keep the caller's values and
    // false is returned.
    QByteArray json;
    if (runProgram(QStringLiteral("ip"), {"-s", "-j", "link"}, &json) != 0)
        return false;
    in = out = 0;
    // Counters are summed over every link except loopback, so the veth end inside the namespace is
    // what gets counted.
    for (const QJsonValue& link : QJsonDocument::fromJson(json).array()) {
        const QJsonObject o = link.toObject();
        if (o.value(QStringLiteral("link_type")).toString() == QLatin1String("loopback"))
            continue;
        const QJsonObject stats = o.value(QStringLiteral("stats64")).toObject();
        in += quint64(stats.value(QStringLiteral("rx")).toObject().value(QStringLiteral("bytes")).toDouble());
        out += quint64(stats.value(QStringLiteral("tx")).toObject().value(QStringLiteral("bytes")).toDouble());
    }
    return true;
}

// Runs a flood ping with 1200-byte payloads; the destructor kills it, so no ping outlives the test
// even when an ASSERT returns early.
class Flood {
public:
    void start(const QString& peer)
    {
        _ping.start(QStringLiteral("ping"), {"-f", "-q", "-s", "1200", peer});
        _ping.waitForStarted(5000);
    }
    void stop()
    {
        // stop() can be called again safely: it only kills a ping that is still running, as
        // happens when both the test and the destructor call it.
        if (_ping.state() != QProcess::NotRunning) {
            _ping.kill();
            _ping.waitForFinished(5000);
        }
    }
    ~Flood() { stop(); }

private:
    QProcess _ping;
};

// As root, makes two namespaces joined by veth and runs the inner test in one of them, with the
// peer answering in the other.
TEST(HostFlood, ReportsMatchTheInterfaceCountersAndTheThresholdFollowsTheFlood)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces and veth";
    if (QStandardPaths::findExecutable(QStringLiteral("ping")).isEmpty())
        GTEST_SKIP() << "ping (iputils-ping) is not installed";
    TestNetns inside;
    TestNetns peer;
    QString reason;
    if (!inside.create(reason) || !peer.create(reason))
        GTEST_SKIP() << reason.toStdString();
    // The pid keeps names of parallel runs apart; modulo 1000000 keeps, for example, "kvf123456a"
    // at ten characters, inside Linux's limit of 15 for interface names.
    const QString a = QStringLiteral("kvf%1a").arg(::getpid() % 1000000);
    const QString b = QStringLiteral("kvf%1b").arg(::getpid() % 1000000);
    // Each veth end is created directly inside its own namespace.
    ASSERT_EQ(runProgram("ip", {"link", "add", a, "netns", inside.name(), "type", "veth", "peer", "name", b, "netns",
                                peer.name()}),
              0);
    QString out;
    ASSERT_TRUE(inside.ip({"addr", "add", "10.231.7.1/24", "dev", a}, &out)) << out.toStdString();
    ASSERT_TRUE(peer.ip({"addr", "add", "10.231.7.2/24", "dev", b}, &out)) << out.toStdString();
    for (TestNetns* ns : {&inside, &peer}) {
        ASSERT_TRUE(ns->ip({"link", "set", "lo", "up"}, &out)) << out.toStdString();
        ASSERT_TRUE(ns->ip({"link", "set", ns == &inside ? a : b, "up"}, &out)) << out.toStdString();
    }
    // The child running inside the namespace inherits the variable; unsetting it afterwards leaves
    // the outer environment as it was.
    qputenv(peerVariable, "10.231.7.2");
    // The DISABLED_ prefix keeps gtest from running the inner test on its own; here it is named
    // explicitly and run inside the namespace, giving its exit code and output.
    const int code = inside.runInside(QStringLiteral("HostFloodInside.DISABLED_Run"), out);
    qunsetenv(peerVariable);
    EXPECT_EQ(code, 0) << out.toStdString();
    // Copies the inner run's summary line into the outer test's output.
    for (const QString& line : out.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("ten reports")))
            std::printf("%s\n", qPrintable(line));
    EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test"))) << out.toStdString();
}

class HostFloodInside : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kiv::MainEventLoop::startThread(); }
    static void TearDownTestSuite() { kiv::MainEventLoop::stopThread(); }
    // Order matters: drop event subscriptions, close the client, release the factory's holder on
    // the loop thread, then shut the server down.
    void TearDown() override
    {
        if (_client)
            _client->call(0xFD02, QByteArray()); // no event on its way while it goes
        _client.reset();
        if (kiv::isServerRunning()) {
            rpctest::inLoop([this] { _factory.holder.reset(); });
            kiv::runServerShutdown();
        }
    }
    // Waits for the next report event (threshold events are kept aside); its sequence number.
    bool nextReport(quint32& sequence)
    {
        ClientEndpoint::Event event;
        // Returns false after 5 s with no event or on a payload that cannot be decoded; every
        // decoded record is freed on each path.
        while (_client->waitForEvent(event, 5000)) {
            kiv_event_notification n{};
            if (!decode(event.payload, n))
                return false;
            if (n.event == KIV_EVENT_VM_REPORT_READY && n.u.vm_report) {
                sequence = n.u.vm_report->seq_number;
                kiv::freeXdrRecord(n);
                return true;
            }
            // Threshold events are kept in arrival order for the final check; any other event is
            // dropped.
            if (n.u.threshold)
                _thresholdEvents.push_back(uint32_t(n.event));
            kiv::freeXdrRecord(n);
        }
        return false;
    }
    int report(quint32 sequence, kiv_vm_stats_host& host)
    {
        // Asks for one report of the monitor by its sequence number; host is filled only when the
        // call returns 0.
        kiv_vm_getstats_tuple_t get{_monitor, sequence};
        QByteArray answer;
        const int r = _client->call(0x0505, encode(get), &answer);
        kiv_vm_statistics stats{};
        if (r == 0 && decode(answer, stats)) {
            host = stats.u.host;
            kiv::freeXdrRecord(stats);
        }
        return r;
    }

    QTemporaryDir _dir;
    ReceivingFactory _factory;
    std::unique_ptr<ClientEndpoint> _client;
    uint64_t _monitor = 0;
    std::vector<uint32_t> _thresholdEvents;
};

TEST_F(HostFloodInside, DISABLED_Run)
{
    const QString peer = QString::fromLocal8Bit(qgetenv(peerVariable));
    ASSERT_FALSE(peer.isEmpty());
    const quint16 port = freePort();
    // The in-process server listens on the port named by KIV_IPC_PORT.
    qputenv("KIV_IPC_PORT", QByteArray::number(port));
    const QString path = _dir.filePath(QStringLiteral("kiv.ini"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // All loggers are off, so the inner run's output stays with gtest.
    file.write("[Loggers]\ndefault=off\n");
    file.close();
    kiv::runServer(_factory, path);
    ASSERT_TRUE(kiv::isServerRunning());
    _client = connectTo(port);
    ASSERT_EQ(_client->call(0xFD01, subscription(1, KIV_EVENT_VM_REPORT_READY)), 0);
    ASSERT_EQ(_client->call(0xFD01, subscription(2, KIV_EVENT_THRESHOLD_ALL)), 0);
    kiv_vm_creation_tuple_t host{0, 1, 1};
    QByteArray answer;
    ASSERT_EQ(_client->call(0x0501, encode(host), &answer), 0);
    ASSERT_TRUE(decode(answer, _monitor));
    // Rising at 200 kB a second: only a flood gets there.
    kiv_thresh_creation_tuple_t threshold{_monitor, {const_cast<char*>("host/octets_in"), 200000, 199999,
                                                     KIV_THRESHOLD_TYPE_SINGLE_EDGE}};
    // A threshold on host/octets_in, so only flood traffic should cross it.
    ASSERT_EQ(_client->call(0x0B01, encode(threshold), &answer), 0);

    Flood flood;
    flood.start(peer);
    quint32 sequence = 0;
    // Three reports go by so the flood is under way before the first counter reading.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(nextReport(sequence));
    quint64 in0 = 0, out0 = 0, in1 = 0, out1 = 0;
    ASSERT_TRUE(linkOctets(in0, out0));
    // The ten reports summed are the ones that come after the first reading.
    const quint32 first = sequence + 1;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(nextReport(sequence));
    ASSERT_TRUE(linkOctets(in1, out1));
    flood.stop();
    quint64 sumIn = 0, sumOut = 0;
    for (quint32 k = first; k <= sequence; ++k) {
        kiv_vm_stats_host h{};
        ASSERT_EQ(report(k, h), 0) << k;
        EXPECT_EQ(h.mask, 0x7Fu);
        sumIn += h.octets_in;
        sumOut += h.octets_out;
    }
    // The reports and the two readings are a few milliseconds apart at each end: within one
    // cycle's traffic (a twentieth of the ten seconds).
    const double cycleIn = double(in1 - in0) / 20;
    const double cycleOut = double(out1 - out0) / 20;
    std::printf("ten reports: %llu octets in, %llu out; interfaces: %llu in, %llu out\n", sumIn, sumOut,
                in1 - in0, out1 - out0);
    // More than 2,000,000 octets in shows the ping flood really ran.
    EXPECT_GT(in1 - in0, 2000000u) << "the flood ran";
    EXPECT_NEAR(double(sumIn), double(in1 - in0), cycleIn);
    EXPECT_NEAR(double(sumOut), double(out1 - out0), cycleOut);

    // Without the flood the threshold clears; then the history keeps reports 15 to 24.
    while (sequence < 24)
        ASSERT_TRUE(nextReport(sequence));
    kiv_vm_stats_host h{};
    // With history ending at 24, reports 15 to 24 are kept and 14 and 25 are both invalid, as the
    // test expects.
    EXPECT_EQ(report(14, h), KIV_ERR_INVALID_PARAMETER);
    EXPECT_EQ(report(15, h), 0);
    EXPECT_EQ(report(24, h), 0);
    EXPECT_EQ(report(25, h), KIV_ERR_INVALID_PARAMETER);
    // Exactly one trigger and then one clear, in that order.
    EXPECT_EQ(_thresholdEvents,
              (std::vector<uint32_t>{KIV_EVENT_THRESHOLD_TRIGGERED, KIV_EVENT_THRESHOLD_CLEARED}));
    // Asks the receiver for two notifications of the zephlane-thresholds kind, then decodes each
    // one to check its status and value.
    const auto notifications = _factory.receiver.of(QStringLiteral("zephlane-thresholds"), 2);
    ASSERT_EQ(notifications.size(), 2u);
    const auto triggered = readBack<zth::Threshold>(notifications[0]);
    const auto cleared = readBack<zth::Threshold>(notifications[1]);
    EXPECT_EQ(triggered.getThresholdStatusGrouping().getStatus(),
              zth::ThresholdStatusGrouping::ThresholdStatusGrouping1Enum::Triggered);
    EXPECT_GE(triggered.getValue(), 200000u);
    EXPECT_EQ(cleared.getThresholdStatusGrouping().getStatus(),
              zth::ThresholdStatusGrouping::ThresholdStatusGrouping1Enum::Cleared);
    EXPECT_LT(cleared.getValue(), 200000u);
    // The port variable is removed so later tests in this process do not reuse it.
    qunsetenv("KIV_IPC_PORT");
}

} // namespace
