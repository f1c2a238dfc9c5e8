// The VORP transport in this process over real dispatchers, with a stand-in for the RSVP
// instance: local delivery as hop 0, the header both ways, the drops of received messages with
// their texts and results, and the ends' lifecycles.
#include "VorpTestSupport.h"

#include "OutputCapture.h"

#include <QHostInfo>

#include <gtest/gtest.h>

#include <memory>

using namespace kiv;
using namespace vorptest;

namespace {

// One delivery as the owner saw it: the payload taken from the message, its hop number, TTL and
// sender host name.
struct Received {
    QByteArray payload;
    int hop;
    int ttl;
    QString host;
};

// Client end used both as the test's initiator and as every responder the Observer hands out; it
// records each message in order and counts session-down and route-change calls, so the tests can
// check which end heard what.
class RecordingOwner : public VORPClientBase {
public:
    void onVORPMsgReceived(const VORPMessage& m) override
    {
        received.push_back({m.payloadCopy(), m.hopNumber, m.ttl, m.senderHostName});
        // The optional hook runs after the message is recorded, so it already sees it in received.
        if (onMessage)
            onMessage(m);
    }
    void onVORPTransportSessionDown() override { ++downs; }
    void onVORPRouteChanged() override { ++routes; }

    std::vector<Received> received;
    int downs = 0;
    int routes = 0;
    // Filled by createVORPSession for the initiator and by the Observer for responders; tests set
    // it to null after destroying the session themselves, so TearDown does not destroy it again.
    VORPSession* session = nullptr;
    std::function<void(const VORPMessage&)> onMessage;
};

// Counts every request to create a responder end and, unless refuse is set, answers with a new
// RecordingOwner; returning null is how a refusal reaches the manager.
class Observer : public VORPResponderBase {
public:
    VORPClientBase* createResponderSession(VORPSession* session) override
    {
        ++asked;
        if (refuse)
            return nullptr;
        // The owners live in unique_ptrs, so the pointers given to the manager stay valid as the
        // vector grows, until the fixture ends.
        owners.push_back(std::make_unique<RecordingOwner>());
        owners.back()->session = session;
        return owners.back().get();
    }
    RecordingOwner* last() { return owners.empty() ? nullptr : owners.back().get(); }

    std::vector<std::unique_ptr<RecordingOwner>> owners;
    bool refuse = false;
    int asked = 0;
};

class VorpTest : public ::testing::Test {
protected:
    void SetUp() override { bench.vorp.setResponderObserver(&observer); }
    void TearDown() override
    {
        // Destroys every end a test left open; ends a test destroyed itself have a null session
        // and are skipped.
        for (auto& owner : observer.owners)
            if (owner->session)
                bench.vorp.destroyVORPSession(owner->session);
        if (initiator.session)
            bench.vorp.destroyVORPSession(initiator.session);
    }
    // Opens the initiator's end for the bench identity of the given instance and stores it in
    // initiator.session; the result is the manager's own, 0 on success.
    int open(bool reverse = false, uint16_t instance = 7)
    {
        const kiv_psb_onflowtp_sessionid id = VorpBench::identity(instance);
        return bench.vorp.createVORPSession(id.src_addr, id.dst_addr, id.ip_protocol, id.initiator_id, instance,
                                            &initiator, reverse, initiator.session);
    }

    VorpBench bench;
    Observer observer;
    RecordingOwner initiator;
};

TEST_F(VorpTest, forwardRequestReachesTheLocalResponderFirstThenRsvp)
{
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(bench.rsvp.whats(), (std::vector<std::string>{"init"}));
    // The local responder has answered before RSVP is asked to send.
    bench.rsvp.onSend = [&](const RsvpCall&) {
        ASSERT_NE(observer.last(), nullptr);
        EXPECT_EQ(observer.last()->received.size(), 1u);
    };
    ASSERT_EQ(bench.vorp.sendVORPRequest(initiator.session, "ping", 4), 0);
    // Cleared so later sends are not checked.
    bench.rsvp.onSend = nullptr;

    RecordingOwner* local = observer.last();
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->isVORPLocal());
    ASSERT_EQ(local->received.size(), 1u);
    EXPECT_EQ(local->received[0].payload, QByteArray("ping"));
    EXPECT_EQ(local->received[0].hop, 0);
    EXPECT_EQ(local->received[0].ttl, 255);
    EXPECT_EQ(local->received[0].host, QHostInfo::localHostName());

