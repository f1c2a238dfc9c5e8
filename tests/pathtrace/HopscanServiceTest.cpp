// The path-trace service in this process: real client, service and protocol dispatchers, the
// session service for flows, the VORP transport over a stand-in for the RSVP instance's transport
// functions, and the local responder answering hop 0. Rounds are driven through the session's
// slots; other hops' answers are played through the transport's broadcasts.
#include "HopscanTestSupport.h"

#include <QCoreApplication>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

using namespace kiv;
using namespace hstest;

namespace {

// Fixture whose base is built with `true`; the `HopscanWithoutRsvp` test builds the same base with
// `false` and gets every creation refused, so here the transport functions are present. Client
// `_a` owns the sessions, and `_b` is a second client.
class HopscanFixture : public ::testing::Test, public HopscanFixtureBase {
protected:
    HopscanFixture()
        : HopscanFixtureBase(true)
    {
    }
    // The base's `tearDown` runs after every test. The fixture-less test below has no gtest hook
    // and so calls it itself.
    void TearDown() override { tearDown(); }
};

// Each refusal of `createSession`, the per-client session limit, and the owner and handle checks
// of destroy and report calls.
TEST_F(HopscanFixture, RefusalsOfTheClientFunctions)
{
    const uint64_t media = session(*_a);
    // Unicast UDP flow: the only kind, of the four made here, that a creation accepts.
    const uint64_t udp = flow(*_a, media, "10.0.0.1", "10.0.0.2", KIV_IP_PROTOCOL_UDP);
    const uint64_t multicast = flow(*_a, media, "10.0.0.1", "239.1.2.3", KIV_IP_PROTOCOL_UDP, 5001);
    const uint64_t v6 = flow6(*_a, media);
    // Starts at 0 and no call before the loop succeeds, so the check inside the loop shows that a
    // refused creation leaves the out-handle at 0.
    uint64_t hs = 0;

    kiv_hs_creation_tuple_t requestor = creation(udp, KIV_HS_PROFILE_HOP_DISCOVERY);
    requestor.is_requestor = true;
    // A request marked `is_requestor` is refused as unavailable, even on the valid unicast flow.
    EXPECT_EQ(_hopscan->createSession(*_a, requestor, hs), KIV_ERR_SERVICE_UNAVAILABLE);

    // One row per refusal: the client that asks, the flow handle it passes and the code it must
    // get back.
    struct Case {
        const char* what;
        ClientSessionInfo* client;
        uint64_t flow;
        int expected;
    } cases[] = {
        {"unknown flow", _a.get(), 0x0200000000000999ull, KIV_ERR_INVALID_HANDLE},
        {"another client's flow", _b.get(), udp, KIV_ERR_PERMISSION_DENIED},
        {"IPv6 flow", _a.get(), v6, KIV_ERR_INVALID_PARAMETER},
        {"multicast flow", _a.get(), multicast, KIV_ERR_INVALID_PARAMETER},
    };
    // `SCOPED_TRACE` tags any failing expectation with the row's name, so a failure names the
    // refused case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(_hopscan->createSession(*c.client, creation(c.flow, KIV_HS_PROFILE_HOP_DISCOVERY), hs), c.expected);
        EXPECT_EQ(hs, 0u);
    }
    kiv_hs_creation_tuple_t badTiming = creation(udp, KIV_HS_PROFILE_HOP_DISCOVERY);
    // A response timeout as long as the collection period is refused.
    badTiming.session_conf.response_timeout_s = badTiming.session_conf.collect_period_s;
    EXPECT_EQ(_hopscan->createSession(*_a, badTiming, hs), KIV_ERR_INVALID_PARAMETER);
    EXPECT_EQ(HandleManager<HSSession>::of(*_a).size(), 0u);
    EXPECT_TRUE(_rsvp->calls.empty()) << "a refused creation leaves no transport session behind";

