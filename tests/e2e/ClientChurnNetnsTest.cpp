// Client churn against kivd (the sanitizer build) in a network namespace A joined by veth to a
// peer kivd in B: rounds of 50 applications at once, each with 4 UDP flows to B with signalled
// metadata that the traffic rules mark, a monitor and a hop-discovery trace collecting every 2 s
// per flow, each killed with SIGKILL at a random moment 0.3-10 s after its start. Afterwards both
// daemons are alive with no sanitizer report, A's resident memory is back within 8 MB of where it
// was, no marking rule or policy entry is left, and once the RSVP time-outs have passed neither
// daemon holds an RSVP session. In the first round a bystander application times its version
// calls while the crowd arrives and marks (shown, not judged: timing belongs to the benchmarks).
#include "DriverTestSupport.h"
#include "KivdProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include <unistd.h>

namespace {

using kivtest::Netns;

const char* const addressA = "10.52.1.1";
const char* const addressB = "10.52.1.2";
constexpr int Clients = 50;
constexpr int Rounds = 5; // after a first round that brings the allocator to the size of the load
constexpr int RefreshS = 2; // [RSVP] refresh_period: received state times out after 5 of them

// Small quarantine, so that the resident size tells what the daemon holds; freed memory is still
// poisoned long enough for a use right after the free to be reported. No allocation stacks: the
// sanitizer keeps every distinct one for good (several MB over these rounds, none of it the
// daemon's); a report still names the access and its stack, and a rerun with them finds the rest.
const char* const asanOptions =
    "quarantine_size_mb=2:allocator_release_to_os_interval_ms=500:detect_leaks=1:malloc_context_size=0";

QByteArray sample(const char* name)
{
    QFile f(QStringLiteral(KIV_SOURCE_DIR "/etc/") + QLatin1String(name));
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

QString writeFile(const QString& dir, const char* name, const QByteArray& text)
{
    return kivtest::writeReadableFile(dir + QLatin1Char('/') + QLatin1String(name), text);
}

qint64 rssKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    static const QRegularExpression line(QStringLiteral("VmRSS:\\s+(\\d+) kB"));
    const auto m = line.match(QString::fromLatin1(f.readAll()));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

bool running(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

bool sanitizerReport(const QByteArray& output)
{
    return output.contains("AddressSanitizer") || output.contains("LeakSanitizer") || output.contains("runtime error:");
}

// Occurrences of a text in a growing output, counted once each.
class Count {
public:
    explicit Count(QByteArray text)
        : _text(std::move(text))
    {
    }
    int in(const QByteArray& output)
    {
        for (int at = output.indexOf(_text, _from); at >= 0; at = output.indexOf(_text, _from)) {
            ++_count;
            _from = at + _text.size();
        }
        return _count;
    }

private:
    QByteArray _text;
    int _from = 0;
    int _count = 0;
};

// The connections a daemon accepted and those it let go, from its log.
struct Connections {
    Count opened{"New IPC connection from"};
    Count closed{"Client closed the connection"};
    Count refused{"IPC connection rejected from"};
    Count overLimit{"IPC: Connection limit of"};
    bool settled(const QByteArray& output)
    {
        return opened.in(output) == closed.in(output) + refused.in(output) + overLimit.in(output);
    }
};

class ClientChurn : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "network namespaces, veth and nftables need root";
        if (QStandardPaths::findExecutable(QStringLiteral("nft")).isEmpty()
            && QStandardPaths::findExecutable(QStringLiteral("nft"), {QStringLiteral("/usr/sbin")}).isEmpty())
            GTEST_SKIP() << "nft is not installed (scripts/install-deps.sh installs it)";
        if (!a.ok() || !b.ok())
            GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
        const QString veth = QStringLiteral("kch%1").arg(::getpid() % 100000);
        ASSERT_TRUE(a.ip({"link", "add", veth + "a", "type", "veth", "peer", "name", veth + "b", "netns", b.name()}));
        ASSERT_TRUE(a.ip({"addr", "add", QStringLiteral("%1/24").arg(addressA), "dev", veth + "a"}));
        ASSERT_TRUE(b.ip({"addr", "add", QStringLiteral("%1/24").arg(addressB), "dev", veth + "b"}));
        for (Netns* ns : {&a, &b})
            ASSERT_TRUE(ns->ip({"link", "set", "lo", "up"}));
        ASSERT_TRUE(a.ip({"link", "set", veth + "a", "up"}));
        ASSERT_TRUE(b.ip({"link", "set", veth + "b", "up"}));
    }

    QByteArray configuration(e2e::Daemon& kivd, bool marking)
    {
        QByteArray c = "[IPC]\nmax_connections = 256\n"
                       "[RSVP]\nenabled = true\nrefresh_period = "
                       + QByteArray::number(RefreshS)
                       + "\nmax_sessions = 5000\n"
                         "[Hopscan]\ngloballimits.resp_session = 1000\n";
        if (marking)
            c += "[Services]\nTrafficRules = true\n[TrafficRules]\nrule_file = "
                 + writeFile(kivd.dir(), "rules.txt", sample("traffic-rules.txt")).toUtf8() + "\nmetadata_file = "
                 + writeFile(kivd.dir(), "metadata.json", sample("traffic-metadata.json")).toUtf8() + "\n";
        return c;
    }
    void start(e2e::Daemon& kivd, const Netns& ns, bool marking)
    {
        kivd.setEnv(QStringLiteral("ASAN_OPTIONS"), QLatin1String(asanOptions));
        kivd.writeOutputToFile();
        kivd.setWrapper({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns.name()});
        kivd.start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"),
                    kivd.writeConfig(configuration(kivd, marking), "[Loggers]\ndefault=\"stdout;Info\"\n")});
        ASSERT_TRUE(kivd.waitForOutput("Started protocol RSVP", 30000)) << kivd.output().toStdString();
        ASSERT_TRUE(kivd.waitForOutput("Server listening on", 30000)) << kivd.output().toStdString();
    }

    // Keeps both daemons' output pipes drained for ms.
    void drain(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        do {
            kivdA.waitForOutput("\x01never", 20);
            kivdB.waitForOutput("\x01never", 1);
        } while (clock.elapsed() < ms);
    }

    struct Client {
        std::unique_ptr<QProcess> process;
        qint64 killAt;
    };
    // An application at A, run in A's namespace.
    std::unique_ptr<QProcess> application(const char* program, const QStringList& args)
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(kivdA.port()));
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"), a.name(),
                                                   QLatin1String(program)}
                                           + args);
        return p;
    }
    // A client at A whose flows use ports from `port` on.
    std::unique_ptr<QProcess> client(int port)
    {
        return application(CHURN_CLIENT, {QLatin1String(addressA), QLatin1String(addressB), QString::number(port)});
    }
    // Reads a process's output until it holds the text (at most ms), keeping the daemons drained.
    bool waitFor(QProcess& p, QByteArray& out, const char* text, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!out.contains(text) && clock.elapsed() < ms) {
            p.waitForReadyRead(20);
            out += p.readAll();
            drain(1);
        }
        return out.contains(text);
    }
    // Waits until A has let every connection go (at most ms); false if it has not, or has died.
    bool settle(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms && running(kivdA.pid())) {
            drain(100);
            if (connections.settled(kivdA.output()))
                return true;
        }
        return false;
    }
    // A's state when something is wrong: alive or not, and the end of its log.
    std::string lastWordsOfA()
    {
        drain(200);
        const QByteArray out = kivdA.output();
        const int report = out.indexOf("ERROR: AddressSanitizer");
        return std::string(running(kivdA.pid()) ? "kivd A is running" : "kivd A has died") + "\n"
               + (report >= 0 ? out.mid(report, 8000) : out.right(8000)).toStdString();
    }

    int markingRules()
    {
        QString json;
        kivtest::run(QStringLiteral("ip"), {"netns", "exec", a.name(), "nft", "-j", "list", "ruleset"}, &json, 30000);
        int rules = 0;
        const QJsonArray items =
            QJsonDocument::fromJson(json.toUtf8()).object().value(QStringLiteral("nftables")).toArray();
        for (const QJsonValue& item : items) {
            const QJsonObject rule = item.toObject().value(QStringLiteral("rule")).toObject();
            rules += rule.value(QStringLiteral("table")).toString() == QLatin1String("kiv")
                     && rule.value(QStringLiteral("chain")).toString() == QLatin1String("qos");
        }
        return rules;
    }
    int policyEntries()
    {
        return QDir(kivdA.dir() + QStringLiteral("/state/registry/local_machine/software/policies/microsoft/windows/qos"))
            .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
            .size();
    }

    Netns a;
    Netns b;
    e2e::Daemon kivdA;
    e2e::Daemon kivdB;
    Connections connections;
};

