// Management stations' sessions in a server of this process (its event loop on the test's thread,
// a receiver of its management notifications): one session per identity with its media session
// and idle timer, the station limit, the expiry of an idle station and the timer's interval.
#include "core/NMSSessionHandle.h"
#include "management/NMSSessionManager.h"
#include "management/NMSSessionTimer.h"

#include "../e2e/InProcessServer.h"
#include "../e2e/NotificationReceiver.h"

#include "core/ClientAttributes.h"
#include "core/KivException.h"
#include "core/MediaSession.h"
#include "core/Server.h"

#include "runtime/MainEventLoop.h"
#include "yang/KivClients.h"

#include "../rpc/LogCapture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

using namespace kiv;

namespace {

// Runs the event loop until the condition holds or the time is up.
bool waitFor(const std::function<bool()>& condition, int ms = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

NMSSessionTimer* timerOf(ClientSessionInfo& session)
{
    return session.getData<NMSSessionTimer>(NMSSessionTimer::clientDataKey);
}

SessionCredentials* credentialsOf(ClientSessionInfo& session)
{
    return session.getData<SessionCredentials>(SessionCredentials::clientDataKey);
}

// Stands for a station's notification subscriptions: notes what of the session is left when it goes.
struct TrackerProbe : ClientSessionData {
    TrackerProbe(ClientSessionInfo& session, bool& credentialsLeft)
        : session(session)
        , credentialsLeft(credentialsLeft)
    {
    }
    ~TrackerProbe() override { credentialsLeft = session.hasData(SessionCredentials::clientDataKey); }
    ClientSessionInfo& session;
    bool& credentialsLeft;
};

class StationSessions : public ::testing::Test {
protected:
    static void SetUpTestSuite() { MainEventLoop::switchToUsingMainThread(true); }
    static void TearDownTestSuite() { MainEventLoop::switchToUsingMainThread(false); }

    void start(const QByteArray& config)
    {
        ASSERT_NO_FATAL_FAILURE(e2e::startServerWith(_factory, _dir, config));
        _manager = std::make_unique<NMSSessionManager>(LoggerRepository::getLogger("server.services.management"));
    }
    void TearDown() override
    {
        _manager.reset();
        _factory.holder.reset();
        if (isServerRunning())
            runServerShutdown();
        qunsetenv("KIV_IPC_PORT");
    }

    // The station sessions that the receiver heard connect, in order.
    std::vector<kc::ClientConnected> connected()
    {
        std::vector<kc::ClientConnected> list;
        for (const auto& m : _factory.receiver.of(QStringLiteral("kiv-clients"), 0, 0)) {
            if (m.message.notificationName != kc::ClientConnected::name)
                continue;
            kc::ClientConnected notification;
            EXPECT_TRUE(xml2yang(kc::ClientConnected::namespaceUri, kc::ClientConnected::name.toLatin1().constData(),
                                 m.message.payload, notification));
            EXPECT_EQ(m.caller, notification.getClientDescriptorGrouping().getClientId());
            list.push_back(notification);
        }
        return list;
    }

    QTemporaryDir _dir;
    e2e::ReceivingFactory _factory;
    std::unique_ptr<NMSSessionManager> _manager;
};

TEST_F(StationSessions, OneSessionPerIdentityWithItsMediaSession)
{
    start("[Management]\n__time_factor_ONLY_FOR_FTs=10000\nsession_timeout=7\n");
    EXPECT_EQ(NMSSessionManager::defaultTimeout(), 7u);

    ClientSessionInfo& a = _manager->getOrCreate(Credentials("admin", "station-a", "/kiv"), 1);
    EXPECT_TRUE(a.isExternal());
    const auto* attributes = a.getData<ClientAttributes>(ClientAttributes::clientDataKey);
    ASSERT_NE(attributes, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(attributes->getRecord().name), "undefined");
    EXPECT_STREQ(reinterpret_cast<const char*>(attributes->getRecord().version), "undefined");
    const auto* handle = a.getData<NMSSessionHandle>(NMSSessionHandle::clientDataKey);
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(handle->isNull());
    EXPECT_EQ(MediaSession::getClientHandles(a), std::vector<Handle>{handle->getHandle()});
    ASSERT_NE(timerOf(a), nullptr);
    EXPECT_TRUE(timerOf(a)->isActive());
    EXPECT_EQ(timerOf(a)->interval(), 10000);

    // The same identity again: the same session and media session, its idle time counted anew,
    // its role kept and the timeout of the first request still in force.
    QThread::msleep(1500);
    const int before = timerOf(a)->remainingTime();
    EXPECT_EQ(&_manager->getOrCreate(Credentials("viewer", "station-a", "/other"), 9), &a);
    EXPECT_GE(timerOf(a)->remainingTime() - before, 400);
    EXPECT_EQ(timerOf(a)->interval(), 10000);
    EXPECT_EQ(credentialsOf(a)->getRole(), QStringLiteral("admin"));
    EXPECT_EQ(credentialsOf(a)->getRootUrl(), QStringLiteral("/kiv"));
    EXPECT_EQ(MediaSession::getClientHandles(a).size(), 1u);

    // A session made from an identity alone (a broker's sender) has no role until a request with
    // credentials gives it one; identities compare with their letter case.
    ClientSessionInfo& b = _manager->getOrCreate(QStringLiteral("sender-b"), 1);
    EXPECT_NE(&b, &a);
    EXPECT_TRUE(credentialsOf(b)->getRole().isNull());
    EXPECT_EQ(&_manager->getOrCreate(QStringLiteral("sender-b"), 1), &b);
    EXPECT_EQ(_manager->find(QStringLiteral("SENDER-B")), nullptr);
    EXPECT_EQ(&_manager->getOrCreate(Credentials("viewer", "sender-b", "/b"), 1), &b);
    EXPECT_EQ(credentialsOf(b)->getRole(), QStringLiteral("viewer"));
    EXPECT_EQ(credentialsOf(b)->getRootUrl(), QStringLiteral("/b"));
    // An empty identity is an identity of its own.
    ClientSessionInfo& empty = _manager->getOrCreate(Credentials("admin", "", "/kiv"), 1);
    EXPECT_NE(&empty, &a);
    EXPECT_NE(&empty, &b);
    EXPECT_EQ(_manager->sessions().size(), 3u);

    // Each station was announced once, as a management station.
    const auto stations = connected();
    ASSERT_EQ(stations.size(), 3u);
    const quint32 ids[] = {a.getId(), b.getId(), empty.getId()};
    for (size_t i = 0; i < stations.size(); ++i) {
        EXPECT_EQ(stations[i].getClientDescriptorGrouping().getClientId(), ids[i]);
        EXPECT_TRUE(stations[i].getClientDescriptorGrouping().getIsNMS());
        EXPECT_EQ(stations[i].getClientDescriptorGrouping().getClientName(), QStringLiteral("undefined"));
    }

    // The manager's end is every station's end.
    _manager.reset();
    for (quint32 id : ids)
        EXPECT_EQ(ClientSessionInfo::getClientSessionInfo(id), nullptr);
    EXPECT_EQ(_factory.receiver.of(QStringLiteral("kiv-clients"), 6, 0).size(), 6u) << "three disconnected";
}

TEST_F(StationSessions, LimitRefusesANewIdentityUntilAStationLeaves)
{
    start("[Management]\nnms_limit=2\n[Session]\nclientlimits.max_sessions=0\n");
    LogCapture log;
    ClientSessionInfo& a = _manager->getOrCreate(Credentials("admin", "a", "/kiv"), 35);
    _manager->getOrCreate(QStringLiteral("b"), 35);
    // Without a media session the station still gets its session, with a null handle.
    EXPECT_TRUE(log.contains("Failed to create a media session-6"));
    EXPECT_TRUE(a.getData<NMSSessionHandle>(NMSSessionHandle::clientDataKey)->isNull());

    const size_t clients = ClientSessionInfo::getAll().size();
    for (const auto& third : {std::function<void()>([&] { _manager->getOrCreate(Credentials("admin", "c", "/"), 35); }),
                              std::function<void()>([&] { _manager->getOrCreate(QStringLiteral("c"), 35); })}) {
        try {
            third();
            ADD_FAILURE() << "a third station passed the limit";
        } catch (const KivException& e) {
            EXPECT_EQ(e.code(), -6);
        }
    }
    EXPECT_EQ(log.count("Cannot add a new NMS, limit reached."), 2);
    EXPECT_EQ(ClientSessionInfo::getAll().size(), clients) << "nothing made for the refused station";
    EXPECT_EQ(&_manager->getOrCreate(Credentials("admin", "a", "/kiv"), 35), &a) << "known stations still pass";

    _manager->onSessionTimeout(a.getId());
    EXPECT_EQ(_manager->find(QStringLiteral("c")), nullptr);
    EXPECT_NO_THROW(_manager->getOrCreate(Credentials("admin", "c", "/"), 35));
    EXPECT_EQ(_manager->sessions().size(), 2u);
}

TEST_F(StationSessions, IdleStationEndsAfterItsTimersSlotReturned)
{
    start("[Management]\n__time_factor_ONLY_FOR_FTs=20\n");
    ClientSessionInfo& station = _manager->getOrCreate(Credentials("admin", "idle", "/kiv"), 1);
    const quint32 id = station.getId();
    bool credentialsLeft = false;
    station.setData(QStringLiteral("NotifTracker"), new TrackerProbe(station, credentialsLeft));
    // Runs in the timer's emission after the session's own slot: the session must still stand.
    QTimer* timer = timerOf(station)->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    bool seenAfterSlot = false, standingAfterSlot = false;
    QObject::connect(timer, &QTimer::timeout, [&] {
        seenAfterSlot = true;
        standingAfterSlot = ClientSessionInfo::getClientSessionInfo(id) != nullptr;
    });

    LogCapture log;
    ASSERT_TRUE(waitFor([&] { return _manager->sessions().empty(); }));
    EXPECT_TRUE(seenAfterSlot);
    EXPECT_TRUE(standingAfterSlot);
    EXPECT_EQ(ClientSessionInfo::getClientSessionInfo(id), nullptr);
    EXPECT_TRUE(credentialsLeft) << "the subscriptions go before the rest of the station's data";
    const std::string idText = std::to_string(id);
    const size_t tracker = log.text().find("Deleting NotifTracker from ClientSessionInfo with id " + idText);
    const size_t deleting = log.text().find(" ClientSessionInfo " + idText + " timing out, deleting");
    ASSERT_NE(tracker, std::string::npos);
    ASSERT_NE(deleting, std::string::npos);
    EXPECT_LT(tracker, deleting);

    // A timeout of 0 units ends the station at the loop's next pass over its timers.
    _manager->getOrCreate(QStringLiteral("zero"), 0);
    EXPECT_EQ(_manager->sessions().size(), 1u);
    ASSERT_TRUE(waitFor([&] { return _manager->sessions().empty(); }));
}

TEST_F(StationSessions, TimeoutsHoldToTheTimersRange)
{
    const int most = std::numeric_limits<int>::max();
    struct Case {
        quint64 units;
        quint32 factor;
        int milliseconds;
    };
    const Case cases[] = {
        {35, 60000, 2100000},
        {0, 60000, 0},
        {35, 1000, 35000},
        {35792, 60000, most},      // 2147520000: past a signed 32-bit interval
        {71583, 60000, most},      // 4294980000: wraps in 32 bits to 12704
        {4294967295u, 4294967295u, most},
        {1, 4294967295u, most},
        // Presence periods are 64-bit: no product may wrap in 64 bits either.
        {0xFFFFFFFFFFFFFFFFull, 2, most},
        {0x100000000ull, 60000, most},
        {0x80000000ull, 1, most},
        {0x7FFFFFFFull, 1, most},
        {0xFFFFFFFFFFFFFFFFull, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NMSSessionTimer::intervalOf(c.units, c.factor), c.milliseconds) << c.units << " x " << c.factor;

    // A station announcing a long timeout still gets a running timer.
    start(QByteArray());
    ClientSessionInfo& station = _manager->getOrCreate(Credentials("admin", "patient", "/kiv"), 40000);
    EXPECT_TRUE(timerOf(station)->isActive());
    EXPECT_EQ(timerOf(station)->interval(), most);
}

} // namespace