    // The per-client limit counts finished sessions too; destroying one makes room.
    std::vector<uint64_t> made;
    // 30 creations all succeed. The next attempt, made after one session is finished, shows that
    // 30 is the limit.
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(_hopscan->createSession(*_a, creation(udp, KIV_HS_PROFILE_HOP_DISCOVERY), hs), 0) << i;
        made.push_back(hs);
    }
    HandleManager<HSSession>::of(*_a).get(made[0])->onSessionTimeout();
    EXPECT_EQ(_hopscan->createSession(*_a, creation(udp, KIV_HS_PROFILE_HOP_DISCOVERY), hs), KIV_ERR_NO_RESOURCES);
    EXPECT_EQ(_hopscan->statistics().read(HopscanStatistics::InitiatorSessions), 30u);
    // Destroying frees the slot once. A second destroy of the same handle is invalid, and client
    // `_b` may not destroy `_a`'s session.
    EXPECT_EQ(_hopscan->destroySession(*_a, made[0]), 0);
    EXPECT_EQ(_hopscan->destroySession(*_a, made[0]), KIV_ERR_INVALID_HANDLE);
    EXPECT_EQ(_hopscan->destroySession(*_b, made[1]), KIV_ERR_PERMISSION_DENIED);
    // With one of 30 destroyed, a new creation fits again.
    EXPECT_EQ(_hopscan->createSession(*_a, creation(udp, KIV_HS_PROFILE_HOP_DISCOVERY), hs), 0);

    kiv_hs_report_tuple_t report{};
    // No round has run on this fresh session, so report 0 does not exist yet. The call is refused
    // and the out-pointer stays null.
    EXPECT_EQ(_hopscan->getReport(*_a, kiv_hs_report_info_t{hs, 0, nullptr}, report), KIV_ERR_INVALID_PARAMETER);
    EXPECT_EQ(report.report, nullptr);
    uint64_t flowOf = 0;
    // `getFlow` gives back the flow handle the session was created on.
    EXPECT_EQ(_hopscan->getFlow(*_a, hs, flowOf), 0);
    EXPECT_EQ(flowOf, udp);
}

// Without the transport, creation is refused even on a valid unicast UDP flow.
TEST(HopscanWithoutRsvp, CreationGivesServiceUnavailable)
{
    HopscanFixtureBase bench(false);
    const uint64_t media = bench.session(*bench._a);
    const uint64_t udp = bench.flow(*bench._a, media, "10.0.0.1", "10.0.0.2", KIV_IP_PROTOCOL_UDP);
    uint64_t hs = 0;
    EXPECT_EQ(bench._hopscan->createSession(*bench._a, creation(udp, KIV_HS_PROFILE_HOP_DISCOVERY), hs),
              KIV_ERR_SERVICE_UNAVAILABLE);
    bench.tearDown();
}

