// Stations that announce themselves by DNS-SD, probed by the subscription tables against a TLS
// receiver of the test's own: taken on as their TXT record asks (session time-out, presence
// period, the streams it names), announcements repeated while probing or after, failed or
// refused probes and refused sessions that leave the station to be probed again, and presence
// subscribed through the notifications resource.
#include "management/KivNetworkAccessManager.h"
#include "management/NotifSubscriptionManager.h"
#include "management/PresenceManager.h"

#include "core/KivException.h"

#include "runtime/MainEventLoop.h"
#include "yang/YangXml.h"

#include "../tls/TlsTestSupport.h"
#include "StationReceiver.h"
#include "StationRecord.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

using namespace kiv;
using kivtest::Configuration;
using kivtest::LogCapture;
using kivtest::Pki;
using kivtest::pumpUntil;
using kivtest::StationReceiver;
using kivtest::StationRecord;
using kivtest::TxtItem;

namespace {

// The three stream names added in SetUp; a TXT key equal to one of them names the path that stream
// goes to at the station.
const QString Presence = QStringLiteral("kiv-presence");
const QString Flows = QStringLiteral("zephlane-flows");
const QString Sessions = QStringLiteral("zephlane-sessions");

// Stands for a station's sender: what it was asked to queue.
class QueueingSender : public NotifManagerInterface {
public:
    // One notify call as recorded: the stream, the destination URL and the XML payload.
    struct Queued {
        QString stream;
        QUrl url;
        QByteArray payload;
    };
    explicit QueueingSender(std::vector<Queued>& queued)
        : _queued(queued)
    {
    }
    // Records every call in arrival order and ignores the flag; presenceTo later filters these by
    // stream and URL.
    void notify(const QString& stream, const QUrl& url, const QByteArray& payload, bool) override
    {
        _queued.push_back({stream, url, payload});
    }
    void removeSubscription(const QString&, const QUrl&) override {}
    // The manager owns each sender and ends it through release, so the sender deletes itself here.
    void release() override { delete this; }

private:
    std::vector<Queued>& _queued;
};

// Stands for the station sessions of the management endpoint.
struct StationSessions {
    ClientSessionInfo& open(const Credentials& credentials, quint32 timeout)
    {
        opened.push_back({credentials, timeout});
        if (refuse)
            throw KivException(KIV_ERR_NO_RESOURCES);
        // Sessions are keyed by identity: a second open for the same client identity returns the
        // same session, so stations at /a and /b share one PresenceManager.
        auto& session = sessions[credentials.getIdentity()];
        if (!session)
            session = std::make_unique<ClientSessionInfo>(true);
        return *session;
    }
    // Each open as the manager asked for it: the credentials and the session time-out taken from
    // the TXT record.
    std::vector<std::pair<Credentials, quint32>> opened;
    std::map<QString, std::unique_ptr<ClientSessionInfo>> sessions;
    // When set, open throws KIV_ERR_NO_RESOURCES, which the manager logs as "could not add NMS"
    // and then forgets the station.
    bool refuse = false;
};

// Probes and sessions use the test PKI's client identity and trust only its CA, so a receiver with
// the "stranger" certificate fails the handshake.
const QString Trust = QStringLiteral("[Trust Store]\nMY_CA/certificate = file:ca.pem\n");
const QString ClientIdentity = QStringLiteral("[Identity]\ncertificate = file:client.pem\nprivate_key = file:client.key\n");
const QStringList ClientFiles = {QStringLiteral("client.pem"), QStringLiteral("client.key"), QStringLiteral("ca.pem")};

class StationTakeOn : public ::testing::Test {
protected:
    // The manager runs on the main thread here, so pumpUntil must drive the event loop for probes
    // and presence to progress; the streams are added before any discovery.
    void SetUp() override
    {
        KIV_REQUIRE_PKI();
        MainEventLoop::switchToUsingMainThread(true);
        _conf = std::make_unique<Configuration>(ClientIdentity + Trust, ClientFiles);
        ASSERT_TRUE(_conf->ok);
        _manager = std::make_unique<NotifSubscriptionManager>(
            [this](NotifSubscriptionManager*, ClientSessionInfo&, const QString&) {
                return new QueueingSender(_queued);
            },
            [this](const Credentials& credentials, quint32 timeout) -> ClientSessionInfo& {
                return _stations.open(credentials, timeout);
            },
            5000);
        for (const QString& stream : {Presence, Flows, Sessions})
            _manager->addStream(stream);
    }
    void TearDown() override
    {
        // The sessions first: their presence and trackers report to the manager.
        _stations.sessions.clear();
        _manager.reset();
        // Deferred deletions left by the manager are flushed before the network access manager
        // singleton is destroyed, so the next test starts with a fresh one.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        KivNetworkAccessManager::destroyInstance();
        _conf.reset();
        MainEventLoop::switchToUsingMainThread(false);
    }
    // Compares QUrl exactly, so a URL without a port and one with :443 are different keys.
    std::vector<QueueingSender::Queued> presenceTo(const QUrl& url) const
    {
        std::vector<QueueingSender::Queued> result;
        for (const auto& q : _queued)
            if (q.stream == Presence && q.url == url)
                result.push_back(q);
        return result;
    }

