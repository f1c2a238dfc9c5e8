// The subscription tables of the management plane with senders of the test's own: which
// subscriptions are taken and refused, which host and port belongs to which station, where each
// notification is queued, and what goes when a subscription, a host or a station session goes.
// Then the notifications module as stations and services reach it: its four resources through
// the management registry and its three internal functions on the protocol dispatcher.
#include "management/RestNotifManagementHelper.h"

#include "core/CallDispatcher.h"
#include "core/ManagementRegistry.h"
#include "core/NotifMsg.h"
#include "kiv/FunctionIds.h"

#include "OutputCapture.h"
#include "yang/YangStream.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace kiv;
using kivtest::OutputCapture;

namespace {

// What the senders were told, host key first.
struct SenderLog {
    // One call that the manager made on a sender.
    struct Entry {
        QString key;
        QString what; // "notify", "remove", "release"
        QString stream;
        QString url;
        QByteArray payload;
    };
    std::vector<Entry> entries;
    // With an empty key, the count covers calls to senders of every host.
    int count(const QString& what, const QString& key = QString()) const
    {
        int n = 0;
        for (const Entry& e : entries)
            n += e.what == what && (key.isEmpty() || e.key == key);
        return n;
    }
};

// Stands for the sender of one host key. It writes each call into the shared log, and it fails the
// test on a notification that is not queued or that comes after its release.
class FakeSender : public NotifManagerInterface {
public:
    FakeSender(SenderLog& log, const QString& key, quint32 session)
        : _log(log)
        , _key(key)
        , session(session)
    {
    }
    void notify(const QString& stream, const QUrl& url, const QByteArray& payload, bool enqueue) override
    {
        EXPECT_TRUE(enqueue);
        EXPECT_FALSE(released);
        _log.entries.push_back({_key, QStringLiteral("notify"), stream, url.toString(), payload});
    }
    void removeSubscription(const QString& stream, const QUrl& url) override
    {
        _log.entries.push_back({_key, QStringLiteral("remove"), stream, url.toString(), QByteArray()});
    }
    void release() override
    {
        // A second release of the same sender fails the test.
        EXPECT_FALSE(released);
        released = true;
        _log.entries.push_back({_key, QStringLiteral("release"), QString(), QString(), QByteArray()});
    }

    bool released = false;

private:
    SenderLog& _log;
    QString _key;

public:
    // The id of the station session that the manager made this sender for.
    quint32 session;
};

const QString Flows = QStringLiteral("zephlane-flows");
const QString Sessions = QStringLiteral("zephlane-sessions");

class SubscriptionTables : public ::testing::Test {
protected:
    // The manager's factory makes a sender for each new host key, and the fixture keeps ownership
    // of it. The manager must pass itself as the first argument.
    SubscriptionTables()
        : _manager([this](NotifSubscriptionManager* manager, ClientSessionInfo& session, const QString& key) {
            EXPECT_EQ(manager, &_manager);
            _senders.push_back(std::make_unique<FakeSender>(_log, key, session.getId()));
            return _senders.back().get();
        })
    {
        // Only these two streams are known, and a subscription to any other stream is refused with
        // -11.
        _manager.addStream(Flows);
        _manager.addStream(Sessions);
    }
    ~SubscriptionTables() override
    {
        // Sessions first: their trackers report to the manager while it stands.
        _a.reset();
        _b.reset();
    }

