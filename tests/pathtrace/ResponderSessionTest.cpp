// Responder sessions and their request servers over the in-process VORP transport: requests as
// the RSVP instance delivers them to a far responder, and as hop 0 in this process; the ends of
// a session, the servers' answers and counters, and proxied reverse traces.
#include "ResponderTestSupport.h"

#include "pathtrace/HSProxySession.h"
#include "pathtrace/HSResponderProxyRequestServer.h"
#include "pathtrace/SystemInfo.h"

#include "OutputCapture.h"

#include <gtest/gtest.h>

using namespace kiv;
using namespace vorptest;

namespace {

// A far responder: 10.0.0.2 on the flow 10.0.0.1:5000 -> 10.0.0.2:6000, traced from 10.0.0.1.
class FarResponder : public ::testing::Test {
protected:
    // Sampling starts first; announcing the transport session must alone create one responder
    // session in state Created before any request arrives.
    void SetUp() override
    {
        SystemInfo::instance().startSampling();
        ASSERT_EQ(rb.bench.created(id), 0);
        ASSERT_NE(rb.last(), nullptr);
        EXPECT_EQ(rb.last()->state(), HSResponderSession::Created);
    }
    // Delivers a request as a Path from "initiator-host" with the given hop and TTL 255; the final
    // 62 is the TTL the answer later echoes, as systemRequestsAreAnsweredFromTheFirstIds checks.
    int deliver(const QByteArray& packet, uint8_t hop = 1)
    {
        return rb.bench.receive(id, 0, VorpBench::message(false, packet, "initiator-host", hop, 255), 62);
    }
    // Decodes the newest notify for the given profile, or returns a default Answer when nothing
    // has been sent yet.
    Answer lastAnswer(int profileType)
    {
        const auto n = rb.notifies();
        return n.empty() ? Answer() : readAnswer(n.back(), profileType);
    }

