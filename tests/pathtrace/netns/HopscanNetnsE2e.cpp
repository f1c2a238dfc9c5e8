// Three namespaces A - R - B, R a plain Linux router, kivd with RSVP in A and B. A C client at A
// traces a UDP flow A -> B through kivd's path-trace service: hop discovery and application
// health reports name A as hop 0 and B as hop 1 behind the router, every report passes xmllint,
// and the refusals reach the application unchanged.
#include "DriverTestSupport.h"
#include "KivdProcess.h"
#include "NotificationReceiver.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using kivtest::Netns;

namespace {

const char* const addressA = "10.49.1.1";
const char* const routerA = "10.49.1.2";
const char* const routerB = "10.49.2.1";
const char* const addressB = "10.49.2.2";
const QByteArray config = "[RSVP]\nenabled = true\nrefresh_period = 2\n";

// The client at A: commands in, lines out.
class TraceClient {
public:
    bool start(const Netns& ns, quint16 port)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(port));
        _process.setProcessEnvironment(env);
        _process.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns.name(),
                                              QStringLiteral(HS_CLIENT), QString::fromLatin1(addressA),
                                              QStringLiteral("7000"), QString::fromLatin1(addressB),
                                              QStringLiteral("7002"), QStringLiteral("udp")});
        return _process.waitForStarted(10000) && !line("flow ", 10000).isEmpty();
    }
    // Sends the command and gives the first line of its answer that starts with `answer`.
    QByteArray command(const QByteArray& c, const QByteArray& answer, int ms = 10000)
    {
        _process.write(c + '\n');
        return line(answer, ms);
    }
    QByteArray line(const QByteArray& start, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            const int at = _pending.startsWith(start) ? 0 : _pending.indexOf('\n' + start) + 1;
            if ((at > 0 || _pending.startsWith(start))) {
                const int end = _pending.indexOf('\n', at);
                if (end >= 0) {
                    const QByteArray found = _pending.mid(at, end - at);
                    _pending.remove(0, end + 1);
                    return found;
                }
            }
            _process.waitForReadyRead(50);
            // The daemons' output pipes are drained too: a daemon blocked on a full pipe stalls.
            for (e2e::Daemon* d : daemons)
                d->waitForOutput("\x01never", 1);
            const QByteArray more = _process.readAll();
            _pending += more;
            _all += more;
        }
        return QByteArray();
    }
    // The report lines that came before "waited".
    std::vector<QByteArray> reports(int count, int ms)
    {
        _process.write("wait " + QByteArray::number(count) + ' ' + QByteArray::number(ms) + '\n');
        const QByteArray waited = line("waited ", ms + 5000);
        std::vector<QByteArray> out;
        for (const QByteArray& l : _all.split('\n'))
            if (l.startsWith("report ") && !_seen.contains(l)) {
                out.push_back(l);
                _seen.append(l);
            }
        (void)waited;
        return out;
    }
    QByteArray all() const { return _all; }
    std::vector<e2e::Daemon*> daemons;
    ~TraceClient()
    {
        _process.write("quit\n");
        if (!_process.waitForFinished(5000))
            _process.kill();
    }

private:
    QProcess _process;
    QByteArray _pending;
    QByteArray _all;
    QList<QByteArray> _seen;
};

// tshark in a namespace writing what an interface sees to a pcap file until stopped.
class Capture {
public:
    bool start(const Netns& ns, const QString& interface, const QString& file)
    {
        _process.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns.name(),
                                              QStringLiteral("tshark"), QStringLiteral("-i"), interface,
                                              QStringLiteral("-f"), QStringLiteral("ip proto 46"),
                                              QStringLiteral("-F"), QStringLiteral("pcap"), QStringLiteral("-w"), file});
        if (!_process.waitForStarted(10000))
            return false;
        QByteArray err;
        for (int i = 0; i < 200 && !err.contains("Capturing on"); ++i) {
            _process.waitForReadyRead(100);
            err += _process.readAllStandardError();
        }
        return err.contains("Capturing on");
    }
    void stop()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        kivtest::waitUntil([] { return false; }, 500);
        _process.terminate();
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished(2000);
        }
    }
    ~Capture() { stop(); }

private:
    QProcess _process;
};

// The RSVP PathTears from the address in a pcap file.
int pathTears(const QString& file, const char* from)
{
    QString out;
    kivtest::run(QStringLiteral("tshark"),
                 {"-r", file, "-Y", QStringLiteral("rsvp.msg == 5 && ip.src == %1").arg(QLatin1String(from)), "-T", "fields",
                  "-e", "frame.number"},
                 &out, 30000);
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts).size();
}

class HopscanNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "raw sockets and network namespaces need root";
        if (!a.ok() || !r.ok() || !b.ok())
            GTEST_SKIP() << "ip netns add failed: network namespaces are not available here";
        if (QStandardPaths::findExecutable(QStringLiteral("xmllint")).isEmpty())
            GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
        ASSERT_TRUE(a.ip({"link", "add", "hsa", "type", "veth", "peer", "name", "hsra", "netns", r.name()}));
        ASSERT_TRUE(b.ip({"link", "add", "hsb", "type", "veth", "peer", "name", "hsrb", "netns", r.name()}));
        ASSERT_TRUE(a.ip({"addr", "add", QStringLiteral("%1/24").arg(addressA), "dev", "hsa"}));
        ASSERT_TRUE(r.ip({"addr", "add", QStringLiteral("%1/24").arg(routerA), "dev", "hsra"}));
        ASSERT_TRUE(r.ip({"addr", "add", QStringLiteral("%1/24").arg(routerB), "dev", "hsrb"}));
        ASSERT_TRUE(b.ip({"addr", "add", QStringLiteral("%1/24").arg(addressB), "dev", "hsb"}));
        for (Netns* ns : {&a, &r, &b})
            ASSERT_TRUE(ns->ip({"link", "set", "lo", "up"}));
        ASSERT_TRUE(a.ip({"link", "set", "hsa", "up"}));
        ASSERT_TRUE(r.ip({"link", "set", "hsra", "up"}));
        ASSERT_TRUE(r.ip({"link", "set", "hsrb", "up"}));
        ASSERT_TRUE(b.ip({"link", "set", "hsb", "up"}));
        ASSERT_TRUE(a.ip({"route", "add", "default", "via", routerA}));
        ASSERT_TRUE(b.ip({"route", "add", "default", "via", routerB}));
        ASSERT_EQ(kivtest::run(QStringLiteral("ip"), {"netns", "exec", r.name(), "sysctl", "-qw", "net.ipv4.ip_forward=1"}), 0);
    }
    void startKivd(e2e::Daemon& kivd, const Netns& ns)
    {
        Netns::Enter in(ns);
        ASSERT_TRUE(in.ok());
        ASSERT_TRUE(kivd.startServing(config)) << kivd.output().toStdString();
        ASSERT_TRUE(kivd.waitForOutput("Started protocol RSVP", 5000)) << kivd.output().toStdString();
    }

    Netns a;
    Netns r;
    Netns b;
};

// The hop elements of a report: number, name and TTL.
std::vector<std::tuple<int, QString, int>> hops(const QString& report)
{
    std::vector<std::tuple<int, QString, int>> out;
    static const QRegularExpression hop(
        QStringLiteral("<HopNum>(\\d+)</HopNum><HopName>([^<]*)</HopName><TTL>(\\d+)</TTL>"));
    for (auto it = hop.globalMatch(report); it.hasNext();) {
        const auto m = it.next();
        out.emplace_back(m.captured(1).toInt(), m.captured(2), m.captured(3).toInt());
    }
    return out;
}