// One hop-discovery round: the local responder answers hop 0, hop 1 answers twice and hop 2
// answers with an undecodable block.
TEST_F(HopscanFixture, HopDiscoveryRoundGivesBothHopsInAWellFormedReport)
{
    HSSession* hs = start(KIV_HS_PROFILE_HOP_DISCOVERY);
    ASSERT_NE(hs, nullptr);
    // Records the sequence number of each `reportReady`. One round must give exactly one report,
    // numbered 0.
    std::vector<uint32_t> ready;
    QObject::connect(hs, &HSSession::reportReady,
                     [&ready](HSSession*, const kiv_hs_report_info_t& info) { ready.push_back(info.seq_number); });
    runRequest(hs);
    // `runRequest` must leave the session `Collecting`, the state in which answers are taken.
    ASSERT_EQ(hs->getState(), HSSession::Collecting);
    // Hop 1 behind the router: a host name with characters XML must escape or drop.
    answer(hs, 1, 254, "b&<host\x01", hopInfo("10.0.1.2"));
    // The same hop twice: the later answer replaces the earlier one.
    answer(hs, 1, 254, "b&<host\x01", hopInfo("10.0.1.2"));
    // Undecodable: a block with a content longer than the packet.
    answerRaw(hs, 2, 253, "broken", QByteArray("\x09\x00\x00\x50", 4));
    // `endRound` closes the round and returns the report text that was built.
    const QString report = endRound(hs);
    ASSERT_EQ(ready, std::vector<uint32_t>{0});

    EXPECT_TRUE(wellFormed(report)) << report.toStdString();
    // Checks that the report opens with the XML declaration and index 0, with nothing before them.
    EXPECT_TRUE(report.startsWith(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><hs-report><report-index>0"
                                                 "</report-index>")));
    // Hop 0 comes from the local responder, with TTL 255 and a `Success` collection status.
    EXPECT_TRUE(report.contains(QStringLiteral("<HopNum>0</HopNum><HopName>")));
    EXPECT_TRUE(report.contains(QStringLiteral("</HopName><TTL>255</TTL><MetricsCollectionStatus>Success")));
    // Hop 1's name keeps its `&` and `<` only as escaped entities.
    EXPECT_TRUE(report.contains(QStringLiteral("<HopNum>1</HopNum><HopName>b&amp;&lt;host")));
    EXPECT_TRUE(report.contains(QStringLiteral("<TTL>254</TTL>")));
    // Worked count: hop 0, hop 1 (whose two answers count once) and hop 2 give 3 responders. Hops
    // 0 and 1 are valid, so 2; the undecodable hop 2 is 1 error.
    EXPECT_TRUE(report.contains(QStringLiteral("<TotalHopResponded>3</TotalHopResponded><HopsWithValidReport>2"
                                               "</HopsWithValidReport><HopsWithErrorReport>1</HopsWithErrorReport>")))
        << report.toStdString();
    // No route change happened in this round, and the report names no route index.
    EXPECT_FALSE(report.contains(QStringLiteral("RouteIndex")));
    // Structured data behind report 0: `request` holds 9 values, and `hops` keeps only the two
    // decodable hops, 0 and 1.
    const HSReportData* data = hs->getReportData(0);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->request.size(), 9);
    EXPECT_EQ(data->request[7].toInt(), -5);
    ASSERT_EQ(data->hops.size(), 2u);
    // Entry 1's first value is its hop number, 1.
    EXPECT_EQ(data->hops[1].first[0].toInt(), 1);
    EXPECT_EQ(data->hops[1].first[3].toInt(), -3);

    // The service's `getReport` returns the same text in a buffer the caller releases with
    // `std::free`.
    kiv_hs_report_tuple_t out{};
    ASSERT_EQ(_hopscan->getReport(*_a, kiv_hs_report_info_t{hs->getHandle(), 0, nullptr}, out), 0);
    EXPECT_EQ(QString::fromUtf8(reinterpret_cast<const char*>(out.report)), report);
    std::free(out.report);
}

// An application-health round: a hop counts as valid only with both a hop-information block and a
// metric block. A hop lacking either is left out of the hop list and counted as an error.
TEST_F(HopscanFixture, MetricProfileCountsMissingAndEmptyBlocks)
{
    HSSession* hs = start(KIV_HS_PROFILE_APPLICATION_HEALTH);
    ASSERT_NE(hs, nullptr);
    runRequest(hs);
    QByteArray metrics;
    CollectedValues values;
    // Takes the first descriptor of profile 5's table and gives it the value 7, so
    // `encodeMetricBlock` has one metric to write.
    const MetricDescriptor* table = metricTableForProfile(5);
    values.emplace_back(&table[0], 7);
    ASSERT_TRUE(encodeMetricBlock(PT_APPLICATION_HEALTH_REQUEST, QStringLiteral("h1"), values, metrics));
    // Hop 1 carries both blocks and is the only hop besides hop 0 listed. Hops 2 and 3 give the
    // error count of 2.
    answer(hs, 1, 254, "hop-one", hopInfo("10.0.1.2") + metrics);
    answer(hs, 2, 253, "hop-two", hopInfo("10.0.2.2")); // no metric block: an error
    answer(hs, 3, 252, "hop-three", metrics);           // no hop information: an error
    const QString report = endRound(hs);
    EXPECT_TRUE(wellFormed(report)) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("<HopNum>1</HopNum>")));
    EXPECT_TRUE(report.contains(QStringLiteral("<AppHealthMetrics>")));
    EXPECT_FALSE(report.contains(QStringLiteral("<HopNum>2</HopNum>")));
    EXPECT_FALSE(report.contains(QStringLiteral("<HopNum>3</HopNum>")));
    EXPECT_TRUE(report.contains(QStringLiteral("<HopsWithErrorReport>2</HopsWithErrorReport>")))
        << report.toStdString();
}