    ResponderBench rb;
    kiv_psb_onflowtp_sessionid id = VorpBench::identity();
};

TEST_F(FarResponder, requestsThatEndTheSession)
{
    QByteArray badHeader = request(PT_SYSTEM_REQUEST, metricIds(4));
    badHeader[3] = char(badHeader[3] + 1); // length no longer matches
    // Cut to 14 bytes with the length field patched to 2, so the header still decodes and the
    // failure falls on the common request fields.
    QByteArray badAddress = request(PT_SYSTEM_REQUEST, QByteArray());
    badAddress.truncate(14);
    qToBigEndian(quint16(2), badAddress.data() + 2);
    const QByteArray sys = request(PT_SYSTEM_REQUEST, metricIds(4));
    const char* const first = "error when decoding the very first VORP message, discard message AND delete session";
    const char* const existing = "error when decoding the VORP message for an existing session, discard message AND "
                                 "delete session";
    // Each case lists the requests in order, the log text that ends the session (first message or
    // existing session), the specific reason, and the expected unknown-payload count.
    struct Case {
        const char* name;
        std::vector<QByteArray> requests;
        const char* text;
        const char* reason;
        int unknown; // statistics entry 22 afterwards
    };
    // Only the last request of each list is bad; any earlier one is accepted and answered, which
    // is why the notify count is the request count minus one.
    const std::vector<Case> cases = {
        {"bad header first", {badHeader}, first, "error when decoding packet header, discard", 0},
        {"bad address block first", {badAddress}, first, "error when decoding common request fields, discard", 0},
        {"bad header later", {sys, badHeader}, existing, "error when decoding packet header, discard", 0},
        {"another session id", {sys, request(PT_SYSTEM_REQUEST, metricIds(4), 0x55)}, existing,
         "unexpected session id for an existing session, discard", 0},
        {"another initiator", {sys, request(PT_SYSTEM_REQUEST, metricIds(4), 0x11223344, 2, "10.0.0.9")}, existing,
         "unexpected initiator_addr", 0},
        {"payload type 5", {request(5, metricIds(4))}, first, "request contain unrecognized payload type", 1},
        {"undecodable video-monitoring body later", {sys, request(PT_VM_REQUEST, QByteArray("x"))}, existing,
         "error when decoding request specific payload, discard message", 0},
        {"undecodable body", {request(PT_SYSTEM_REQUEST, QByteArray("<SD><x/></SD>"))}, first,
         "error when decoding request specific payload, discard message", 0},
        {"undecodable admin body later", {request(PT_ADMIN_REQUEST, metricIds(6)), request(PT_ADMIN_REQUEST, "<SA>")},
         existing, "error when decoding request specific payload, discard message", 0},
    };
    // A separate bench per case, so a session one case ends cannot affect the next.
    for (const Case& c : cases) {
        ResponderBench bench;
        ASSERT_EQ(bench.bench.created(id), 0);
        kivtest::OutputCapture log;
        for (const QByteArray& r : c.requests)
            EXPECT_EQ(bench.bench.receive(id, 0, VorpBench::message(false, r)), 0) << c.name;
        pump();
        EXPECT_EQ(bench.alive(), 0) << c.name;
        EXPECT_TRUE(log.contains(c.text)) << c.name << ": " << log.text();
        EXPECT_TRUE(log.contains(c.reason)) << c.name << ": " << log.text();
        // Only the request with payload type 5 raises the unknown-payload counter; every other
        // failure leaves it at 0.
        EXPECT_EQ(bench.stat(HopscanStatistics::UnknownPayloadRequests), uint64_t(c.unknown)) << c.name;
        EXPECT_EQ(bench.notifies().size(), c.requests.size() - 1) << c.name << ": only accepted requests are answered";
        // Ending the session also ends the transport session, so the last recorded call is
        // "terminate" and the session counter drops back to 0.
        EXPECT_EQ(bench.bench.rsvp.calls.back().what, "terminate") << c.name;
        EXPECT_EQ(bench.stat(HopscanStatistics::ResponderSessions), 0u) << c.name;
    }
}

TEST_F(FarResponder, systemRequestsAreAnsweredFromTheFirstIds)
{
    // Request number 1 arriving on hop 3; the answer must echo the session id 0x11223344 and
    // number 1.
    ASSERT_EQ(deliver(request(PT_SYSTEM_REQUEST, metricIds(KIV_HS_PROFILE_SYSTEM_MEMORY), 0x11223344, 1), 3), 0);
    pump();
    Answer a = lastAnswer(KIV_HS_PROFILE_SYSTEM_MEMORY);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.type, PT_RESPONSE);
    EXPECT_EQ(a.sessionId, 0x11223344u);
    EXPECT_EQ(a.requestId, 1);
    EXPECT_EQ(a.blocks, (std::vector<int>{RB_HOP_INFORMATION, RB_SYSTEM}));
    EXPECT_TRUE(a.report.contains(QStringLiteral("10.0.0.2"))) << a.report.toStdString();
    EXPECT_TRUE(a.report.contains(QStringLiteral("ProcessorMemoryUtilization"))) << a.report.toStdString();
    // The notify echoes the request's hop number and the TTL its Path came with.
    const RsvpCall* sent = rb.bench.rsvp.sends().back();
    // Byte 1 of the sent notify holds the hop (3) and byte 6 the TTL (62).
    EXPECT_EQ(sent->data[1], 3);
    EXPECT_EQ(uint8_t(sent->data[6]), 62);
    EXPECT_EQ(rb.last()->state(), HSResponderSession::Established);

    // The second request asks for interface values; the server still answers the memory ids.
    ASSERT_EQ(deliver(request(PT_SYSTEM_REQUEST, metricIds(KIV_HS_PROFILE_SYSTEM_INTERFACE), 0x11223344, 2)), 0);
    pump();
    a = lastAnswer(KIV_HS_PROFILE_SYSTEM_MEMORY);
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.requestId, 2);
    EXPECT_TRUE(a.report.contains(QStringLiteral("ProcessorMemoryUtilization")));
    EXPECT_FALSE(a.report.contains(QStringLiteral("OctetInputatIngress")));
    EXPECT_EQ(rb.stat(HopscanStatistics::SystemDataAnswered), 2u);
    EXPECT_EQ(rb.stat(HopscanStatistics::RequestsReceived), 2u);
    EXPECT_EQ(rb.stat(HopscanStatistics::LastRequestInitiator), 0x0A000001u);
    EXPECT_NE(rb.stat(HopscanStatistics::LastRequestTime), 0u);
}

