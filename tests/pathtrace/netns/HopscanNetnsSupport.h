// Three namespaces A - R - B, R a plain Linux router, kivd with RSVP in A and B, and the C client
// at A that traces a flow through kivd's path-trace service: the fixture and the helpers the
// path-trace end-to-end tests share.
#pragma once

#include "XmlLint.h"
#include "DriverTestSupport.h"
#include "KivdProcess.h"
#include "NetnsCapture.h"
#include "NotificationReceiver.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

#include <tuple>
#include <vector>

namespace hopscan_e2e {

using kivtest::Netns;

inline const char* const addressA = "10.49.1.1";
inline const char* const routerA = "10.49.1.2";
inline const char* const routerB = "10.49.2.1";
inline const char* const addressB = "10.49.2.2";
inline const QByteArray config = "[RSVP]\nenabled = true\nrefresh_period = 2\n";

// The client at A: commands in, lines out.
class TraceClient {
public:
    // The client's flow: source:sourcePort -> destination:destinationPort over `protocol`
    // ("udp" or "tcp"); by default A's end to B's.
    bool start(const Netns& ns, quint16 port, const QString& protocol = QStringLiteral("udp"),
               quint16 sourcePort = 7000, quint16 destinationPort = 7002, const char* source = addressA,
               const char* destination = addressB)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(port));
        _process.setProcessEnvironment(env);
        _process.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), ns.name(),
                                              QStringLiteral(HS_CLIENT), QString::fromLatin1(source),
                                              QString::number(sourcePort), QString::fromLatin1(destination),
                                              QString::number(destinationPort), protocol});
        return _process.waitForStarted(10000) && !line("flow ", 10000).isEmpty();
    }
    // Sends the command without waiting for its answer (read it later with line()).
    void send(const QByteArray& c)
    {
        _process.write(c + '\n');
        _process.waitForBytesWritten(5000);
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
    // The client goes away: by its own quit (kiv_exit), or killed with no goodbye.
    void quit()
    {
        _process.write("quit\n");
        if (!_process.waitForFinished(5000))
            kill();
    }
    void kill()
    {
        _process.kill();
        _process.waitForFinished(5000);
    }
    std::vector<e2e::Daemon*> daemons;
    ~TraceClient()
    {
        if (_process.state() != QProcess::NotRunning)
            quit();
    }

private:
    QProcess _process;
    QByteArray _pending;
    QByteArray _all;
    QList<QByteArray> _seen;
};

// tshark in a namespace writing what an interface sees (RSVP by default) to a pcap file until
// stopped.
class Capture {
public:
    bool start(const Netns& ns, const QString& interface, const QString& file,
               const QString& filter = QStringLiteral("ip proto 46"))
    {
        return _capture.start(ns, interface, file, true, filter);
    }
    void stop() { _capture.stop(); }

private:
    kivtest::NetnsCapture _capture;
};

// The RSVP PathTears from the address in a pcap file.
inline int pathTears(const QString& file, const char* from)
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
        if (!kivtest::xmllintInstalled())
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
    void startKivd(e2e::Daemon& kivd, const Netns& ns, const QByteArray& configuration = config)
    {
        Netns::Enter in(ns);
        ASSERT_TRUE(in.ok());
        ASSERT_TRUE(kivd.startServing(configuration)) << kivd.output().toStdString();
        if (configuration.startsWith(config)) {
            ASSERT_TRUE(kivd.waitForOutput("Started protocol RSVP", 5000)) << kivd.output().toStdString();
        }
    }
    // kivd in A (with configurationA) and in B, and a client at A with the default flow.
    void startTrace(e2e::Daemon& kivdA, e2e::Daemon& kivdB, TraceClient& client,
                    const QByteArray& configurationA = config)
    {
        ASSERT_NO_FATAL_FAILURE(startKivd(kivdA, a, configurationA));
        ASSERT_NO_FATAL_FAILURE(startKivd(kivdB, b));
        client.daemons = {&kivdA, &kivdB};
        ASSERT_TRUE(client.start(a, kivdA.port())) << client.all().toStdString() << kivdA.output().toStdString();
    }

    Netns a;
    Netns r;
    Netns b;
};

// Responder sessions a daemon holds, from its log: those made less those ended.
inline int responders(e2e::Daemon& kivd)
{
    kivd.waitForOutput("\x01never", 50);
    return int(kivd.output().count("HSResponderSession: creating HS Responder session"))
           - int(kivd.output().count("~HSResponderSession: cleanup/delete HS Responder session"));
}

// The hop elements of a report: number, name and TTL.
inline std::vector<std::tuple<int, QString, int>> hops(const QString& report)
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

} // namespace hopscan_e2e