    // Declared first so it is built before the configuration and torn down after everything else.
    kivtest::MachineStores _machine;
    std::unique_ptr<Configuration> _conf;
    std::vector<QueueingSender::Queued> _queued;
    StationSessions _stations;
    std::unique_ptr<NotifSubscriptionManager> _manager;
};

TEST_F(StationTakeOn, TakenOnAsItsTxtRecordAsks)
{
    StationReceiver station(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("200"));
    ASSERT_TRUE(station.ok());
    const StationRecord record(2, "localhost", station.port(),
                               {{"url", "/nms"}, {"timeout", "3"}, {"period", "2"}, {"zephlane-flows", ""},
                                {"zephlane-sessions", "/sessions"}, {"kiv-presence", "/ignored"},
                                {"zephlane-unknown", "/x"}});
    const QUrl url(station.url(QStringLiteral("/nms")));
    LogCapture log;
    // The first discovery starts a probe and returns 1; a repeat while the probe is in flight
    // returns 0 and only logs that the URL exists.
    EXPECT_EQ(_manager->onNMSFound(record.value()), 1);
    EXPECT_EQ(_manager->onNMSFound(record.value()), 0);
    ASSERT_TRUE(pumpUntil([&] { return !_stations.opened.empty(); }));
    EXPECT_TRUE(log.text().contains(QStringLiteral("NMS with url ") + url.toString()
                                    + QStringLiteral(" exists in the subscribed URLs list")));

    // Two announcements, yet one HEAD probe.
    ASSERT_EQ(station.requests().size(), 1u);
    EXPECT_EQ(station.requests()[0].method, QStringLiteral("HEAD"));
    EXPECT_EQ(station.requests()[0].target, QStringLiteral("/nms"));
    const Credentials& credentials = _stations.opened[0].first;
    EXPECT_TRUE(credentials.getRole().isEmpty());
    EXPECT_FALSE(credentials.getIdentity().isEmpty());
    EXPECT_EQ(credentials.getRootUrl(), QStringLiteral("/kiv"));
    // The time-out 3 comes straight from the TXT record.
    EXPECT_EQ(_stations.opened[0].second, 3u);

    ClientSessionInfo& session = *_stations.sessions.begin()->second;
    const auto presence = presenceTo(url);
    ASSERT_EQ(presence.size(), 1u);
    kp::KivPresent present;
    ASSERT_TRUE(xml2yang(kp::KivPresent::namespaceUri, "kiv-present", presence[0].payload, present));
    // next-heartbeat follows the TXT period of 2; the notifier's interval for that period is
    // 120000.
    EXPECT_EQ(present.getNextHeartbeat(), 2u);
    EXPECT_EQ(present.getNmsClientId(), session.getId());
    auto* manager = session.getData<PresenceManager>(PresenceManager::clientDataKey);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->notifier(url)->interval(), 120000);

    QStringList held;
    // The empty zephlane-flows value falls back to the announcement URL, /sessions becomes a path
    // at the same host, the kiv-presence value is ignored and the unknown key adds nothing;
    // sorting makes the comparison independent of order.
    for (const NotifSubscription& s : NotifSubscriptionManager::subscriptionsOf(session))
        held << s.stream + QLatin1Char(' ') + s.url.toString();
    held.sort();
    EXPECT_EQ(held, (QStringList{Presence + QLatin1Char(' ') + url.toString(), Flows + QLatin1Char(' ') + url.toString(),
                                 Sessions + QLatin1Char(' ') + station.url(QStringLiteral("/sessions"))}));

    // Taken on: a repeat only logs; once the session ends, the next one probes again.
    EXPECT_EQ(_manager->onNMSFound(record.value()), 0);
    // Ending the session makes the manager forget the station, so the next discovery probes it
    // again and opens a second session.
    _stations.sessions.clear();
    EXPECT_FALSE(_manager->knowsStation(url));
    EXPECT_EQ(_manager->onNMSFound(record.value()), 1);
    ASSERT_TRUE(pumpUntil([&] { return _stations.opened.size() == 2; }));
}

TEST_F(StationTakeOn, TimeoutAndPeriodDefaultsAndZeros)
{
    StationReceiver station(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("200"));
    ASSERT_TRUE(station.ok());
    LogCapture log;
    // "abc" cannot be parsed, so the time-out falls back to 35 and the error is logged; period 0
    // becomes 1.
    const StationRecord bad(2, "localhost", station.port(), {{"url", "/a"}, {"timeout", "abc"}, {"period", "0"}});
    EXPECT_EQ(_manager->onNMSFound(bad.value()), 1);
    ASSERT_TRUE(pumpUntil([&] { return !_stations.opened.empty(); }));
    EXPECT_EQ(_stations.opened[0].second, 35u);
    EXPECT_TRUE(log.text().contains(QStringLiteral("Cannot parse map entry 'timeout' as uint32_t: abc")));
    const QUrl a(station.url(QStringLiteral("/a")));
    ASSERT_EQ(presenceTo(a).size(), 1u);
    auto* manager = _stations.sessions.begin()->second->getData<PresenceManager>(PresenceManager::clientDataKey);
    EXPECT_EQ(manager->notifier(a)->period(), 1u);

    // The same station (same identity) announcing another path with a zero time-out.
    const StationRecord zero(2, "localhost", station.port(), {{"url", "/b"}, {"timeout", "0"}});
    EXPECT_EQ(_manager->onNMSFound(zero.value()), 1);
    ASSERT_TRUE(pumpUntil([&] { return _stations.opened.size() == 2; }));
    EXPECT_EQ(_stations.opened[1].second, 1u);
    EXPECT_EQ(manager->notifier(QUrl(station.url(QStringLiteral("/b"))))->period(), 30u);
}