TEST_F(FarResponder, applicationHealthCountsBeforeThisRequest)
{
    for (int round = 0; round < 2; ++round) {
        // Counters in the report are read before this request is added to the application-health
        // count, but after it is added to the total: round 0 reports 0 application-health requests
        // and 1 request received.
        ASSERT_EQ(deliver(request(PT_APPLICATION_HEALTH_REQUEST, metricIds(KIV_HS_PROFILE_APPLICATION_HEALTH),
                                  0x11223344, uint8_t(round + 1))),
                  0);
        pump();
        const Answer a = lastAnswer(KIV_HS_PROFILE_APPLICATION_HEALTH);
        ASSERT_TRUE(a.ok) << round;
        EXPECT_EQ(a.blocks, (std::vector<int>{RB_HOP_INFORMATION, RB_APPLICATION_HEALTH}));
        const QString count = QStringLiteral("ApplicationHealthRequestsReceived>%1<").arg(round);
        EXPECT_TRUE(a.report.contains(count)) << round << ": " << a.report.toStdString();
        EXPECT_TRUE(a.report.contains(QStringLiteral("RequestsReceived>%1<").arg(round + 1))) << a.report.toStdString();
        EXPECT_TRUE(a.report.contains(QStringLiteral("SessionsCurrentlyActive>1<"))) << a.report.toStdString();
    }
    EXPECT_EQ(rb.stat(HopscanStatistics::ApplicationHealthReceived), 2u);
}

TEST_F(FarResponder, administrationAndItsSilence)
{
    struct Step {
        int profile; // 6 a3, 8 a4, 7 a2
        int block;   // -1: no answer
    };
    // Profiles 6 and 8 are each answered once with a single block. After the profile 7 request no
    // administration request is answered again, yet the session stays alive.
    const Step steps[] = {{6, RB_HOP_INFORMATION}, {8, RB_HOP_INFORMATION_INITIATOR}, {7, -1}, {6, -1}, {8, -1}};
    size_t answers = 0;
    uint8_t requestId = 0;
    for (const Step& s : steps) {
        ASSERT_EQ(deliver(request(PT_ADMIN_REQUEST, metricIds(s.profile), 0x11223344, ++requestId)), 0);
        pump();
        const auto n = rb.notifies();
        // A silent step must leave the number of notifies unchanged.
        if (s.block < 0) {
            EXPECT_EQ(n.size(), answers) << "profile " << s.profile;
            continue;
        }
        ASSERT_EQ(n.size(), ++answers) << "profile " << s.profile;
        const Answer a = readAnswer(n.back(), 6);
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.blocks, (std::vector<int>{s.block}));
    }
    EXPECT_EQ(rb.stat(HopscanStatistics::HopInformationRequests), 2u) << "a3 counts, answered or not";
    EXPECT_EQ(rb.alive(), 1) << "silenced, not ended";
    // Other request types are still answered.
    ASSERT_EQ(deliver(request(PT_SYSTEM_REQUEST, metricIds(4), 0x11223344, ++requestId)), 0);
    pump();
    EXPECT_EQ(rb.notifies().size(), answers + 1);
}