    // The log and the senders are declared before the manager, so they are destroyed after it and
    // still stand for the releases made while it ends.
    SenderLog _log;
    std::vector<std::unique_ptr<FakeSender>> _senders;
    NotifSubscriptionManager _manager;
    // true makes the session a station's, as opposed to a session of the daemon's own.
    std::unique_ptr<ClientSessionInfo> _a = std::make_unique<ClientSessionInfo>(true);
    std::unique_ptr<ClientSessionInfo> _b = std::make_unique<ClientSessionInfo>(true);
};

TEST_F(SubscriptionTables, StreamsAndDuplicates)
{
    const QUrl url(QStringLiteral("https://h:8443/x"));
    OutputCapture output;
    // An unknown stream is refused both ways before any sender is made.
    EXPECT_EQ(_manager.subscribe(*_a, QStringLiteral("hopscan-endpoint"), url), -11);
    EXPECT_EQ(_manager.unsubscribe(*_a, QStringLiteral("hopscan-endpoint"), url), -11);
    EXPECT_TRUE(_senders.empty());
    EXPECT_EQ(_manager.subscribe(*_a, Flows, url), 0);
    // A second subscription with the same stream and URL still returns 0, but it is ignored, so
    // one subscription and one sender remain.
    EXPECT_EQ(_manager.subscribe(*_a, Flows, url), 0);
    // Adding a stream that is already known leaves the set of streams unchanged.
    _manager.addStream(Flows);
    EXPECT_EQ(_manager.streams(), (QSet<QString>{Flows, Sessions}));
    const std::string text = output.text();
    EXPECT_NE(text.find("Trying to register to an unknown notification stream: hopscan-endpoint"), std::string::npos);
    EXPECT_NE(text.find("Trying to unregister from an unknown notification stream: hopscan-endpoint"), std::string::npos);
    EXPECT_NE(text.find("Subscription to zephlane-flows added: https://h:8443/x"), std::string::npos);
    EXPECT_NE(text.find("Trying to subscribe to a stream (zephlane-flows) with the URL (https://h:8443/x) for a second "
                        "time (ignored)"),
              std::string::npos);
    EXPECT_EQ(_senders.size(), 1u);
    EXPECT_EQ(NotifSubscriptionManager::subscriptionsOf(*_a).size(), 1);
}

TEST_F(SubscriptionTables, AHostAndPortBelongsToOneStationSession)
{
    // Without a port the URL names port 443: both forms are one subscription.
    EXPECT_EQ(_manager.rpcSubscribe(*_a, Flows, QUrl(QStringLiteral("https://h/x"))), 0);
    EXPECT_EQ(_manager.rpcSubscribe(*_a, Sessions, QUrl(QStringLiteral("https://h/x"))), 0);
    EXPECT_EQ(_manager.rpcSubscribe(*_a, Flows, QUrl(QStringLiteral("https://h:443/y"))), 0);
    ASSERT_EQ(_senders.size(), 1u) << "one sender for the host and port";
    EXPECT_EQ(_manager.sender(QStringLiteral("h:443")), _senders[0].get());
    EXPECT_EQ(_senders[0]->session, _a->getId());

    OutputCapture output;
    // h:443 now belongs to station a: b may neither subscribe there nor unsubscribe a's pair, and
    // both are refused with -3.
    EXPECT_EQ(_manager.rpcSubscribe(*_b, Sessions, QUrl(QStringLiteral("https://h/other"))), -3);
    EXPECT_EQ(_manager.unsubscribe(*_b, Flows, QUrl(QStringLiteral("https://h/x"))), -3) << "another station's pair";
    EXPECT_EQ(_manager.unsubscribe(*_a, Flows, QUrl(QStringLiteral("https://h/nobody"))), -3) << "a pair nobody holds";
    // Port 444 is another host key, so b gets a second sender of its own.
    EXPECT_EQ(_manager.rpcSubscribe(*_b, Flows, QUrl(QStringLiteral("https://h:444/x"))), 0) << "another port";
    const std::string text = output.text();
    EXPECT_NE(text.find("Trying to subscribe to a host h:443 which has been subscribed to by another NMS"),
              std::string::npos);
    EXPECT_NE(text.find("Trying to unsubscribe to a stream (zephlane-flows) with the URL (https://h:443/x) which has "
                        "been subscribed to by another NMS"),
              std::string::npos);
    EXPECT_NE(text.find("Trying to unsubscribe from a stream (zephlane-flows) with an unknown URL (https://h:443/nobody)"),
              std::string::npos);
    EXPECT_EQ(_log.count(QStringLiteral("release")), 0);

    // The host is free once the first station's last subscription there is gone.
    EXPECT_EQ(_manager.unsubscribe(*_a, Flows, QUrl(QStringLiteral("https://h:443/x"))), 0);
    EXPECT_EQ(_manager.unsubscribe(*_a, Sessions, QUrl(QStringLiteral("https://h/x"))), 0);
    EXPECT_EQ(_log.count(QStringLiteral("release")), 0);
    EXPECT_EQ(_manager.unsubscribe(*_a, Flows, QUrl(QStringLiteral("https://h/y"))), 0);
    EXPECT_EQ(_log.count(QStringLiteral("remove"), QStringLiteral("h:443")), 3);
    EXPECT_EQ(_log.count(QStringLiteral("release"), QStringLiteral("h:443")), 1);
    EXPECT_EQ(_manager.sender(QStringLiteral("h:443")), nullptr);
    // b can now take h:443, and it gets a new, third sender.
    EXPECT_EQ(_manager.rpcSubscribe(*_b, Sessions, QUrl(QStringLiteral("https://h/other"))), 0);
    ASSERT_EQ(_senders.size(), 3u);
    EXPECT_EQ(_senders[2]->session, _b->getId());
}

TEST_F(SubscriptionTables, NotificationsGoToEverySubscribedUrl)
{
    ASSERT_EQ(_manager.subscribe(*_a, Flows, QUrl(QStringLiteral("https://h:443/x"))), 0);
    ASSERT_EQ(_manager.subscribe(*_a, Flows, QUrl(QStringLiteral("https://h:443/y"))), 0);
    ASSERT_EQ(_manager.subscribe(*_b, Flows, QUrl(QStringLiteral("https://g:443/z"))), 0);
    ASSERT_EQ(_manager.subscribe(*_b, Sessions, QUrl(QStringLiteral("https://g:443/z"))), 0);
    // A session of the daemon's own holds nothing that is routed.
    ClientSessionInfo internal(false);
    NotifTracker::getOrCreate(internal).add(&_manager, Flows, QUrl(QStringLiteral("https://g:443/internal")));

    // For h:443 the newest subscription, /y, comes first. g:443's Sessions subscription is not
    // notified, because only Flows is sent.
    _manager.onNotification(Flows, "<doc/>");
    std::vector<std::pair<QString, QString>> notified;
    for (const auto& e : _log.entries) {
        EXPECT_EQ(e.payload, QByteArray("<doc/>"));
        notified.emplace_back(e.key, e.url);
    }
    // Session by session, within a session in host-key order; the newest of a host first.
    EXPECT_EQ(notified, (std::vector<std::pair<QString, QString>>{{"h:443", "https://h:443/y"},
                                                                  {"h:443", "https://h:443/x"},
                                                                  {"g:443", "https://g:443/z"}}));
    OutputCapture output;
    _log.entries.clear();
    // A stream that no station subscribed to only produces a log line.
    _manager.onNotification(QStringLiteral("kiv-clients"), "<doc/>");
    EXPECT_TRUE(_log.entries.empty());
    EXPECT_NE(output.text().find("No NMS subscribed to stream kiv-clients"), std::string::npos);
    // sendTo needs an existing sender for the URL's host, and there is none for nowhere:443.
    _manager.sendTo(QUrl(QStringLiteral("https://nowhere:443/")), Flows, "<doc/>");
    EXPECT_TRUE(_log.entries.empty()) << "no sender for that host";
    // Detaches the manager from the internal session's tracker before that session is destroyed at
    // the end of the test.
    NotifTracker::find(internal)->forget(&_manager);
}

TEST_F(SubscriptionTables, AGivenUpHostAndAnEndedSessionLeaveNothingBehind)
{
    ASSERT_EQ(_manager.subscribe(*_a, Flows, QUrl(QStringLiteral("https://h:443/x"))), 0);
    ASSERT_EQ(_manager.subscribe(*_a, Sessions, QUrl(QStringLiteral("https://h:443/x"))), 0);
    ASSERT_EQ(_manager.subscribe(*_a, Flows, QUrl(QStringLiteral("https://g:443/x"))), 0);
    ASSERT_EQ(_manager.subscribe(*_b, Flows, QUrl(QStringLiteral("https://k:443/x"))), 0);

    // Both of a's subscriptions on h:443, one per stream, are removed, and only that host's sender
    // is released.
    _manager.unsubscribeHost(*_a, QStringLiteral("h:443"));
    EXPECT_EQ(_log.count(QStringLiteral("remove"), QStringLiteral("h:443")), 2);
    EXPECT_EQ(_log.count(QStringLiteral("release"), QStringLiteral("h:443")), 1);
    EXPECT_EQ(_log.count(QStringLiteral("release")), 1) << "the other hosts are untouched";
    EXPECT_EQ(NotifSubscriptionManager::subscriptionsOf(*_a).size(), 1);

    // The station session ends: its tracker hands every subscription back.
    _a.reset();
    EXPECT_EQ(_log.count(QStringLiteral("release"), QStringLiteral("g:443")), 1);
    EXPECT_EQ(_manager.senderCount(), 1u);
    _log.entries.clear();
    _manager.onNotification(Flows, "<doc/>");
    ASSERT_EQ(_log.entries.size(), 1u);
    EXPECT_EQ(_log.entries[0].key, QStringLiteral("k:443"));
}

TEST(SubscriptionManagerEnd, ReleasesItsSendersAndOutlivingTrackersStayQuiet)
{
    SenderLog log;
    std::vector<std::unique_ptr<FakeSender>> senders;
    ClientSessionInfo station(true);
    {
        // The senders vector is declared before the manager in this scope, so it outlives the
        // manager's end.
        NotifSubscriptionManager manager([&](NotifSubscriptionManager*, ClientSessionInfo& session, const QString& key) {
            senders.push_back(std::make_unique<FakeSender>(log, key, session.getId()));
            return senders.back().get();
        });
        manager.addStream(Flows);
        ASSERT_EQ(manager.subscribe(station, Flows, QUrl(QStringLiteral("https://h:443/x"))), 0);
    }
    // The manager's end releases the station's sender while the station session stands.
    EXPECT_EQ(log.count(QStringLiteral("release")), 1);
    // The station's tracker outlives the manager. Erasing it afterwards calls no sender, so no
    // removal is logged.
    station.erase(NotifTracker::clientDataKey);
    EXPECT_EQ(log.count(QStringLiteral("remove")), 0);
}

// ---- the module through the registry and the protocol dispatcher ----

template <class T>
QByteArray streamed(const T& object)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // The version must match the one that execute and get read with.
    out.setVersion(QDataStream::Qt_5_15);
    writeYangToStream(object, out);
    return bytes;
}

