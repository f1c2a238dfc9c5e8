// A station that announces itself by DNS-SD, taken on by a real kivd: kivd's station finder asks
// the test's dnsmasq, probes the station's TLS receiver (station_receiver.py) with HEAD, and
// posts presence at once and every period and an application's sessions to it. A receiver that
// stops is given up, its station session expires and the next discovery probes it again; a
// receiver whose certificate the trust store refuses is never taken on. A station's TXT record is
// outside text in kivd's log.
#include "LogIntegrity.h"
#include "XmlLint.h"
#include "KivdDns.h"
#include "StationDaemon.h"
#include "StationReceiver.h"

#include "../tls/TlsTestSupport.h"

#include "runtime/MainEventLoop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <algorithm>

using kivtest::Pki;
using kivtest::pumpUntil;
using kivtest::StationDaemon;
using kivtest::StationReceiver;

using kivtest::wellFormed;

namespace {

// The records of one station: SRV target localhost at the port, TXT as the station announces it.
QStringList stationRecords(quint16 port, const QString& txt)
{
    return kivtest::serviceRecords(QStringLiteral("_zephlane-nms._tcp"), port, txt);
}

std::vector<StationReceiver::Request> withBody(const StationReceiver& receiver, const char* text)
{
    std::vector<StationReceiver::Request> result;
    for (const auto& r : receiver.requests())
        if (r.method == QLatin1String("POST") && r.body.contains(text))
            result.push_back(r);
    return result;
}

int heads(const StationReceiver& receiver)
{
    const auto requests = receiver.requests();
    return int(std::count_if(requests.begin(), requests.end(),
                             [](const StationReceiver::Request& r) { return r.method == QLatin1String("HEAD"); }));
}

// kivd with station discovery every second on the test's dnsmasq, the test PKI's client identity
// and CA, and the management socket.
class DiscoveringDaemon : public StationDaemon {
public:
    bool start(const sdtest::Dnsmasq& dns)
    {
        kivtest::useDnsmasq(daemon, dns);
        return StationDaemon::start("[DNS_SD]\nenabled=true\ntimeout=3000\n"
                                    "[Announcement]\nenabled=true\nmax_start_delay=0\ndiscovery_period=1\n"
                                    "[Management]\n__time_factor_ONLY_FOR_FTs=1000\n"
                                    "[Notification]\nretry_times = 1 1\n")
            && daemon.waitForOutput("Started announcement", 10000);
    }
};

class StationPresence : public ::testing::Test {
protected:
    void SetUp() override
    {
        KIV_REQUIRE_PKI();
        if (!sdtest::Dnsmasq::installed())
            GTEST_SKIP() << "dnsmasq is not installed (scripts/install-deps.sh installs it)";
        if (!kivtest::xmllintInstalled())
            GTEST_SKIP() << "xmllint (libxml2-utils) is not installed: the documents cannot be checked";
        kiv::MainEventLoop::startThread();
    }
    void TearDown() override { kiv::MainEventLoop::stopThread(); }
};

TEST_F(StationPresence, TakenOnThenGivenUpThenProbedAgain)
{
    auto receiver = std::make_unique<StationReceiver>(Pki::instance().dir(), QStringLiteral("server"),
                                                      QStringLiteral("200"));
    ASSERT_TRUE(receiver->ok());
    const quint16 port = receiver->port();
    sdtest::Dnsmasq dns;
    // A session time-out of three heartbeats: deliveries keep the station session alive.
    ASSERT_TRUE(dns.start(stationRecords(port, QStringLiteral("url=/nms,timeout=3,period=1,zephlane-sessions="))))
        << dns.output().toStdString();
    DiscoveringDaemon kivd;
    ASSERT_TRUE(kivd.start(dns)) << kivd.daemon.output().toStdString();

    // Probed once, then presence at once and about every second.
    ASSERT_TRUE(pumpUntil([&] { return !withBody(*receiver, "<kiv-present").empty(); }, 20000))
        << kivd.daemon.output().toStdString();
    QElapsedTimer heartbeats;
    heartbeats.start();
    const size_t first = withBody(*receiver, "<kiv-present").size();
    // Four heartbeats: one of them may come early (an address change of the host announces at
    // once) or late behind a slow delivery, and the span still tells a period of about a second.
    ASSERT_TRUE(pumpUntil([&] { return withBody(*receiver, "<kiv-present").size() >= first + 4; }, 20000));
    EXPECT_GT(heartbeats.elapsed(), 1900);
    EXPECT_LT(heartbeats.elapsed(), 7500);
    EXPECT_EQ(heads(*receiver), 1);
    const auto requests = receiver->requests();
    EXPECT_EQ(requests.front().method, QStringLiteral("HEAD"));
    EXPECT_EQ(requests.front().target, QStringLiteral("/nms"));
    const auto presence = withBody(*receiver, "<kiv-present");
    EXPECT_EQ(presence[0].requestLine, QStringLiteral("POST /nms HTTP/1.0\r\n"));
    EXPECT_TRUE(wellFormed(presence[0].body)) << presence[0].body.toStdString();
    EXPECT_TRUE(presence[0].body.contains("<next-heartbeat>1</next-heartbeat>")) << presence[0].body.toStdString();
    // Later discoveries of the station taken on only say so.
    EXPECT_GE(kivd.count(" exists in the subscribed URLs list", 1500), 1);

    // An application's session goes to the stream the TXT record named, at the announcement URL.
    auto app = e2e::connectTo(kivd.daemon.port());
    QByteArray out;
    ASSERT_EQ(app->call(0x0401, e2e::encode(kiv_session_attr_t{}), &out), 0);
    ASSERT_TRUE(pumpUntil([&] { return !withBody(*receiver, "<session-created").empty(); }, 10000))
        << kivd.daemon.output().toStdString();
    EXPECT_TRUE(wellFormed(withBody(*receiver, "<session-created")[0].body));

    // The receiver goes: presence fails until the host is given up or the session runs out,
    // whichever comes first on a busy host, and the next discovery probes the station again,
    // here a receiver on the same port once the daemon has probed the empty port.
    receiver.reset();
    EXPECT_TRUE(kivd.daemon.waitForOutput("Failed to send notification to localhost, will retry", 20000))
        << kivd.daemon.output().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return kivd.count("\n    HEAD /nms ", 50) >= 2; }, 30000))
        << kivd.daemon.output().toStdString();
    receiver = std::make_unique<StationReceiver>(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("200"),
                                                 port);
    ASSERT_TRUE(receiver->ok());
    ASSERT_TRUE(pumpUntil([&] { return heads(*receiver) >= 1 && !withBody(*receiver, "<kiv-present").empty(); }, 20000))
        << kivd.daemon.output().toStdString();
    EXPECT_EQ(kivd.daemon.stop(), 0);
}