TEST_F(FarResponder, endsOnInactivityZeroAfterItsAnswerAndOnTransportDown)
{
    // The last argument is the request's inactivity time-out; with 0 the session ends once the
    // event loop runs, but only after its answer has been sent.
    ASSERT_EQ(deliver(request(PT_SYSTEM_REQUEST, metricIds(4), 0x11223344, 1, "10.0.0.1", 0)), 0);
    EXPECT_EQ(rb.alive(), 1);
    pump();
    EXPECT_EQ(rb.notifies().size(), 1u) << "the answer went before the session ended";
    EXPECT_EQ(rb.alive(), 0);
    EXPECT_EQ(rb.stat(HopscanStatistics::ResponderSessionsTimedOut), 1u);

    // A new trace on the same flow, torn down by the transport.
    ASSERT_EQ(rb.bench.created(id), 0);
    ASSERT_EQ(deliver(request(PT_SYSTEM_REQUEST, metricIds(4))), 0);
    // Transport down counts as a tear-down, not a time-out, and the service client's handle table
    // must end up empty.
    ASSERT_EQ(rb.bench.down(id), 0);
    EXPECT_EQ(rb.alive(), 1) << "ends once control returns to the event loop";
    pump();
    EXPECT_EQ(rb.alive(), 0);
    EXPECT_EQ(rb.stat(HopscanStatistics::ResponderSessionsTornDown), 1u);
    EXPECT_EQ(rb.stat(HopscanStatistics::ResponderSessions), 0u);
    EXPECT_EQ(HandleManager<HSResponderSession>::of(rb.serviceClient).size(), 0u);
}

TEST_F(FarResponder, queuedAnswersKeepTheirOwnBytes)
{
    // Two requests before the event loop turns: two different answers, each once.
    ASSERT_EQ(deliver(request(PT_SYSTEM_REQUEST, metricIds(4), 0x11223344, 1)), 0);
    ASSERT_EQ(deliver(request(PT_APPLICATION_HEALTH_REQUEST, metricIds(5), 0x11223344, 2)), 0);
    pump();
    const auto n = rb.notifies();
    ASSERT_EQ(n.size(), 2u);
    // Each notify decodes to its own request number and blocks, so the second answer did not
    // overwrite the bytes queued for the first.
    EXPECT_EQ(readAnswer(n[0], 4).requestId, 1);
    EXPECT_EQ(readAnswer(n[0], 4).blocks, (std::vector<int>{RB_HOP_INFORMATION, RB_SYSTEM}));
    EXPECT_EQ(readAnswer(n[1], 5).requestId, 2);
    EXPECT_EQ(readAnswer(n[1], 5).blocks, (std::vector<int>{RB_HOP_INFORMATION, RB_APPLICATION_HEALTH}));
}

// Hop 0: the initiator's own host answers in this process, with its egress side.
TEST(LocalResponder, answersTheInitiatorDirectly)
{
    SystemInfo::instance().startSampling();
    ResponderBench rb;
    // Records the payload of each VORP message it receives; the other callbacks do nothing.
    struct Initiator : VORPClientBase {
        void onVORPMsgReceived(const VORPMessage& m) override { answers.push_back(m.payloadCopy()); }
        void onVORPTransportSessionDown() override {}
        void onVORPRouteChanged() override {}
        std::vector<QByteArray> answers;
    } initiator;
    const auto id = VorpBench::identity();
    VORPSession* session = nullptr;
    ASSERT_EQ(rb.bench.vorp.createVORPSession(id.src_addr, id.dst_addr, 17, id.initiator_id, 7, &initiator, false,
                                              session),
              0);
    const QByteArray req = request(PT_SYSTEM_REQUEST, metricIds(KIV_HS_PROFILE_SYSTEM_MEMORY));
    // Sending through VORP creates the responder session in this process at once, marked local and
    // holding an IPv4 local address, before any events are processed.
    ASSERT_EQ(rb.bench.vorp.sendVORPRequest(session, req.constData(), req.size()), 0);
    ASSERT_NE(rb.last(), nullptr);
    EXPECT_TRUE(rb.last()->isVORPLocal());
    EXPECT_EQ(rb.last()->localAddress().ss_family, AF_INET);
    pump();
    ASSERT_EQ(initiator.answers.size(), 1u);
    const Answer a = readAnswer(initiator.answers[0], KIV_HS_PROFILE_SYSTEM_MEMORY);
    ASSERT_TRUE(a.ok);
    // The report carries the initiator's own address, and no notify went through the RSVP calls.
    EXPECT_TRUE(a.report.contains(QStringLiteral("10.0.0.1"))) << a.report.toStdString();
    EXPECT_TRUE(rb.notifies().empty());
    // Closing the trace ends the local responder.
    ASSERT_EQ(rb.bench.vorp.destroyVORPSession(session), 0);
    pump();
    EXPECT_EQ(rb.alive(), 0);
}