TEST_F(ClientChurn, KilledClientsLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(start(kivdB, b, false));
    ASSERT_NO_FATAL_FAILURE(start(kivdA, a, true));

    // One client first, so that what the daemon makes once on first use counts as its start.
    {
        std::unique_ptr<QProcess> warm = client(40000);
        ASSERT_TRUE(warm->waitForStarted(10000));
        QByteArray out;
        waitFor(*warm, out, "ready", 6000);
        drain(3000);
        ::kill(pid_t(warm->processId()), SIGKILL);
        warm->waitForFinished(5000);
        ASSERT_TRUE(settle(60000)) << "kivd did not let the first client go; " << lastWordsOfA();
    }

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> lifetime(300, 10000);
    QElapsedTimer clock;
    clock.start();
    qint64 startRss = 0;
    for (int round = 0; round <= Rounds; ++round) {
        SCOPED_TRACE(round);
        // In the first round a bystander times its calls while the crowd arrives and marks.
        std::unique_ptr<QProcess> probe;
        QByteArray probeOut;
        if (round == 0) {
            probe = application(PROBE_CLIENT, {QStringLiteral("8000")});
            ASSERT_TRUE(waitFor(*probe, probeOut, "probe ready", 10000)) << probeOut.toStdString();
        }
        std::vector<Client> clients;
        for (int i = 0; i < Clients; ++i) {
            Client c{client(20000 + round * 2000 + i * 8), 0};
            c.killAt = clock.elapsed() + lifetime(random);
            clients.push_back(std::move(c));
        }
        for (size_t left = clients.size(); left > 0;) {
            drain(20);
            left = 0;
            for (Client& c : clients) {
                if (!c.process)
                    continue;
                c.process->readAll();
                if (clock.elapsed() < c.killAt) {
                    ++left;
                    continue;
                }
                if (c.process->processId() > 0)
                    ::kill(pid_t(c.process->processId()), SIGKILL);
                c.process->waitForFinished(5000);
                c.process.reset();
            }
        }
        if (probe) {
            ASSERT_TRUE(waitFor(*probe, probeOut, "slowest", 20000)) << probeOut.toStdString();
            static const QRegularExpression result(QStringLiteral("probe (\\d+) calls, failed (\\d+), slowest (\\d+) us"));
            const auto m = result.match(QString::fromLatin1(probeOut));
            ASSERT_TRUE(m.hasMatch()) << probeOut.toStdString();
            EXPECT_EQ(m.captured(2).toInt(), 0) << "the bystander's calls failed";
            // Timing is judged by the benchmarks (crowd_marking_bench); here it is shown.
            std::fprintf(stderr, "bystander: %s version calls while 50 clients arrived and marked, the slowest %s us\n",
                         qPrintable(m.captured(1)), qPrintable(m.captured(3)));
            RecordProperty("probe_slowest_us", m.captured(3).toInt());
            probe->waitForFinished(5000);
        }
        ASSERT_TRUE(settle(120000)) << "kivd did not let the killed clients go; " << lastWordsOfA();
        ASSERT_TRUE(running(kivdB.pid())) << kivdB.output().right(20000).toStdString();
        ASSERT_FALSE(sanitizerReport(kivdA.output())) << kivdA.output().right(20000).toStdString();
        ASSERT_FALSE(sanitizerReport(kivdB.output())) << kivdB.output().right(20000).toStdString();
        // The first round of 50 at once brings the allocator's regions to the size of that load,
        // which it keeps (its free pages go back, its regions stay): the start is measured after it.
        if (round == 0) {
            drain(3000);
            startRss = rssKb(kivdA.pid());
            ASSERT_GT(startRss, 0);
        }
    }

    // The allocator hands freed memory back every half second: the lowest of a few samples.
    qint64 endRss = rssKb(kivdA.pid());
    for (int i = 0; i < 10; ++i) {
        drain(500);
        endRss = std::min(endRss, rssKb(kivdA.pid()));
    }
    std::fprintf(stderr, "resident size %lld kB at the start, %lld kB after the churn (%+lld kB)\n",
                 static_cast<long long>(startRss), static_cast<long long>(endRss),
                 static_cast<long long>(endRss - startRss));
    RecordProperty("rss_growth_kb", static_cast<int>(endRss - startRss));
    EXPECT_LE(endRss - startRss, 8 * 1024) << "kivd holds on to what the killed clients had";
    EXPECT_EQ(markingRules(), 0) << "marking rules left in table inet kiv chain qos";
    EXPECT_EQ(policyEntries(), 0) << "policy entries left in the state directory";

    // Received Path state times out after 5 refresh periods; a tick more for each daemon's timer.
    drain((5 * RefreshS + 2 * RefreshS + 1) * 1000);
    EXPECT_EQ(kivdA.stop(), 0);
    EXPECT_EQ(kivdB.stop(), 0);
    for (e2e::Daemon* kivd : {&kivdA, &kivdB}) {
        const QByteArray& out = kivd->output();
        const int held = out.lastIndexOf("RSVP sessions held at stop: ");
        EXPECT_TRUE(held >= 0 && out.mid(held).startsWith("RSVP sessions held at stop: 0\n"))
            << "kivd " << (kivd == &kivdA ? "A" : "B") << ": " << out.mid(held, 4000).toStdString();
        EXPECT_FALSE(sanitizerReport(kivd->output())) << kivd->output().right(20000).toStdString();
    }
}

} // namespace