TEST_F(StationTakeOn, FailedRefusedOrUnsentProbesLeaveTheStationToBeProbedAgain)
{
    // An HTTP 500 answer to the probe, and a certificate the trust store refuses: each fails the
    // probe.
    struct Case {
        const char* certificate;
        const char* answer;
    } cases[] = {{"server", "500"}, {"stranger", "200"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certificate);
        StationReceiver station(Pki::instance().dir(), QLatin1String(c.certificate), QLatin1String(c.answer));
        ASSERT_TRUE(station.ok());
        const StationRecord record(2, "localhost", station.port(), {{"url", "/nms"}});
        const QUrl url(station.url(QStringLiteral("/nms")));
        EXPECT_EQ(_manager->onNMSFound(record.value()), 1);
        // After the failure the station is forgotten with no session and no presence, and the next
        // announcement returns 1, starting a fresh probe.
        ASSERT_TRUE(pumpUntil([&] { return !_manager->knowsStation(url); }));
        EXPECT_TRUE(_stations.opened.empty());
        EXPECT_TRUE(presenceTo(url).empty());
        EXPECT_EQ(_manager->onNMSFound(record.value()), 1);
        ASSERT_TRUE(pumpUntil([&] { return !_manager->knowsStation(url); }));
    }

    // A session refused (the station limit): logged, and the next announcement probes again.
    StationReceiver station(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("200"));
    ASSERT_TRUE(station.ok());
    const StationRecord record(2, "localhost", station.port(), {{"url", "/nms"}});
    _stations.refuse = true;
    LogCapture log;
    EXPECT_EQ(_manager->onNMSFound(record.value()), 1);
    // opened holds the refused attempt, while sessions stays empty until refuse is cleared.
    ASSERT_TRUE(pumpUntil([&] { return _stations.opened.size() == 1; }));
    EXPECT_TRUE(log.text().contains(
        QStringLiteral("kiv::NotifSubscriptionManager::onPingNMSSuccess could not add NMS to ManagementService")));
    EXPECT_FALSE(_manager->knowsStation(QUrl(station.url(QStringLiteral("/nms")))));
    _stations.refuse = false;
    EXPECT_EQ(_manager->onNMSFound(record.value()), 1);
    ASSERT_TRUE(pumpUntil([&] { return _stations.sessions.size() == 1; }));

    // A URL the HTTPS client refuses: no probe goes, nothing stays.
    const StationRecord userinfo(2, "localhost", 1, {{"url", "https://user@localhost:1/nms"}});
    EXPECT_EQ(_manager->onNMSFound(userinfo.value()), 0);
    EXPECT_FALSE(_manager->knowsStation(QUrl(QStringLiteral("https://user@localhost:1/nms"))));
    EXPECT_EQ(_manager->onNMSFound(userinfo.value()), 0);
}

TEST_F(StationTakeOn, PresenceSubscribedThroughTheResourceStartsAndStops)
{
    // A session of the test's own, subscribed through the RPC path rather than by discovery.
    ClientSessionInfo session(true);
    const QUrl url(QStringLiteral("https://station.example/p"));
    const QUrl withPort(QStringLiteral("https://station.example:443/p"));
    EXPECT_EQ(_manager->rpcSubscribe(session, Presence, url), 0);
    // Presence goes at once, to the URL with the default port 443 made explicit, and announces the
    // default heartbeat of 30.
    ASSERT_EQ(presenceTo(withPort).size(), 1u);
    kp::KivPresent present;
    ASSERT_TRUE(xml2yang(kp::KivPresent::namespaceUri, "kiv-present", presenceTo(withPort)[0].payload, present));
    EXPECT_EQ(present.getNextHeartbeat(), 30u);
    auto* manager = session.getData<PresenceManager>(PresenceManager::clientDataKey);
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(manager->notifier(withPort)->isActive());
    // Unsubscribing stops the notifier but keeps it in the manager; subscribing again restarts it
    // and sends a second presence at once.
    EXPECT_EQ(_manager->unsubscribe(session, Presence, url), 0);
    EXPECT_FALSE(manager->notifier(withPort)->isActive());
    EXPECT_EQ(_manager->rpcSubscribe(session, Presence, url), 0);
    EXPECT_EQ(presenceTo(withPort).size(), 2u);
    // The session's presence data reports to _manager, so it is cleared while the manager still
    // exists, as TearDown does for the station sessions.
    session.clear();
}

} // namespace