    const auto sends = bench.rsvp.sends();
    ASSERT_EQ(sends.size(), 1u);
    const QByteArray& m = sends[0]->data;
    // 44 bytes: a 40-byte header and the 4-byte payload. Byte 0 is the version, byte 1 the hop
    // number (1 past the local hop 0), bytes 2–5 the two app ids big-endian in request order 100
    // then 101, byte 6 the TTL, byte 7 zero and bytes 8–39 the host name field.
    ASSERT_EQ(m.size(), 44);
    EXPECT_EQ(sends[0]->msgType, 0u);
    EXPECT_EQ(sends[0]->ttl, 255);
    EXPECT_EQ(m[0], 1);
    EXPECT_EQ(m[1], 1);
    EXPECT_EQ(qFromBigEndian<quint16>(m.constData() + 2), 100);
    EXPECT_EQ(qFromBigEndian<quint16>(m.constData() + 4), 101);
    EXPECT_EQ(uint8_t(m[6]), 255);
    EXPECT_EQ(m[7], 0);
    EXPECT_EQ(m.mid(8, 32), bench.vorp.hostNameField());
    EXPECT_EQ(m.mid(40), QByteArray("ping"));

    // A second request goes to the same local responder.
    ASSERT_EQ(bench.vorp.sendVORPRequest(initiator.session, "again", 5), 0);
    // The existing local responder end is reused; the observer is not asked again.
    EXPECT_EQ(observer.asked, 1);
    EXPECT_EQ(local->received.size(), 2u);
}

TEST_F(VorpTest, reverseRequestOnlyGoesToRsvp)
{
    ASSERT_EQ(open(true), 0);
    ASSERT_EQ(bench.vorp.sendVORPRequest(initiator.session, "ping", 4), 0);
    // A reverse request is never handed to a local responder; RSVP sees only init and send.
    EXPECT_EQ(observer.asked, 0);
    EXPECT_EQ(bench.rsvp.whats(), (std::vector<std::string>{"init", "send"}));
}

TEST_F(VorpTest, localAnswerGoesStraightBack)
{
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(bench.vorp.sendVORPRequest(initiator.session, "ping", 4), 0);
    RecordingOwner* local = observer.last();
    ASSERT_NE(local, nullptr);
    const size_t before = bench.rsvp.calls.size();
    // A local responder's answer reaches the initiator directly with hop 0 and TTL 255 and makes
    // no RSVP call.
    ASSERT_EQ(bench.vorp.sendVORPResponse(local->session, "pong", 4), 0);
    EXPECT_EQ(bench.rsvp.calls.size(), before) << "nothing to RSVP";
    ASSERT_EQ(initiator.received.size(), 1u);
    EXPECT_EQ(initiator.received[0].payload, QByteArray("pong"));
    EXPECT_EQ(initiator.received[0].hop, 0);
    EXPECT_EQ(initiator.received[0].ttl, 255);

    // The local responder's session outlives the initiator's: its answer has nowhere to go.
    kivtest::OutputCapture log;
    VORPSession* gone = initiator.session;
    // Cleared first so TearDown does not destroy the same session a second time.
    initiator.session = nullptr;
    ASSERT_EQ(bench.vorp.destroyVORPSession(gone), 0);
    EXPECT_EQ(local->downs, 1) << "destroying the initiator's end tells the local responder";
    EXPECT_EQ(bench.rsvp.calls.back().what, "terminate");
    EXPECT_EQ(bench.vorp.sendVORPResponse(local->session, "pong", 4), -3);
    EXPECT_TRUE(log.contains("VORP: Hop0 responder tries to respond to local initiator, but it could not be found."));
    // A local responder has no RSVP session to terminate.
    const size_t calls = bench.rsvp.calls.size();
    ASSERT_EQ(bench.vorp.destroyVORPSession(local->session), 0);
    local->session = nullptr;
    // The local end needs no terminate call; with both ends gone the manager holds no session.
    EXPECT_EQ(bench.rsvp.calls.size(), calls);
    EXPECT_EQ(bench.vorp.sessionCount(), 0u);
}