class NotificationsModule : public ::testing::Test {
protected:
    // The helper is built on the registry and the dispatcher, and it uses the same kind of sender
    // factory as the table tests.
    NotificationsModule()
        : _helper(_registry, _protocol,
                  [this](NotifSubscriptionManager*, ClientSessionInfo& session, const QString& key) {
                      _senders.push_back(std::make_unique<FakeSender>(_log, key, session.getId()));
                      return _senders.back().get();
                  })
    {
    }
    // The station goes first, so that its tracker ends while the helper stands.
    ~NotificationsModule() override { _station.reset(); }

    // Streams an RPC input holding the stream and the target URI and executes the named resource.
    // The caller is the given station, or the fixture's station by default. The answer is
    // discarded, and only the return code counts.
    template <class Input>
    int execute(const char* name, const QString& stream, const QString& uri, ClientSessionInfo* station = nullptr)
    {
        Input input;
        input.getSubscriptionDescriptorGrouping().setStream(stream);
        input.getSubscriptionDescriptorGrouping().setTargetUri(uri);
        QByteArray request = streamed(input);
        QDataStream in(request);
        in.setVersion(QDataStream::Qt_5_15);
        QByteArray answer;
        QDataStream out(&answer, QIODevice::WriteOnly);
        return _registry.execute(station ? *station : *_station, CommonName(QLatin1String(name)), in, out);
    }
    int subscribe(const QString& stream, const QString& uri, ClientSessionInfo* station = nullptr)
    {
        return execute<sub::RpcSubscribe::Input>("notifications/subscribe", stream, uri, station);
    }
    // The answer is decoded into object only when rc is not negative. On an error the object is
    // left untouched and the expectation passes.
    template <class T>
    int get(const char* name, T& object, ClientSessionInfo* station = nullptr)
    {
        QByteArray answer;
        QDataStream out(&answer, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_15);
        const int rc = _registry.get(station ? *station : *_station, CommonName(QLatin1String(name)), out);
        QDataStream in(answer);
        in.setVersion(QDataStream::Qt_5_15);
        EXPECT_TRUE(rc < 0 || readYangFromStream(in, object));
        return rc;
    }