// Twenty answers whose report would overflow one XDR string: the report must be cut to fit and
// stay well formed.
TEST_F(HopscanFixture, ReportStaysWithinOneTextOfTheRecordCodec)
{
    HSSession* hs = start(KIV_HS_PROFILE_HOP_DISCOVERY);
    ASSERT_NE(hs, nullptr);
    runRequest(hs);
    // Answers full of characters XML escapes six-fold: 19 of them would make a report of about
    // 80 KB, past the 51200 bytes one text may take.
    for (int hop = 1; hop <= 19; ++hop) {
        QByteArray block;
        // A 600-character name made only of double quotes, each of which XML must escape.
        encodeHopInfoBlock(vorptest::addr("10.0.1.2"), QString(600, QLatin1Char('"')), false, RB_HOP_INFORMATION, block);
        answer(hs, uint8_t(hop), uint8_t(255 - hop), "quotes", block);
    }
    // Hop 0 plus the 19 answers makes 20 responses, the per-round allowance, so none is dropped on
    // arrival.
    ASSERT_EQ(hs->roundResponses().size(), 20u);
    const QString report = endRound(hs);
    EXPECT_TRUE(wellFormed(report));
    // The report's UTF-8 size must not exceed `CppXdr::MAX_STRING`, the largest text one XDR
    // string may hold.
    EXPECT_LE(report.toUtf8().size(), int(CppXdr::MAX_STRING));
    EXPECT_TRUE(report.contains(QStringLiteral("<TotalHopResponded>20</TotalHopResponded>")));
    // Some hops are cut but not all. If 12 were kept, the error count checked next would be 20 −
    // 12 = 8.
    const int kept = report.count(QStringLiteral("<HopscanHop>"));
    EXPECT_GT(kept, 5);
    EXPECT_LT(kept, 20);
    EXPECT_TRUE(report.contains(QStringLiteral("<HopsWithErrorReport>%1</HopsWithErrorReport>").arg(20 - kept)))
        << "the hops left out count as errors";

    // The report fetched through the service must still encode as an XDR record.
    XdrRecord<kiv_hs_report_tuple_t> out;
    ASSERT_EQ(_hopscan->getReport(*_a, kiv_hs_report_info_t{hs->getHandle(), 0, nullptr}, out.value), 0);
    EXPECT_FALSE(encodeXdr(out.value).isEmpty()) << "the answer encodes";
}

// The report ring keeps only the most recent reports, up to its size.
TEST_F(HopscanFixture, ReportRingKeepsTheLastReportsOnly)
{
    // A cache of 0 takes the service's largest; should that be 0, a ring of 10 is made.
    _hopscan->statistics().write(HopscanStatistics::MaxReportCachedPerSession, 0);
    // The second argument of `start` is the session's report cache size, given as 0 here so that
    // the fallback applies.
    HSSession* hs = start(KIV_HS_PROFILE_HOP_DISCOVERY, 0);
    ASSERT_NE(hs, nullptr);
    EXPECT_EQ(hs->getReportCacheSize(), 10u);
    // 15 rounds make reports 0 to 14. A ring of 10 keeps 5 to 14.
    for (int i = 0; i < 15; ++i) {
        runRequest(hs);
        endRound(hs);
    }
    unsigned char* text = nullptr;
    // Sequence 15 is asked for too: a number never made is refused like an evicted one.
    for (uint32_t seq = 0; seq <= 15; ++seq) {
        SCOPED_TRACE(seq);
        const bool cached = seq >= 5 && seq <= 14;
        EXPECT_EQ(hs->getReport(seq, text), cached ? 0 : KIV_ERR_INVALID_PARAMETER);
        EXPECT_EQ(text != nullptr, cached);
        if (text) {
            EXPECT_TRUE(QByteArray(reinterpret_cast<char*>(text))
                            .contains("<report-index>" + QByteArray::number(seq) + "</report-index>"));
        }
        // Each fetched text is a buffer the caller owns, freed every turn. It is null when the
        // fetch was refused, and freeing null does nothing.
        std::free(text);
    }
}