TEST_F(VorpTest, receivedRequestsAndResponsesThroughRsvp)
{
    const kiv_psb_onflowtp_sessionid id = VorpBench::identity();
    // Simulates RSVP reporting a new session from a far initiator; the observer's answer becomes a
    // non-local responder end, and a second report for the same identity is refused.
    ASSERT_EQ(bench.created(id), 0);
    RecordingOwner* responder = observer.last();
    ASSERT_NE(responder, nullptr);
    EXPECT_FALSE(responder->isVORPLocal());
    EXPECT_EQ(bench.created(id), -3) << "a responder's end exists already";

    // A request at hop 2 with TTL 255 whose Path arrived with TTL 61; the message's own hop and
    // TTL reach the responder.
    ASSERT_EQ(bench.receive(id, 0, VorpBench::message(false, "req", "far-host", 2, 255), 61), 0);
    ASSERT_EQ(responder->received.size(), 1u);
    EXPECT_EQ(responder->received[0].payload, QByteArray("req"));
    EXPECT_EQ(responder->received[0].hop, 2);
    EXPECT_EQ(responder->received[0].ttl, 255);
    EXPECT_EQ(responder->received[0].host, QStringLiteral("far-host"));

    // The answer echoes the request's hop number and the TTL its Path arrived with.
    ASSERT_EQ(bench.vorp.sendVORPResponse(responder->session, "resp", 4), 0);
    const auto sends = bench.rsvp.sends();
    ASSERT_EQ(sends.size(), 1u);
    // The response goes as type 1, with TTL 61 taken from the arrival, hop 2 echoed at byte 1 and
    // the app ids swapped to 101 then 100.
    EXPECT_EQ(sends[0]->msgType, 1u);
    EXPECT_EQ(sends[0]->ttl, 61);
    const QByteArray& m = sends[0]->data;
    EXPECT_EQ(m[1], 2);
    EXPECT_EQ(qFromBigEndian<quint16>(m.constData() + 2), 101);
    EXPECT_EQ(qFromBigEndian<quint16>(m.constData() + 4), 100);
    EXPECT_EQ(uint8_t(m[6]), 61);
    EXPECT_EQ(m.mid(40), QByteArray("resp"));

    // An empty answer still goes, with its text.
    kivtest::OutputCapture log;
    ASSERT_EQ(bench.vorp.sendVORPResponse(responder->session, nullptr, 0), 0);
    EXPECT_TRUE(log.contains("VORPManager::sendVORPResponse Response is NULL or length is 0"));
    EXPECT_EQ(bench.rsvp.sends().back()->data.size(), 40);

    // Down reaches the responder; the initiator's end would be preferred.
    EXPECT_EQ(bench.down(id), 0);
    EXPECT_EQ(responder->downs, 1);
    EXPECT_EQ(bench.routeChanged(id), -3) << "only an initiator's end hears of route changes";
    ASSERT_EQ(bench.vorp.destroyVORPSession(responder->session), 0);
    responder->session = nullptr;
    EXPECT_EQ(bench.rsvp.calls.back().what, "terminate");
}