    SenderLog _log;
    std::vector<std::unique_ptr<FakeSender>> _senders;
    ManagementRegistry _registry;
    CallDispatcher _protocol{true, LoggerRepository::getLogger("test.protocol")};
    RestNotifManagementHelper _helper;
    // The daemon's own session, used as the caller of the internal broadcasts.
    ClientSessionInfo _internal{false};
    std::unique_ptr<ClientSessionInfo> _station = std::make_unique<ClientSessionInfo>(true);
};

TEST_F(NotificationsModule, StationsSubscribeThroughTheResources)
{
    // A stream is known only once it has been announced on the dispatcher.
    EXPECT_EQ(subscribe(Flows, QStringLiteral("https://localhost/n")), -11) << "no stream announced yet";
    EXPECT_EQ(_protocol.broadcast(_internal, fid::protocol::NotificationStream, Flows), 0);
    EXPECT_EQ(_protocol.broadcast(_internal, fid::protocol::NotificationStream, Sessions), 0);
    sub::Streams streams;
    ASSERT_EQ(get("notifications/streams", streams), 0);
    EXPECT_EQ(QSet<QString>(streams.getStreams().begin(), streams.getStreams().end()), (QSet<QString>{Flows, Sessions}));

    OutputCapture output;
    struct Refused {
        const char* uri;
    } refused[] = {{"http://localhost/n"}, {"/n"}, {"localhost/n"}, {"https://[::1]:8443/n"}, {"https://user:pw@localhost/n"},
                   {"https://localhost/n?x=1"}, {"https://localhost/n#f"}, {"https://"}, {"::"}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.uri);
        EXPECT_EQ(subscribe(Flows, QLatin1String(r.uri)), -3);
        EXPECT_EQ((execute<sub::RpcUnsubscribe::Input>("notifications/unsubscribe", Flows, QLatin1String(r.uri))), -3);
    }
    EXPECT_TRUE(_senders.empty()) << "no table was touched";
    EXPECT_NE(output.text().find("Trying to (un)subscribe to invalid URL: http://localhost/n"), std::string::npos);
    // The URL with user information is refused without its password appearing in the output.
    EXPECT_EQ(output.text().find("pw@"), std::string::npos) << "a password is never logged";

    EXPECT_EQ(subscribe(QStringLiteral("kiv-presence"), QStringLiteral("https://localhost/p")), -11)
        << "no presence announcements in this daemon";
    // Encoded CR LF is accepted. The listing below shows that it stays encoded.
    EXPECT_EQ(subscribe(Flows, QStringLiteral("https://localhost/n%0D%0AX:%20y")), 0);
    EXPECT_EQ(subscribe(Sessions, QStringLiteral("https://localhost:8443/s")), 0);
    ClientSessionInfo other(true);
    // Another station's subscription, which must not appear in the default station's listing.
    EXPECT_EQ(subscribe(Flows, QStringLiteral("https://elsewhere/n"), &other), 0);

    sub::Subscriptions mine;
    ASSERT_EQ(get("notifications/subscriptions", mine), 0);
    QStringList listed;
    for (const auto& s : mine.getSubscriptions())
        listed << s.getSubscriptionDescriptorGrouping().getStream() + QLatin1Char(' ')
                + s.getSubscriptionDescriptorGrouping().getTargetUri();
    // The URL's text form: control characters stay encoded, a blank is shown as one.
    EXPECT_EQ(listed, (QStringList{"zephlane-flows https://localhost:443/n%0D%0AX: y",
                                   "zephlane-sessions https://localhost:8443/s"}));
    ClientSessionInfo stranger(true);
    sub::Subscriptions none;
    ASSERT_EQ(get("notifications/subscriptions", none, &stranger), 0);
    EXPECT_TRUE(none.getSubscriptions().isEmpty());
    // Listing for a station without subscriptions returns an empty list and leaves no tracker
    // behind.
    EXPECT_EQ(NotifTracker::find(stranger), nullptr) << "listing makes no tracker";

    EXPECT_EQ((execute<sub::RpcUnsubscribe::Input>("notifications/unsubscribe", Sessions,
                                                    QStringLiteral("https://localhost:8443/s"))),
              0);
    // That was the only subscription on localhost:8443, so its sender is released.
    EXPECT_EQ(_log.count(QStringLiteral("release"), QStringLiteral("localhost:8443")), 1);
    // Erasing the tracker hands the other station's subscription back while the helper stands.
    other.erase(NotifTracker::clientDataKey);
}

TEST_F(NotificationsModule, ServicesReachItOnTheProtocolDispatcher)
{
    _protocol.broadcast(_internal, fid::protocol::NotificationStream, Flows);
    ASSERT_EQ(subscribe(Flows, QStringLiteral("https://localhost/n")), 0);
    NotifMsg message;
    message.moduleName = Flows;
    message.notificationName = QStringLiteral("flow-created");
    message.payload = "<flow-created/>";
    // A service's notification is broadcast on the dispatcher and reaches the one subscribed URL,
    // written with its port.
    EXPECT_EQ(_protocol.broadcast(_internal, fid::protocol::NotifMsg, message), 0);
    ASSERT_EQ(_log.count(QStringLiteral("notify")), 1);
    EXPECT_EQ(_log.entries.back().payload, message.payload);
    EXPECT_EQ(_log.entries.back().url, QStringLiteral("https://localhost:443/n"));

    // A found station reaches the station table: one without an announcement URL is refused.
    kiv_sd_query_result station{};
    // A zero-initialized result carries no announcement URL, so the station is refused with -3.
    EXPECT_EQ(_protocol.call(_internal, fid::protocol::ManagementStationFound, station), -3);
}

} // namespace