// Answers that do not belong to the current round are dropped, and a round takes no more answers
// than its allowance.
TEST_F(HopscanFixture, LateForeignAndSurplusAnswersAreDropped)
{
    HSSession* hs = start(KIV_HS_PROFILE_HOP_DISCOVERY);
    ASSERT_NE(hs, nullptr);
    runRequest(hs);
    // Wrong session id, wrong request number, wrong payload type, and an oversized payload.
    answer(hs, 1, 254, "foreign", hopInfo("10.0.1.2"), hs->getSessionId() + 1);
    // The `uint8_t` cast makes the previous request number wrap, for example 0 − 1 to 255.
    answer(hs, 2, 254, "old", hopInfo("10.0.1.2"), hs->getSessionId(), uint8_t(hs->getRequestNumber() - 1));
    answer(hs, 3, 254, "request", hopInfo("10.0.1.2"), hs->getSessionId(), hs->getRequestNumber(), PT_SYSTEM_REQUEST);
    // A bare 761-byte payload, given straight to `onVORPMsgReceived` without `answer`'s framing.
    VORPMessage big;
    const QByteArray huge(761, '\0');
    big.payload = huge.constData();
    big.length = huge.size();
    hs->onVORPMsgReceived(big);
    EXPECT_EQ(hs->roundResponses().size(), 1u) << "the local hop only, not wiped by the garbled hop-0 answer";
    // Each of the four rejected messages above adds one to the undecodable count.
    EXPECT_EQ(hs->undecodableCount(), 4);
    // Beyond the allowance of 20 answers per round.
    for (int hop = 1; hop <= 25; ++hop)
        answer(hs, uint8_t(hop), uint8_t(255 - hop), "many", hopInfo("10.0.1.2"));
    // Hop 0 plus 19 of the 25 new answers fill the allowance of 20. The other six are dropped.
    EXPECT_EQ(hs->roundResponses().size(), 20u);
    // Once the response timeout has passed, even a new hop's answer is not taken.
    hs->onResponseTimeout();
    answer(hs, 30, 200, "late", hopInfo("10.0.1.2"));
    EXPECT_EQ(hs->roundResponses().size(), 20u);
}

// A route change reported by the transport raises `routeChanged` once and is named in the reports.
TEST_F(HopscanFixture, RouteChangeShowsInTheNextReport)
{
    HSSession* hs = start(KIV_HS_PROFILE_HOP_DISCOVERY);
    ASSERT_NE(hs, nullptr);
    int changes = 0;
    QObject::connect(hs, &HSSession::routeChanged, [&changes](HSSession*) { ++changes; });
    runRequest(hs);
    // Plays the transport's route-change broadcast for the session's current transport identity.
    _bench.routeChanged(currentId());
    EXPECT_EQ(changes, 1);
    // The round the change happened in already names it, under the old route index.
    EXPECT_TRUE(endRound(hs).contains(QStringLiteral("<RouteIndex>0</RouteIndex>")));
    // The next round reports route index 1 and carries a last-route-change timestamp element.
    runRequest(hs);
    const QString report = endRound(hs);
    EXPECT_TRUE(report.contains(QStringLiteral("<RouteIndex>1</RouteIndex>"))) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("<LastRouteChangeTimestamp>*")));
    EXPECT_TRUE(wellFormed(report));
}