TEST_F(VorpTest, receivedMessageLimitsAndDrops)
{
    const kiv_psb_onflowtp_sessionid id = VorpBench::identity();
    // A reverse initiator's end receives the response case below without any local responder being
    // created.
    ASSERT_EQ(open(true), 0); // the initiator's end, for responses
    ASSERT_EQ(bench.created(id), 0);
    RecordingOwner* responder = observer.last();

    struct Case {
        const char* name;
        uint32_t type;
        QByteArray bytes;
        int result;
        const char* log; // null: delivered
    };
    // Version byte set to 2; the response-shaped message sent as a Path request carries its app
    // ids in the wrong order.
    QByteArray badVersion = VorpBench::message(false, "x");
    badVersion[0] = 2;
    QByteArray badPathIds = VorpBench::message(true, "x");
    // Only a missing payload returns -3; the other drops still return 0 and show only in their log
    // text. The size limit is 800 bytes for the whole message, a 40-byte header plus 760 of
    // payload.
    const Case cases[] = {
        {"no data", 0, QByteArray(), -3, "VORP: ONFLOWTP received a message with no data"},
        {"39 bytes", 0, VorpBench::message(false, "").left(39), 0,
         "VORP: ONFLOWTP received a message that is too small to be an VORP message"},
        {"40 bytes", 0, VorpBench::message(false, ""), 0, nullptr},
        {"800 bytes", 0, VorpBench::message(false, QByteArray(760, 'p')), 0, nullptr},
        {"801 bytes", 0, VorpBench::message(false, QByteArray(761, 'p')), 0,
         "VORP: ONFLOWTP received a message that exceeds the maximum payload size (800)"},
        {"version 2", 0, badVersion, 0, "VORP: received an VORP message version 2(this implementation is version 1 only)"},
        {"response ids in a Path", 0, badPathIds, 0,
         "VORP: unexpected app-id for a PATH message: src_app_id is 101 (100 expected); dst_app_id is 100 (101 expected)"},
        {"request ids in a notify", 1, VorpBench::message(false, "x"), 0,
         "VORP: unexpected app-id for a NOTIFY message: src_app_id is 100 (101 expected); dst_app_id is 101 (100 expected)"},
        {"unknown type", 5, VorpBench::message(false, "x"), 0, "VORP: unknown TP message type (5)"},
        {"response", 1, VorpBench::message(true, "answer"), 0, nullptr},
    };
    size_t delivered = 0;
    for (const Case& c : cases) {
        kivtest::OutputCapture log;
        // Counted across both ends, so a delivery to either one is seen.
        const size_t before = responder->received.size() + initiator.received.size();
        EXPECT_EQ(bench.receive(id, c.type, c.bytes), c.result) << c.name;
        const size_t after = responder->received.size() + initiator.received.size();
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name << ": " << log.text();
            EXPECT_EQ(after, before) << c.name;
        } else {
            EXPECT_EQ(after, before + 1) << c.name;
            ++delivered;
        }
    }
    // Three deliveries: the 40-byte and 800-byte requests to the responder and the response to the
    // initiator.
    EXPECT_EQ(delivered, 3u);
    ASSERT_GE(responder->received.size(), 2u);
    EXPECT_TRUE(responder->received[0].payload.isEmpty()) << "40 bytes: an empty payload";
    EXPECT_EQ(responder->received[1].payload.size(), 760);
    ASSERT_EQ(initiator.received.size(), 1u);
    EXPECT_EQ(initiator.received[0].payload, QByteArray("answer"));

    // Host names: to the first zero, or all 32 bytes.
    ASSERT_EQ(bench.receive(id, 0, VorpBench::message(false, "", "0123456789abcdef0123456789ABCDEF-cut")), 0);
    EXPECT_EQ(responder->received.back().host, QStringLiteral("0123456789abcdef0123456789ABCDEF"));
}

TEST_F(VorpTest, sameHostAndOrphanMessages)
{
    ASSERT_EQ(open(), 0);
    const kiv_psb_onflowtp_sessionid id = VorpBench::identity();
    {
        // The initiator's own Path reaching its own host: its only end is the initiator's.
        kivtest::OutputCapture log;
        // The result stays 0 although the message is dropped.
        EXPECT_EQ(bench.receive(id, 0, VorpBench::message(false, "x")), 0);
        EXPECT_TRUE(log.contains("Packet received on the same host that it was sent from, discarding.."));
        EXPECT_EQ(observer.asked, 0);
    }
    {
        kivtest::OutputCapture log;
        // Instance 8 has no end at all: notify, down and route change each give -3 with their own
        // text.
        EXPECT_EQ(bench.receive(VorpBench::identity(8), 1, VorpBench::message(true, "x")), -3);
        EXPECT_TRUE(log.contains("VORP: ONFLOWTP reports a NOTIFY message that corresponds to no VORPSession"));
        EXPECT_EQ(bench.down(VorpBench::identity(8)), -3);
        EXPECT_TRUE(log.contains("VORP: ONFLOWTP reports a message that corresponds to no VORPSession"));
        EXPECT_EQ(bench.routeChanged(VorpBench::identity(8)), -3);
        EXPECT_TRUE(log.contains("VORP: ONFLOWTP reports a route changed that corresponds to no initiator VORPSession"));
    }
    EXPECT_EQ(bench.routeChanged(id), 0);
    EXPECT_EQ(initiator.routes, 1);
    EXPECT_EQ(bench.down(id), 0);
    EXPECT_EQ(initiator.downs, 1);
}