// Proxy requests at the far end of a reverse trace: 10.0.0.2 traces 10.0.0.2 -> 10.0.0.1 for
// the initiator 10.0.0.1.
class ProxyResponder : public FarResponder {
protected:
    // Reaches the proxy session through the first responder session's proxy-request server;
    // returns null when there is no server or it has no proxy session.
    HSProxySession* proxy()
    {
        auto* server = rb.sessions.front() ? static_cast<HSResponderProxyRequestServer*>(
                           rb.sessions.front()->server(PT_PROXY_REQUEST))
                                           : nullptr;
        return server ? server->proxySession() : nullptr;
    }
    // The proxied flow's identity as the proxy session opened it.
    kiv_psb_onflowtp_sessionid proxiedId()
    {
        // Oldest first: the first "init" recorded is the reverse flow the proxy session opened.
        // Returns a zeroed id if there is none.
        for (const RsvpCall& c : rb.bench.rsvp.calls)
            if (c.what == "init")
                return c.id;
        return {};
    }
    int paths() const
    {
        int n = 0;
        for (const RsvpCall* c : rb.bench.rsvp.sends())
            n += c->msgType == 0 ? 1 : 0;
        return n;
    }
};

TEST_F(ProxyResponder, refusedProxyRequestsEndTheSession)
{
    // Inactivity 29 with a collection period of 10 is below three times the period, which the
    // check for a local session refuses.
    kiv_hs_session_conf_t shortInactivity = proxyTiming(29);
    struct Case {
        const char* name;
        QByteArray body;
        const char* text;
    };
    // A refused proxy request ends the responder session, and the only transport call is the
    // terminate.
    const Case cases[] = {
        {"another host", proxyBody("10.0.0.9", forwardFlow()),
         "The proxy session is not targeted for this host. The target proxy address is 10.0.0.9 and this host is "
         "10.0.0.2"},
        {"a flow towards a stranger", proxyBody("10.0.0.2", forwardFlow("10.0.0.77", "10.0.0.2")),
         "does not run from this host"},
        {"a flow from elsewhere", proxyBody("10.0.0.2", forwardFlow("10.0.0.1", "10.0.0.8")),
         "does not run from this host"},
        {"timing beyond a local session's", proxyBody("10.0.0.2", forwardFlow(), 2, shortInactivity),
         "inactivity_timeout (29) should be at least 3 times the collection_period (10)"},
    };
    for (const Case& c : cases) {
        ResponderBench bench;
        ASSERT_EQ(bench.bench.created(id), 0);
        kivtest::OutputCapture log;
        EXPECT_EQ(bench.bench.receive(id, 0, VorpBench::message(false, request(PT_PROXY_REQUEST, c.body))), 0);
        pump();
        EXPECT_EQ(bench.alive(), 0) << c.name;
        EXPECT_TRUE(log.contains(c.text)) << c.name << ": " << log.text();
        EXPECT_EQ(bench.bench.rsvp.whats(), (std::vector<std::string>{"terminate"})) << c.name << ": nothing signalled";
    }
}