// A transport failure fails the session and sends no tear request. The session stays queryable and
// destroyable.
TEST_F(HopscanFixture, TransportDownFailsTheSessionWithoutATear)
{
    HSSession* hs = start(KIV_HS_PROFILE_HOP_DISCOVERY);
    ASSERT_NE(hs, nullptr);
    std::vector<int> failed;
    QObject::connect(hs, &HSSession::sessionFailed,
                     [&failed](HSSession*, const kiv_hs_status_t& s) { failed.push_back(int(s.activity)); });
    runRequest(hs);
    const size_t sendsBefore = _rsvp->sends().size();
    _bench.down(currentId());
    EXPECT_EQ(failed, std::vector<int>{KIV_HS_ACTIVITY_STATUS_FAILED});
    EXPECT_EQ(_rsvp->sends().size(), sendsBefore);
    kiv_hs_status_t status{};
    ASSERT_EQ(_hopscan->getSessionStatus(*_a, hs->getHandle(), status), 0);
    EXPECT_EQ(status.activity, KIV_HS_ACTIVITY_STATUS_FAILED);
    ASSERT_NE(status.status_string, nullptr);
    // The status string is a buffer the caller frees.
    EXPECT_STREQ(reinterpret_cast<char*>(status.status_string), "Hopscan's transport session (VORP) failure");
    std::free(status.status_string);
    // A failed session has no time left until its next step.
    EXPECT_EQ(hs->getRemainingTime(), 0u);
    EXPECT_EQ(_hopscan->destroySession(*_a, hs->getHandle()), 0);
}

// Destroying a running session sends one last request and then closes the transport.
TEST_F(HopscanFixture, DestroyingARunningSessionSendsATearAndClosesTheTransport)
{
    HSSession* hs = start(KIV_HS_PROFILE_SYSTEM_CPU);
    ASSERT_NE(hs, nullptr);
    runRequest(hs);
    // `QPointer` becomes null once the session object is deleted. The deletion is deferred, so the
    // posted `DeferredDelete` events are delivered before the check.
    QPointer<HSSession> watch(hs);
    ASSERT_EQ(_hopscan->destroySession(*_a, hs->getHandle()), 0);
    const RsvpCall* tear = _rsvp->sends().back();
    EXPECT_TRUE(tear->data.contains("a2")) << "the session-tear request";
    // The transport's last call is `terminate`, made after the tear request.
    EXPECT_EQ(_rsvp->whats().back(), "terminate");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull());
}

// Destroying the flow through the session service also removes every trace handle made on it.
TEST_F(HopscanFixture, DeletingTheFlowDestroysItsSessions)
{
    HSSession* hs = start(KIV_HS_PROFILE_HOP_DISCOVERY);
    ASSERT_NE(hs, nullptr);
    const uint64_t handle = hs->getHandle();
    ASSERT_EQ(_sessions->sessionFlowDestroy(*_a, _flow), 0);
    HSSession* gone = nullptr;
    EXPECT_EQ(HandleManager<HSSession>::of(*_a).lookup(handle, gone), KIV_ERR_INVALID_HANDLE);
}

// A far-end answer during discovery names the proxy. After the discovery timeout, only a unicast,
// non-loopback, specified address is taken as the proxy.
TEST_F(HopscanFixture, DiscoveryNeedsAUsableProxyAddress)
{
    struct Case {
        const char* proxy;
        bool found;
    } cases[] = {{"10.0.1.2", true}, {"127.0.0.1", false}, {"0.0.0.0", false}, {"224.0.0.5", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxy);
        // Each case makes and destroys its own session with a cache of 10, so the four cases never
        // near the per-client limit.
        HSSession* hs = start(KIV_HS_PROFILE_SYSTEM_CPU, 10, ReverseConf::Discovery);
        ASSERT_NE(hs, nullptr);
        answer(hs, 1, 254, "far-end", hopInfo(c.proxy, true), hs->getSessionId(), 0);
        std::vector<QString> failures;
        // Connected after the far-end answer, so only failures raised by the discovery timeout are
        // recorded.
        QObject::connect(hs, &HSSession::sessionFailed, [&failures](HSSession*, const kiv_hs_status_t& s) {
            failures.push_back(QString::fromUtf8(reinterpret_cast<const char*>(s.status_string)));
        });
        hs->onDiscoveryTimeout();
        EXPECT_EQ(hs->isProxyKnown(), c.found);
        if (c.found) {
            EXPECT_TRUE(failures.empty());
            // Once a proxy is known, the next request packet carries `PT_PROXY_REQUEST` as its
            // byte at index 1.
            EXPECT_EQ(uint8_t(hs->getRequestPacket().at(1)), PT_PROXY_REQUEST);
        } else {
            EXPECT_EQ(failures,
                      std::vector<QString>{
                          QStringLiteral("Reverse Hopscan Discovery could not find any Proxy Initiator on the flow path")});
            EXPECT_EQ(hs->getActivity(), KIV_HS_ACTIVITY_STATUS_FAILED);
        }
        EXPECT_EQ(_hopscan->destroySession(*_a, hs->getHandle()), 0);
    }
}