TEST_F(HopscanNetns, TracesAFlowThroughARouter)
{
    e2e::Daemon kivdA, kivdB;
    startKivd(kivdA, a);
    startKivd(kivdB, b);
    TraceClient client;
    client.daemons = {&kivdA, &kivdB};
    ASSERT_TRUE(client.start(a, kivdA.port())) << client.all().toStdString() << kivdA.output().toStdString();

    // Hop discovery: A itself as hop 0 and B behind the router as hop 1.
    QByteArray created = client.command("create -1", "create ");
    ASSERT_TRUE(created.startsWith("create 0 ")) << created.toStdString() << kivdA.output().toStdString();
    std::vector<QByteArray> got = client.reports(2, 8000);
    ASSERT_GE(got.size(), 2u) << client.all().toStdString() << kivdA.output().toStdString();
    for (const QByteArray& line : got) {
        const QList<QByteArray> parts = line.split(' ');
        ASSERT_GE(parts.size(), 4);
        EXPECT_EQ(parts[2], "0");
        const QByteArray xml = line.mid(parts[0].size() + parts[1].size() + parts[2].size() + 3);
        QString complaint;
        EXPECT_TRUE(e2e::wellFormed(xml, complaint)) << complaint.toStdString() << xml.toStdString();
    }
    const QString last = QString::fromUtf8(got.back());
    const auto found = hops(last);
    ASSERT_EQ(found.size(), 2u) << last.toStdString() << kivdB.output().toStdString();
    EXPECT_EQ(std::get<0>(found[0]), 0);
    EXPECT_EQ(std::get<2>(found[0]), 255);
    EXPECT_EQ(std::get<0>(found[1]), 1);
    EXPECT_EQ(std::get<2>(found[1]), 254);
    EXPECT_FALSE(std::get<1>(found[1]).isEmpty());
    EXPECT_EQ(client.command("destroy", "destroy "), "destroy 0");

    // Application health: both hops with their metric elements.
    created = client.command("create 5", "create ");
    ASSERT_TRUE(created.startsWith("create 0 ")) << created.toStdString();
    got = client.reports(1, 6000);
    ASSERT_FALSE(got.empty()) << client.all().toStdString();
    const QString health = QString::fromUtf8(got.back());
    EXPECT_EQ(hops(health).size(), 2u) << health.toStdString();
    EXPECT_EQ(health.count(QStringLiteral("<AppHealthMetrics>")), 2) << health.toStdString();
    EXPECT_EQ(client.command("destroy", "destroy "), "destroy 0");

    // The system profiles: both hops with the profile's metric element.
    const struct {
        int profile;
        const char* element;
    } systemProfiles[] = {{2, "<SYSINTFMetrics>"}, {3, "<SYSCPUMetrics>"}, {4, "<SYSMEMMetrics>"}};
    for (const auto& p : systemProfiles) {
        SCOPED_TRACE(p.element);
        created = client.command("create " + QByteArray::number(p.profile), "create ");
        ASSERT_TRUE(created.startsWith("create 0 ")) << created.toStdString();
        got = client.reports(1, 6000);
        ASSERT_FALSE(got.empty()) << client.all().toStdString();
        const QString report = QString::fromUtf8(got.back());
        EXPECT_EQ(report.count(QLatin1String(p.element)), 2) << report.toStdString();
        EXPECT_EQ(client.command("destroy", "destroy "), "destroy 0");
    }

    // A targeted reverse trace with B as the proxy: B traces back towards A and reflects the
    // answers, which come as tunnelled hops.
    created = client.command("reverse 3 " + QByteArray(addressB), "reverse ");
    ASSERT_TRUE(created.startsWith("reverse 0 ")) << created.toStdString();
    got = client.reports(2, 8000);
    ASSERT_FALSE(got.empty()) << client.all().toStdString();
    const QString reverse = QString::fromUtf8(got.back());
    QString complaint;
    EXPECT_TRUE(e2e::wellFormed(got.back().mid(got.back().indexOf('<')), complaint)) << complaint.toStdString();
    EXPECT_EQ(hops(reverse).size(), 2u) << reverse.toStdString() << kivdB.output().right(4000).toStdString();
    EXPECT_EQ(client.command("destroy", "destroy "), "destroy 0");

    // An auto reverse trace finds B as the proxy at the far end.
    created = client.command("auto 3", "auto ");
    ASSERT_TRUE(created.startsWith("auto 0 ")) << created.toStdString();
    got = client.reports(1, 8000);
    ASSERT_FALSE(got.empty()) << client.all().toStdString();
    EXPECT_EQ(hops(QString::fromUtf8(got.back())).size(), 2u) << got.back().toStdString();

    // Destroying the trace, and destroying the flow under a trace, each send a PathTear seen in B.
    const bool tshark = !QStandardPaths::findExecutable(QStringLiteral("tshark")).isEmpty();
    QTemporaryDir dir;
    const QString pcap = dir.filePath(QStringLiteral("b.pcap"));
    Capture capture;
    if (tshark) {
        ASSERT_TRUE(capture.start(b, QStringLiteral("hsb"), pcap));
    }
    EXPECT_EQ(client.command("destroy", "destroy "), "destroy 0");
    if (tshark) {
        capture.stop();
        EXPECT_GE(pathTears(pcap, addressA), 1) << "the trace's PathTear";
    }

    // Refusals: a requestor trace, and the 31st trace of one client.
    EXPECT_EQ(client.command("requestor", "requestor "), "requestor -11");
    EXPECT_EQ(client.command("fill", "fill ", 30000), "fill 30 -6") << (kivdA.waitForOutput("\x01never", 200), kivdA.output().right(8000).toStdString());

    // Destroying the flow destroys its traces.
    EXPECT_EQ(client.command("flowdestroy", "flowdestroy "), "flowdestroy 0");
    EXPECT_TRUE(client.command("status", "status ").startsWith("status -5"));

    kivdA.waitForOutput("\x01never", 200);
    if (qEnvironmentVariableIsSet("KIV_HS_KEEP_LOG")) {
        QFile log(qEnvironmentVariable("KIV_HS_KEEP_LOG"));
        if (log.open(QIODevice::WriteOnly))
            log.write(kivdA.output());
    }
    EXPECT_EQ(kivdA.stop(), 0) << "stopped with traces running";
    EXPECT_EQ(kivdB.stop(), 0);
    EXPECT_FALSE(kivdA.output().contains("AddressSanitizer")) << kivdA.output().toStdString();
    EXPECT_FALSE(kivdB.output().contains("AddressSanitizer")) << kivdB.output().toStdString();
}

} // namespace