TEST_F(ProxyResponder, tracesTheReverseFlowAndReflectsItsAnswers)
{
    // Proxy request number 1 for the forward flow, targeted at this host, 10.0.0.2.
    ASSERT_EQ(deliver(request(PT_PROXY_REQUEST, proxyBody("10.0.0.2", forwardFlow()), 0x11223344, 1)), 0);
    // The acknowledgement is queued; the proxy session exists and has opened the reverse flow.
    ASSERT_NE(proxy(), nullptr);
    const kiv_psb_onflowtp_sessionid reverse = proxiedId();
    EXPECT_TRUE(NetAddr(reverse.src_addr) == NetAddr(addr("10.0.0.2", 6000)));
    EXPECT_TRUE(NetAddr(reverse.dst_addr) == NetAddr(addr("10.0.0.1", 5000)));
    EXPECT_TRUE(NetAddr(reverse.initiator_id) == NetAddr(addr("10.0.0.2")));
    EXPECT_NE(reverse.instance_id, 0);
    EXPECT_EQ(paths(), 0);

    pump();
    // Acknowledged with flag 1, the proxied request sent (hop 0 here, then a Path), and the
    // local answer reflected with a tunneled block.
    auto n = rb.notifies();
    ASSERT_EQ(n.size(), 2u);
    Answer ack = readAnswer(n[0], 2);
    ASSERT_TRUE(ack.ok);
    EXPECT_EQ(ack.blocks, (std::vector<int>{RB_HOP_INFORMATION, RB_PROXY_ACK}));
    EXPECT_EQ(ack.flags[1], 1);
    EXPECT_EQ(paths(), 1);
    Answer reflected = readAnswer(n[1], 2);
    ASSERT_TRUE(reflected.ok) << reflected.report.toStdString();
    EXPECT_EQ(reflected.blocks.back(), RB_TUNNELED_HOP);
    EXPECT_EQ(reflected.requestId, 1) << "the proxied request's own number";

    // An answer from the far end of the reverse flow is reflected as well.
    QByteArray far;
    // A bare response header with session 1 and request 1, its length patched to the header's own
    // size.
    encodePacketHeader(PT_RESPONSE, 0x1, 1, 0, far);
    qToBigEndian(quint16(far.size()), far.data() + 2);
    ASSERT_EQ(rb.bench.receive(reverse, 1, VorpBench::message(true, far, "far-host", 1, 253)), 0);
    n = rb.notifies();
    ASSERT_EQ(n.size(), 3u);
    // The reflection starts with the far answer's first two bytes and carries the far host's name.
    EXPECT_TRUE(n[2].startsWith(far.left(2)));
    EXPECT_TRUE(n[2].contains("far-host"));

    // A reflected answer over 760 bytes is dropped with its text.
    {
        kivtest::OutputCapture log;
        // The far answer is padded to 760 bytes with its length patched; it is dropped, logged,
        // and no notify is added.
        QByteArray big = far + QByteArray(760 - far.size(), 'x');
        qToBigEndian(quint16(big.size()), big.data() + 2);
        ASSERT_EQ(rb.bench.receive(reverse, 1, VorpBench::message(true, big)), 0);
        EXPECT_TRUE(log.contains("HSResponderSession::reflectProxyResponse: Message is too big"));
        EXPECT_EQ(rb.notifies().size(), 3u);
    }

    // A second proxy request reuses the proxy session and sends one more proxied request.
    ASSERT_EQ(deliver(request(PT_PROXY_REQUEST, proxyBody("10.0.0.2", forwardFlow()), 0x11223344, 2)), 0);
    pump();
    EXPECT_EQ(paths(), 2);
    // Counting "init" calls over the whole history shows that only one reverse flow was ever
    // opened.
    int inits = 0;
    for (const RsvpCall& c : rb.bench.rsvp.calls)
        inits += c.what == "init" ? 1 : 0;
    EXPECT_EQ(inits, 1);

    // After the response time-out, late answers are dropped.
    proxy()->onResponseTimeout();
    {
        kivtest::OutputCapture log;
        // The notify count before a late answer, which must not change after it.
        const size_t before = rb.notifies().size();
        ASSERT_EQ(rb.bench.receive(reverse, 1, VorpBench::message(true, far)), 0);
        EXPECT_TRUE(log.contains("HSProxySession::onVORPMsgReceived: Msg arrive after response_timeout, discard"));
        EXPECT_EQ(rb.notifies().size(), before);
    }
}

// Ids come from one counter shared across the process. Across 70000 draws, more than 65535, the
// counter wraps at least once: no id is 0 and each follows the previous one by one. The value
// after 65535 is only checked to be nonzero.
TEST(ProxyInstanceIds, comeFromOneCounterAndSkipZero)
{
    const uint16_t first = nextVORPInstanceId();
    uint16_t last = first;
    for (int i = 0; i < 70000; ++i) {
        const uint16_t next = nextVORPInstanceId();
        ASSERT_NE(next, 0);
        if (last != 65535) {
            ASSERT_EQ(next, uint16_t(last + 1));
        }
        last = next;
    }
}

} // namespace