TEST_F(HopscanFixture, ProxyRequestThatCannotBeBuiltAfterDiscoveryFailsTheSession)
{
    // Every RTP payload type with its clock: a valid list, too long for the proxy request's packet.
    QByteArray clocks;
    // Builds "0:192000,1:192000,…,127:192000". That is 80 + 810 + 280 bytes of entries plus 127
    // commas, 1297 bytes in all.
    for (int type = 0; type <= 127; ++type)
        clocks += QByteArray(type ? "," : "") + QByteArray::number(type) + ":192000";
    // Built with flow 0. The UDP flow is handed over later, inside the targeted and auto
    // parameters.
    kiv_hs_creation_tuple_t c = creation(0, KIV_HS_PROFILE_VM_RTP);
    kiv_hs_vm_rtp_conf_t& rtp = c.profile_conf.u.vm_rtp;
    rtp.monitoring_interval_s = 10;
    rtp.max_dropout = 5;
    rtp.max_reorder = 5;
    rtp.min_sequence = 2;
    // Points into `clocks`, which outlives every call that reads it.
    rtp.clock_freq = reinterpret_cast<unsigned char*>(clocks.data());
    const uint64_t udp = flow(*_a, session(*_a), "10.0.0.1", "10.0.0.2", KIV_IP_PROTOCOL_UDP);

    // Records the activity and status text of each `KIV_EVENT_HS_FAILED` event delivered to client
    // `_a`, using an empty string when the event has no text.
    struct Failures : EventListener<kiv_hs_statusevent_t> {
        std::vector<std::pair<int, std::string>> got;
        int onEvent(uint32_t code, const kiv_hs_statusevent_t& e) override
        {
            if (code == KIV_EVENT_HS_FAILED)
                got.emplace_back(int(e.activity), e.status_string ? reinterpret_cast<const char*>(e.status_string) : "");
            return 0;
        }
    } failures;
    SubscriptionRegistry& events = _clientManager->getSubscriptionRegistry();
    ASSERT_EQ(events.subscribe(KIV_EVENT_HS_FAILED, &failures, _a->getId()), 0);

    // Given the proxy, the request is built at creation and the creation is refused.
    kiv_hs_reverse_target_conf_t target{};
    target.proxy_addr = testaddr::v4("10.0.1.2", 0);
    uint64_t hs = 0;
    // With the proxy given up front, the oversized request fails creation with
    // `KIV_ERR_PARAMETER_TOO_BIG` and leaves no handle.
    EXPECT_EQ(_hopscan->createReverseSessionTargeted(
                  *_a, HopscanInterface::ReverseTargetedParams(udp, c.session_conf, c.profile_conf, target), hs),
              KIV_ERR_PARAMETER_TOO_BIG);
    EXPECT_EQ(HandleManager<HSSession>::of(*_a).size(), 0u);

    // Found by discovery, the proxy's request can only be built afterwards: the session fails then
    // instead of sending the discovery's packet round after round.
    ASSERT_EQ(_hopscan->createReverseSessionAuto(
                  *_a,
                  HopscanInterface::ReverseAutoParams(udp, c.session_conf, c.profile_conf, kiv_hs_reverse_discovery_conf_t{5}),
                  hs),
              0);
    HSSession* traced = HandleManager<HSSession>::of(*_a).get(hs);
    ASSERT_NE(traced, nullptr);
    answer(traced, 1, 254, "far-end", hopInfo("10.0.1.2", true), traced->getSessionId(), 0);
    const size_t sends = _rsvp->sends().size();
    traced->onDiscoveryTimeout();
    // Pending events are processed before the listener's record is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(traced->isProxyKnown());
    const std::string text = "Reverse Hopscan could not build the request for the Proxy Initiator";
    EXPECT_EQ(failures.got, (std::vector<std::pair<int, std::string>>{{KIV_HS_ACTIVITY_STATUS_FAILED, text}}));
    EXPECT_EQ(traced->getState(), HSSession::Finished);
    // Sends were counted just before the discovery timeout, so no send follows the failure.
    EXPECT_EQ(_rsvp->sends().size(), sends) << "no request and no session-tear request";
    kiv_hs_status_t status{};
    ASSERT_EQ(_hopscan->getSessionStatus(*_a, hs, status), 0);
    EXPECT_EQ(status.activity, KIV_HS_ACTIVITY_STATUS_FAILED);
    ASSERT_NE(status.status_string, nullptr);
    EXPECT_EQ(reinterpret_cast<char*>(status.status_string), text);
    std::free(status.status_string);
    // The listener is removed before the stack object `failures` goes out of scope.
    events.removeListener(&failures);
    EXPECT_EQ(_hopscan->destroySession(*_a, hs), 0);
}