TEST_F(VorpTest, refusedCreationsAndCalls)
{
    {
        kivtest::OutputCapture log;
        // Set to a non-null value so the test can see the manager reset it to null on refusal.
        VORPSession* session = reinterpret_cast<VORPSession*>(0x1);
        const auto id = VorpBench::identity();
        EXPECT_EQ(bench.vorp.createVORPSession(id.src_addr, id.dst_addr, 17, id.initiator_id, 0, &initiator, false,
                                               session),
                  -3);
        EXPECT_EQ(session, nullptr);
        // Instance id 0 is refused with -3 before RSVP is called.
        EXPECT_TRUE(bench.rsvp.calls.empty()) << "instance id 0 calls nothing";
        EXPECT_TRUE(log.contains("VORPManager::createVORPSession: RSVP-TP does not accept null instance IDs."));
    }
    {
        kivtest::OutputCapture log;
        bench.rsvp.initResult = -6;
        // The RSVP init result is passed back unchanged and no session is kept.
        EXPECT_EQ(open(), -6);
        EXPECT_EQ(initiator.session, nullptr);
        EXPECT_TRUE(log.contains("VORPManager::createVORPSession: RSVP refused to initialize the session: "
                                 "Insufficient resources"));
        bench.rsvp.initResult = 0;
    }
    {
        // The observer refuses: -6, and the trace's later requests find no responder's end, also
        // once the observer would take them.
        kivtest::OutputCapture log;
        observer.refuse = true;
        const auto id = VorpBench::identity(9);
        // A refused creation gives -6; a later request for that identity is dropped with the
        // same-host text and the observer is not asked again.
        EXPECT_EQ(bench.created(id), -6);
        observer.refuse = false;
        EXPECT_EQ(bench.receive(id, 0, VorpBench::message(false, "x")), 0);
        EXPECT_TRUE(log.contains("Packet received on the same host that it was sent from, discarding.."));
        EXPECT_EQ(observer.asked, 1);
    }
    {
        kivtest::OutputCapture log;
        bench.vorp.setResponderObserver(nullptr);
        EXPECT_EQ(bench.created(VorpBench::identity(10)), -6);
        EXPECT_TRUE(log.contains("VORP: ONFLOWTP reports a session creation, but we have no responderObserver to "
                                 "report the creation to, so we ignore it."));
    }
    {
        kivtest::OutputCapture log;
        // Null sessions give -3 on every call, each with its own text.
        EXPECT_EQ(bench.vorp.sendVORPRequest(nullptr, "x", 1), -3);
        EXPECT_TRUE(log.contains("VORPManager::sendVORPRequest session not found"));
        EXPECT_EQ(bench.vorp.sendVORPResponse(nullptr, "x", 1), -3);
        EXPECT_TRUE(log.contains("VORPManager::sendVORPResponse session is NULL"));
        EXPECT_EQ(bench.vorp.destroyVORPSession(nullptr), -3);
        EXPECT_TRUE(log.contains("VORPManager::destroyVORPSession session not found"));
    }
    // Results of 0x0502 come back unchanged.
    ASSERT_EQ(open(true), 0);
    bench.rsvp.sendResult = -8;
    // A failing RSVP send result is passed back unchanged.
    EXPECT_EQ(bench.vorp.sendVORPRequest(initiator.session, "x", 1), -8);
}

TEST(VorpHeader, longHostNameFillsTheFieldWithoutTerminator)
{
    VorpBench bench;
    // The field is 32 bytes and begins with this host's name, cut to 32 bytes when longer.
    const QByteArray field = bench.vorp.hostNameField();
    ASSERT_EQ(field.size(), 32);
    const QByteArray name = QHostInfo::localHostName().toLatin1();
    EXPECT_EQ(field.left(std::min(32, name.size())), name.left(32));
    char header[40];
    bench.vorp.writeHeader(true, 4, 9, header);
    // With true the ids come in response order, as in the received-response test; hop 4 sits at
    // byte 1 and TTL 9 at byte 6.
    EXPECT_EQ(QByteArray(header, 8), QByteArray("\x01\x04\x00\x65\x00\x64\x09\x00", 8));
}

} // namespace