TEST_F(StationPresence, AnUntrustedStationIsNeverTakenOn)
{
    StationReceiver receiver(Pki::instance().dir(), QStringLiteral("stranger"), QStringLiteral("200"));
    ASSERT_TRUE(receiver.ok());
    sdtest::Dnsmasq dns;
    ASSERT_TRUE(dns.start(stationRecords(receiver.port(), QStringLiteral("url=/nms,period=1"))))
        << dns.output().toStdString();
    DiscoveringDaemon kivd;
    ASSERT_TRUE(kivd.start(dns)) << kivd.daemon.output().toStdString();
    // Every discovery probes again, and every probe is refused at the handshake.
    ASSERT_TRUE(pumpUntil([&] { return receiver.events(QStringLiteral("failed")) >= 2; }, 20000))
        << kivd.daemon.output().toStdString();
    EXPECT_TRUE(receiver.requests().empty());
    EXPECT_EQ(kivd.count("could not add NMS"), 0);
    EXPECT_GE(kivd.count("Cannot send notification to https://localhost"), 1) << kivd.daemon.output().toStdString();
    EXPECT_EQ(kivd.daemon.stop(), 0);
}

// A TXT value with CR LF, a forged entry and an escape sequence: the line that names it keeps
// them escaped on its own line.
TEST_F(StationPresence, TxtValueCannotForgeALogEntry)
{
    StationReceiver receiver(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("200"));
    ASSERT_TRUE(receiver.ok());
    const QString forged = QStringLiteral("[26/12/15 00:00:00.000 I52 server.eastbound]");
    sdtest::Dnsmasq dns;
    ASSERT_TRUE(dns.start(stationRecords(receiver.port(), QStringLiteral("url=/nms,period=1,timeout=1\r\n") + forged
                                                              + QStringLiteral(" FORGED\r\n\x1b[2J"))))
        << dns.output().toStdString();
    DiscoveringDaemon kivd;
    ASSERT_TRUE(kivd.start(dns)) << kivd.daemon.output().toStdString();
    EXPECT_TRUE(kivd.daemon.waitForOutput("error] Cannot parse map entry 'timeout' as uint32_t: 1\\r\\n"
                                              + forged.toLatin1() + " FORGED\\r\\n\\x1b[2J\n",
                                          20000))
        << kivd.daemon.output().toStdString();
    EXPECT_EQ(kivd.daemon.stop(), 0);
    EXPECT_TRUE(kivtest::noForgedEntry(kivd.daemon.output(), forged.toLatin1()));
}

} // namespace