// Sessions started by another agent's trace are admitted only within the allowed count, and
// refusals are counted.
TEST_F(HopscanFixture, ResponderAdmissionFollowsTheLimit)
{
    // An allowance of 0 makes the first incoming Path a refusal, so the refused counter reads 1.
    _hopscan->statistics().write(HopscanStatistics::ResponderSessionsAllowed, 0);
    // A Path of another agent's trace reaching this host.
    kiv_psb_onflowtp_sessionid id = vorptest::VorpBench::identity(41);
    id.initiator_id = vorptest::addr("10.9.9.9");
    _bench.created(id);
    EXPECT_EQ(_hopscan->statistics().read(HopscanStatistics::ResponderSessionsRefused), 1u);
    _hopscan->statistics().write(HopscanStatistics::ResponderSessionsAllowed, 30);
    // A new instance id makes the second Path a different identity. Under an allowance of 30 it is
    // admitted.
    id.instance_id = 42;
    _bench.created(id);
    EXPECT_EQ(_hopscan->statistics().read(HopscanStatistics::ResponderSessions), 1u);
}

// Passes as long as disposing the client after the service has gone does not abort.
TEST_F(HopscanFixture, ClientTableDisposedAfterTheServiceWentDoesNotAbort)
{
    HSSession* hs = start(KIV_HS_PROFILE_HOP_DISCOVERY);
    ASSERT_NE(hs, nullptr);
    runRequest(hs);
    _hopscan.reset(); // 0x0604 now answers -11
    _a.reset();       // the table's disposal ends the session itself
    SUCCEED();
}

// A client that goes takes its sessions through the service: one tear request is sent and the
// initiator count drops to 0.
TEST_F(HopscanFixture, ClientGoneDestroysItsSessionsThroughTheService)
{
    HSSession* hs = start(KIV_HS_PROFILE_HOP_DISCOVERY);
    ASSERT_NE(hs, nullptr);
    runRequest(hs);
    const size_t sends = _rsvp->sends().size();
    _a.reset();
    // Delivers the deferred deletions queued by the client's disposal before the sends are
    // counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(_rsvp->sends().size(), sends + 1) << "the session-tear request";
    EXPECT_EQ(_hopscan->statistics().read(HopscanStatistics::InitiatorSessions), 0u);
}

} // namespace
