// The endpoint stack over the recording socket layer: the session database and its limits, the
// clients, own senders' Path and refresh, the receive handlers, time-outs, PathErr 13, and the
// transport and metadata requests with their checks.
#include "RsvpTestSupport.h"

#include "rsvp/RsvpStack.h"
#include "rsvp/RsvpWire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace kiv;
using namespace rsvptest;

namespace {

// The stack's time source, installed with rsvp_ep_set_clock. Tests move it in whole seconds:
// refresh ticks step 30 and lifetimes are checked to the second. SetUp puts it back at 1000000, so
// every test starts at the same instant.
int64_t fakeNow = 1000000;
int64_t fakeClock() { return fakeNow; }

// One record per client callback, copied out of the info struct so tests can check event order,
// payload and TTL after the stack has returned.
struct Notice {
    int event;
    uint8_t rxMsg;
    rsvp_session_handle handle;
    Bytes data;
    uint8_t ttl;
    // Only transport notices fill this; metadata notices store 0.
    uint16_t clientId;
};
// Filled in call order by the two callbacks and emptied by SetUp, so an index such as tpNotices[1]
// means the second notice of this test.
std::vector<Notice> tpNotices;
std::vector<Notice> fmdNotices;
// Run inside the next callback, then cleared: a client acting while it is told.
std::function<void(rsvp_session_handle)> duringCallback;
// Returned to the stack by both callbacks; only SetUp sets it, to 0.
int callbackResult = 0;

// Records a transport notice, copying data_len bytes of the payload, then runs any pending
// one-shot action with the handle the stack passed.
int tpCallback(rsvp_tp_info* i, rsvp_session_handle h)
{
    tpNotices.push_back({i->event, i->rx_msg, h, Bytes(i->data, i->data + i->data_len), i->ip_ttl, i->client_id});
    // std::exchange clears duringCallback before the stored action runs, so if that action makes
    // the stack call back again, the action does not run a second time.
    if (duringCallback)
        std::exchange(duringCallback, nullptr)(h);
    return callbackResult;
}
// Same as tpCallback for the metadata client; ip_ttl is narrowed to eight bits and clientId is
// left 0.
int fmdCallback(rsvp_fmd_info* i, rsvp_session_handle h)
{
    fmdNotices.push_back({i->event, i->rx_msg, h, Bytes(i->data, i->data + i->data_len), uint8_t(i->ip_ttl), 0});
    if (duringCallback)
        std::exchange(duringCallback, nullptr)(h);
    return callbackResult;
}

// Builds a complete data object of the given class around the payload. The tests use class 233 for
// transport data and 234 for metadata, as the class lists of sent Paths show.
Bytes dataObject(uint8_t classNum, const Bytes& payload)
{
    std::vector<uint8_t> o;
    rsvp_build_data_object(classNum, payload.data(), payload.size(), o);
    return o;
}
// A fixed 8-byte object whose refresh period in milliseconds is written at offset 4; the lifetime
// cases vary only that field.
Bytes timeValues(uint32_t ms)
{
    Bytes o = hex({"0008 0501 00000000"});
    rsvpwire::put32(o.data() + 4, ms);
    return o;
}
// A received Path of a golden form with its own TIME_VALUES and tail objects.
Bytes pathOf(const golden::Form& f, uint32_t ms, const std::vector<Bytes>& tail = {})
{
    // Objects in the order the stack is fed throughout: session, hop, time values, sender template
    // and a zero TSpec, with any extra objects appended after them.
    std::vector<Bytes> objects{f.session, f.hop, timeValues(ms), f.senderTemplate, golden::tspecZero()};
    objects.insert(objects.end(), tail.begin(), tail.end());
    return message(1, objects);
}
// Type 5 with only session, hop and template; the tests use it as a PathTear of the golden flow.
Bytes tearOf(const golden::Form& f) { return message(5, {f.session, f.hop, f.senderTemplate}); }
// A type 3 PathErr of the golden flow. Its error spec has the code at byte 9 and the 16-bit value
// at bytes 10-11; the tests use code 25 with value 20 or 21.
Bytes errOf(const golden::Form& f, uint8_t code, uint16_t value)
{
    Bytes spec = hex({"000c 0601 c0000263 00 00 0000"});
    spec[9] = code;
    rsvpwire::put16(spec.data() + 10, value);
    return message(3, {f.session, spec, f.senderTemplate});
}
// Returns the golden form with the given C-type from a list built once. A C-type with no form
// yields the first form instead of failing.
const golden::Form& form(uint8_t ctype)
{
    static const std::vector<golden::Form> all = golden::forms();
    for (const auto& f : all)
        if (f.ctype == ctype)
            return f;
    return all[0];
}

// Feeds one message as if it came from sender with the given IP TTL. The handler must return true
// even for messages it drops, so the tests tell refusals apart only by database counts, notices
// and log lines.
void receive(const Bytes& m, uint8_t ttl = 60, const char* sender = "192.0.2.1")
{
    EXPECT_TRUE(handle_rsvp_packet(m.data(), int(m.size()), addr(sender), ttl));
}

// How many log lines hold the text.
size_t linesWith(const std::string& text)
{
    // Counts matching lines, not occurrences, so a message logged once per sender shows up as
    // exactly 1.
    size_t n = 0;
    for (const std::string& l : LogCapture::lines())
        n += l.find(text) != std::string::npos;
    return n;
}

// A message's type and the classes of its objects.
std::vector<int> classesOf(const Bytes& m)
{
    // The message type comes first, so an own sender's Path reads {1, 1, 3, ...}: the type, then
    // one class per object.
    std::vector<int> out{m[1]};
    // Objects start after the 8-byte common header. Each object's first two bytes give its length
    // and byte 2 gives its class; the walk stops once fewer than 4 bytes remain.
    for (size_t p = 8; p + 4 <= m.size(); p += size_t(m[p] << 8 | m[p + 1]))
        out.push_back(m[p + 2]);
    return out;
}

class RsvpStack_ : public ::testing::Test {
protected:
    // Resets every global and stack setting the tests touch: notices, pending action, callback
    // result, clock, session limit 100, lifetime bound 3600 s and refresh 30 s. Then it starts the
    // stack on the recording layer.
    void SetUp() override
    {
        tpNotices.clear();
        fmdNotices.clear();
        duringCallback = nullptr;
        callbackResult = 0;
        fakeNow = 1000000;
        rsvp_ep_set_clock(fakeClock);
        rsvp_ep_api_set_max_sessions(100);
        rsvp_ep_api_set_max_path_lifetime(3600);
        rsvp_set_refresh_time(30);
        ASSERT_TRUE(rsvp_ep_api_start_on(layer));
    }
    void TearDown() override
    {
        // Stopping empties the session database, as ConfigurationAndClientRegistration checks, so
        // no session carries over into the next test.
        rsvp_ep_api_stop();
        rsvp_ep_set_clock(nullptr);
    }
    void enableClients()
    {
        // Transport client id 7 is the one the golden C-type 19 session names, so received Paths
        // of form(19) reach tpCallback; a session edited to id 9 does not.
        ASSERT_EQ(rsvp_ep_api_tp_init(7, tpCallback), 0);
        ASSERT_EQ(rsvp_ep_api_fmd_init(fmdCallback), 0);
    }
    // An own metadata sender of the golden flow (or another source port).
    rsvp_session_handle metadataSender(const Bytes& payload, uint16_t sourcePort = 6000, int* result = nullptr)
    {
        rsvp_fmd_info info{};
        info.src_addr = addr("192.0.2.1", sourcePort);
        info.dest_addr = addr("192.0.2.10", 5004);
        info.protocol = 17;
        // The info struct takes a non-const pointer; payload must stay alive for the call.
        info.data = const_cast<uint8_t*>(payload.data());
        info.data_len = uint16_t(payload.size());
        rsvp_session_handle h = RSVP_NO_SESSION;
        const int r = rsvp_ep_api_fmd_initiate_session(&info, &h);
        if (result)
            *result = r;
        return h;
    }
    // A transport request for the same flow as metadataSender's default, with client 7 and
    // instance 0x0102; target stays zero unless a test sets it.
    rsvp_tp_info tpInfo(const Bytes& payload)
    {
        rsvp_tp_info info{};
        info.dest_addr = addr("192.0.2.10", 5004);
        info.src_addr = addr("192.0.2.1", 6000);
        info.initiator = addr("192.0.2.99");
        info.protocol = 17;
        info.client_id = 7;
        info.instance_id = 0x0102;
        info.data = const_cast<uint8_t*>(payload.data());
        info.data_len = uint16_t(payload.size());
        return info;
    }
    // Moves the clock first, then runs the timer event, which the stack must accept; ages and
    // refresh timing are measured against the value set here.
    void tick(int64_t at)
    {
        fakeNow = at;
        EXPECT_TRUE(rsvp_ep_api_process_event(RSVP_EVENT_TIMER, -1));
    }

    // Captured lines are read through static LogCapture calls throughout the tests.
    LogCapture log;
    // Records every message the stack sends (bytes, source, destination, router alert) and refuses
    // sends while accept is false.
    RecordingSenderReceiver layer;
};

TEST_F(RsvpStack_, SessionLimitsKeepOwnSendersApartFromReceivedState)
{
    enableClients();
    // Under limit 2 the first two own senders fit. The third is refused with RSVP_EP_ERR_SEND
    // rather than a separate limit code.
    rsvp_ep_api_set_max_sessions(2);
    int r = -1;
    metadataSender({1}, 6001, &r);
    EXPECT_EQ(r, 0);
    metadataSender({1}, 6002, &r);
    EXPECT_EQ(r, 0);
    metadataSender({1}, 6003, &r);
    EXPECT_EQ(r, RSVP_EP_ERR_SEND) << "third own sender under limit 2";
    EXPECT_TRUE(LogCapture::has(1, "Maximum RSVP session limit reached."));

    // Received Paths fill their own two places only. A refused Path is logged once per sender,
    // however often that sender tries.
    const auto receivedPath = [](uint16_t port) {
        Bytes templ = form(1).senderTemplate;
        // Overwrites the port at offset 10 of the C-type 1 sender template, so each port is a
        // separate received sender of the same session.
        rsvpwire::put16(templ.data() + 10, port);
        return message(1, {form(1).session, form(1).hop, timeValues(30000), templ, dataObject(234, {9})});
    };
    for (uint16_t port : {7001, 7002, 7003, 7004, 7005})
        receive(receivedPath(port));
    // Of the five Paths from ports 7001 to 7005, only the first two are stored: 2 own plus 2
    // received makes 4. Only those two produce metadata notices.
    EXPECT_EQ(rsvp_db_count(), 4u);
    EXPECT_EQ(fmdNotices.size(), 2u);
    receive(receivedPath(7006), 60, "192.0.2.77");
    receive(receivedPath(7007), 60, "192.0.2.77");
    EXPECT_EQ(linesWith("Maximum RSVP session limit reached. Path from 192.0.2.1 refused"), 1u) << LogCapture::all();
    EXPECT_EQ(linesWith("Maximum RSVP session limit reached. Path from 192.0.2.77 refused"), 1u);
    EXPECT_EQ(linesWith("Cannot allocate session"), 1u) << "only the own sender's refusal";

    // Limit 0: own senders unbounded, received state still held at 100.
    rsvp_ep_api_set_max_sessions(0);
    for (uint16_t port = 1; port <= 150; ++port) {
        metadataSender({1}, uint16_t(10000 + port), &r);
        ASSERT_EQ(r, 0) << port;
    }
    for (uint16_t port = 1; port <= 120; ++port) {
        Bytes templ = form(1).senderTemplate;
        rsvpwire::put16(templ.data() + 10, uint16_t(20000 + port));
        receive(message(1, {form(1).session, form(1).hop, timeValues(30000), templ, dataObject(234, {9})}));
    }
    // Worked count: the 2 earlier own senders plus 150 new ones are all kept. Received state stops
    // at 100 in total, so of the 120 new Paths only 98 join the 2 already held: 2 + 150 + 100 =
    // 252.
    EXPECT_EQ(rsvp_db_count(), 2u + 150u + 100u);
    metadataSender({1}, 9999, &r);
    EXPECT_EQ(r, 0) << "received state does not crowd out own signalling";
}

TEST_F(RsvpStack_, ConfigurationAndClientRegistration)
{
    struct Case {
        uint32_t set;
        uint32_t expected;
        bool reverted;
    };
    rsvp_set_refresh_time(12);
    // Starting from 12: 0 and 31 are refused, leaving 12 in place with a level-4 line. 30 and 1
    // are taken as given.
    for (const Case& c : {Case{0, 12, true}, Case{31, 12, true}, Case{30, 30, false}, Case{1, 1, false}}) {
        LogCapture::lines().clear();
        rsvp_set_refresh_time(c.set);
        timeval tv{};
        rsvp_ep_api_get_refresh_interval(&tv);
        EXPECT_EQ(tv.tv_sec, time_t(c.expected)) << c.set;
        EXPECT_EQ(tv.tv_usec, 0);
        EXPECT_EQ(LogCapture::has(4, "Invalid refresh timeout: reverting to default timeout (30 sec)"), c.reverted) << c.set;
    }

    // Ids 0 and 65535 count as not enabled. A null callback is a parameter error, and registering
    // id 1 twice reports that it exists.
    EXPECT_EQ(rsvp_ep_api_tp_init(0, tpCallback), RSVP_EP_ERR_NOT_ENABLED);
    EXPECT_EQ(rsvp_ep_api_tp_init(65535, tpCallback), RSVP_EP_ERR_NOT_ENABLED);
    EXPECT_EQ(rsvp_ep_api_tp_init(1, nullptr), RSVP_EP_ERR_BAD_PARAM);
    EXPECT_EQ(rsvp_ep_api_tp_init(1, tpCallback), 0);
    EXPECT_EQ(rsvp_ep_api_tp_init(1, tpCallback), RSVP_EP_ERR_EXISTS);
    EXPECT_EQ(rsvp_ep_api_tp_end(2), RSVP_EP_ERR_NOT_ENABLED);
    EXPECT_EQ(rsvp_ep_api_tp_end(1), 0);
    // Ending the metadata client before any init fails. Enabling it twice reports
    // RSVP_EP_ERR_ALREADY_ENABLED, a different code from the transport client's
    // RSVP_EP_ERR_EXISTS.
    EXPECT_EQ(rsvp_ep_api_fmd_end(), RSVP_EP_ERR_NOT_ENABLED);
    EXPECT_EQ(rsvp_ep_api_fmd_init(nullptr), RSVP_EP_ERR_BAD_PARAM);
    EXPECT_EQ(rsvp_ep_api_fmd_init(fmdCallback), 0);
    EXPECT_EQ(rsvp_ep_api_fmd_init(fmdCallback), RSVP_EP_ERR_ALREADY_ENABLED);
    EXPECT_EQ(rsvp_ep_api_fmd_end(), 0);

    // The timer event is accepted with nothing to do; event number 7 is refused with false.
    EXPECT_TRUE(rsvp_ep_api_process_event(RSVP_EVENT_TIMER, -1)) << "empty database";
    EXPECT_FALSE(rsvp_ep_api_process_event(7, -1));

    // A stop empties the database; the next start begins afresh.
    metadataSender({1});
    EXPECT_EQ(rsvp_db_count(), 1u);
    rsvp_ep_api_stop();
    EXPECT_EQ(rsvp_db_count(), 0u);
    ASSERT_TRUE(rsvp_ep_api_start_on(layer));

    // Level 3 builds no information line.
    LogCapture::lines().clear();
    // Severity is the first character of each captured line. At level 3 no line of severity 4 or 5
    // appears, and level 255 is restored afterwards.
    rsvp_ep_api_set_log_level(3);
    metadataSender({1});
    for (const std::string& l : LogCapture::lines())
        EXPECT_TRUE(l[0] != '4' && l[0] != '5') << l;
    rsvp_ep_api_set_log_level(255);
}

TEST_F(RsvpStack_, OwnSendersPathAndRefresh)
{
    enableClients();
    const Bytes tpPayload{0xAA, 0xBB};
    rsvp_tp_info tp = tpInfo(tpPayload);
    rsvp_session_handle tpHandle = RSVP_NO_SESSION;
    ASSERT_EQ(rsvp_ep_api_tp_initiate_session(&tp, &tpHandle), 0);
    const rsvp_session_handle md = metadataSender({1, 2, 3});
    ASSERT_NE(md, RSVP_NO_SESSION);
    ASSERT_EQ(layer.sent.size(), 2u);
    // Each own sender sends its first Path at once. The transport sender's Path ends with the
    // class-233 data object and the metadata sender's with the class-234 one.
    EXPECT_EQ(classesOf(layer.sent[0].bytes), (std::vector<int>{1, 1, 3, 5, 11, 12, 13, 233}));
    EXPECT_EQ(classesOf(layer.sent[1].bytes), (std::vector<int>{1, 1, 3, 5, 11, 12, 13, 234}));
    EXPECT_TRUE(layer.sent[0].routerAlert);

    // Both were sent since the last tick: this tick sends nothing, the next one both.
    tick(fakeNow + 30);
    EXPECT_EQ(layer.sent.size(), 2u);
    tick(fakeNow + 30);
    ASSERT_EQ(layer.sent.size(), 4u);
    // Database order: C-type 1 before 19. The transport payload went in the first Path only.
    EXPECT_EQ(classesOf(layer.sent[2].bytes), (std::vector<int>{1, 1, 3, 5, 11, 12, 13, 234}));
    // The transport refresh drops its data object, while the metadata refresh keeps it.
    EXPECT_EQ(classesOf(layer.sent[3].bytes), (std::vector<int>{1, 1, 3, 5, 11, 12, 13}));

    // A request's Path suppresses the next tick's refresh only.
    rsvp_fmd_info change{};
    const Bytes changed{4, 5};
    change.data = const_cast<uint8_t*>(changed.data());
    change.data_len = 2;
    // New metadata sends a Path at once, the fifth message. The next tick therefore refreshes only
    // the transport sender, and the one after refreshes both again: 6, then 8.
    EXPECT_EQ(rsvp_ep_api_fmd_send_msg(&change, md), 0);
    ASSERT_EQ(layer.sent.size(), 5u);
    tick(fakeNow + 30);
    EXPECT_EQ(layer.sent.size(), 6u) << "only the transport sender refreshed";
    tick(fakeNow + 30);
    EXPECT_EQ(layer.sent.size(), 8u);

    // A failing refresh tells the client (event 4).
    layer.accept = false;
    // With sends refused, each client gets RSVP_EVT_SEND_FAILED for its own sender. The metadata
    // notice carries the latest payload {4, 5}, not the first {1, 2, 3}.
    tick(fakeNow + 30);
    ASSERT_EQ(tpNotices.size(), 1u);
    EXPECT_EQ(tpNotices[0].event, RSVP_EVT_SEND_FAILED);
    ASSERT_EQ(fmdNotices.size(), 1u);
    EXPECT_EQ(fmdNotices[0].event, RSVP_EVT_SEND_FAILED);
    EXPECT_EQ(fmdNotices[0].data, changed);
    layer.accept = true;

    // Terminating sends a PathTear and forgets the handle.
    layer.sent.clear();
    EXPECT_EQ(rsvp_ep_api_fmd_terminate_session(md), 0);
    ASSERT_EQ(layer.sent.size(), 1u);
    EXPECT_EQ(layer.sent[0].bytes[1], RSVP_MSG_PATH_TEAR);
    // A second terminate of the same handle reports RSVP_EP_ERR_NO_SESSION.
    EXPECT_EQ(rsvp_ep_api_fmd_terminate_session(md), RSVP_EP_ERR_NO_SESSION);
    EXPECT_EQ(rsvp_ep_api_tp_terminate_session(tpHandle), 0);
    EXPECT_EQ(rsvp_ep_api_tp_terminate_session(tpHandle), RSVP_EP_ERR_NO_SESSION);
    EXPECT_EQ(rsvp_db_count(), 0u);
}

// A sender whose first Path cannot leave (its source is not this host's, so no socket binds to
// it) is refused and gone at once: no refresh tries it again, no line repeats the failure.
TEST_F(RsvpStack_, SenderWhosePathCannotLeaveEndsAtOnce)
{
    enableClients();
    // With every send refused, both initiations fail with RSVP_EP_ERR_SEND and leave no entry. The
    // transport request uses port 6001, so it is a different flow from the metadata one.
    layer.accept = false;
    int r = 0;
    EXPECT_EQ(metadataSender({1, 2, 3}, 6000, &r), RSVP_NO_SESSION);
    EXPECT_EQ(r, RSVP_EP_ERR_SEND);
    const Bytes tpPayload{0xAA};
    rsvp_tp_info tp = tpInfo(tpPayload);
    tp.src_addr = addr("192.0.2.1", 6001);
    rsvp_session_handle tpHandle = RSVP_NO_SESSION;
    EXPECT_EQ(rsvp_ep_api_tp_initiate_session(&tp, &tpHandle), RSVP_EP_ERR_SEND);
    EXPECT_EQ(rsvp_db_count(), 0u);

    // Severities 1 and 2 are the lines the daemon logs as errors and warnings.
    const auto problems = [] {
        return std::count_if(LogCapture::lines().begin(), LogCapture::lines().end(),
                             [](const std::string& l) { return l[0] == '1' || l[0] == '2'; });
    };
    // Sends and problem lines are counted after the failed initiations, so three 30-second ticks
    // must add no messages, no lines and no notices.
    const size_t sends = layer.sent.size();
    const auto before = problems();
    for (int period = 1; period <= 3; ++period)
        tick(fakeNow + 30);
    EXPECT_EQ(layer.sent.size(), sends);
    EXPECT_EQ(problems(), before);
    EXPECT_TRUE(tpNotices.empty());
    EXPECT_TRUE(fmdNotices.empty());
}

TEST_F(RsvpStack_, ReceivedPathStateLivesWithinItsBound)
{
    enableClients();
    struct Case {
        uint32_t ms;
        uint32_t bound; // [RSVP] max_path_lifetime
        int64_t keptAt; // seconds after arrival at which it is still there
        int64_t goneAt; // and gone
    };
    // The expected times fit a life of five refresh periods, capped by the bound. For example,
    // 30000 ms is kept at 150 s and gone at 151, a bound of 100 cuts that to 100, and 719000 ms
    // gives 5 x 719 = 3595.
    const Case cases[] = {
        {30000, 3600, 150, 151},
        {0, 3600, 0, 1},
        {30000, 100, 100, 101},
        {30000, 0, 150, 151},
        // The largest period a peer can send: an hour by default, not 5 x 49.7 days.
        {4294967295u, 3600, 3600, 3601},
        {4294967295u, 2, 2, 3},
        // Without a bound the period counts 12 minutes at most.
        {4294967295u, 0, 3600, 3601},
        {720001, 0, 3600, 3601},
        {719000, 0, 3595, 3596},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ms) + " ms, bound " + std::to_string(c.bound));
        rsvp_ep_api_set_max_path_lifetime(c.bound);
        tpNotices.clear();
        // Each case starts from the same arrival time and an empty notice list; the previous case
        // ended with an empty database.
        fakeNow = 1000000;
        receive(pathOf(form(19), c.ms, {dataObject(233, {7, 7})}), 44);
        ASSERT_EQ(tpNotices.size(), 1u);
        EXPECT_EQ(tpNotices[0].event, RSVP_EVT_MSG);
        EXPECT_EQ(tpNotices[0].data, (Bytes{7, 7}));
        EXPECT_EQ(tpNotices[0].ttl, 44);
        // Both ticks are absolute times after arrival, so keptAt and goneAt read directly as
        // seconds of life.
        tick(1000000 + c.keptAt);
        EXPECT_EQ(rsvp_db_count(), 1u);
        tick(1000000 + c.goneAt);
        EXPECT_EQ(rsvp_db_count(), 0u);
        ASSERT_EQ(tpNotices.size(), 2u);
        // Expiry is reported as session down with rxMsg PathTear, although no PathTear arrived.
        EXPECT_EQ(tpNotices[1].event, RSVP_EVT_SESSION_DOWN);
        EXPECT_EQ(tpNotices[1].rxMsg, RSVP_MSG_PATH_TEAR);
    }
}

TEST_F(RsvpStack_, NoAnswerGoesToAHopThatIsNotOneHost)
{
    enableClients();
    // The same unknown object that ReceivedMessagesTable shows being answered with PathErr 13 when
    // the hop is a single host.
    const Bytes unknown = hex({"0008 c805 01020304"});
    struct Case {
        const char* hop;
        uint8_t ctype;
        const char* sender;
        size_t lines; // the object check refuses broadcast and unspecified hops before
    };
    const Case cases[] = {
        {"224.0.0.1", 1, "192.0.2.31", 1},   {"239.255.255.250", 19, "192.0.2.32", 1}, {"ff02::1", 2, "2001:db8::31", 1},
        {"ff0e::1", 25, "2001:db8::32", 1},  {"255.255.255.255", 1, "192.0.2.33", 0},  {"0.0.0.0", 19, "192.0.2.34", 0},
        {"::", 25, "2001:db8::33", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hop);
        const sockaddr_storage hopAddress = addr(c.hop);
        const bool v6 = hopAddress.ss_family == AF_INET6;
        Bytes hop = v6 ? golden::hop6() : golden::hop4();
        // Overwrites the hop address after the 4-byte object header with the case's 4 or 16
        // address bytes.
        std::memcpy(hop.data() + 4, rsvpwire::addressField(hopAddress), v6 ? 16 : 4);
        const golden::Form& f = form(c.ctype);
        const Bytes path = message(1, {f.session, hop, timeValues(30000), f.senderTemplate, golden::tspecZero(), unknown});
        // Three identical Paths per sender. Group hops are logged once, not three times; broadcast
        // and unspecified hops do not produce this line at all.
        for (int i = 0; i < 3; ++i)
            receive(path, 60, c.sender);
        // The streamed text reads sent[0] only if the expectation fails, which means something was
        // sent.
        EXPECT_TRUE(layer.sent.empty()) << "PathErr sent to " << rsvp_address_text(layer.sent[0].destination);
        EXPECT_EQ(linesWith(std::string("Path from ") + c.sender + " with RSVP_HOP " + c.hop), c.lines) << LogCapture::all();
    }
    EXPECT_EQ(linesWith("Cannot send PathError"), 0u);
    // None of these Paths is stored, whatever the hop.
    EXPECT_EQ(rsvp_db_count(), 0u);

    // A received session whose hop is a group gets no TransportNotify either.
    Bytes groupHop = golden::hop4();
    std::memcpy(groupHop.data() + 4, rsvpwire::addressField(addr("224.0.0.1")), 4);
    // This Path carries transport data for client 7, so it is stored and notified even though its
    // hop cannot be answered.
    receive(message(1, {form(19).session, groupHop, timeValues(30000), form(19).senderTemplate, golden::tspecZero(),
                        dataObject(233, {1})}),
            60, "192.0.2.35");
    ASSERT_EQ(tpNotices.size(), 1u);
    const Bytes payload{1, 2, 3};
    rsvp_tp_info notify{};
    notify.tx_type = RSVP_TP_TX_NOTIFY_HOP;
    notify.data = const_cast<uint8_t*>(payload.data());
    notify.data_len = 3;
    // Both hop notifies are refused and send nothing; the explaining line appears once for the two
    // attempts.
    EXPECT_EQ(rsvp_ep_api_tp_send_msg(&notify, tpNotices[0].handle), RSVP_EP_ERR_BAD_PREV_HOP);
    EXPECT_EQ(rsvp_ep_api_tp_send_msg(&notify, tpNotices[0].handle), RSVP_EP_ERR_BAD_PREV_HOP);
    EXPECT_TRUE(layer.sent.empty());
    EXPECT_EQ(linesWith("with RSVP_HOP 224.0.0.1: no Transport Notify"), 1u) << LogCapture::all();
}

TEST_F(RsvpStack_, ReceivedMessagesTable)
{
    enableClients();
    const Bytes md = dataObject(234, {1, 2, 3});

    // A Path with an unknown class is answered with PathErr 13 to the RSVP_HOP address.
    const Bytes unknown = hex({"0008 c805 01020304"});
    for (uint8_t ctype : {1, 2, 19, 25}) {
        layer.sent.clear();
        receive(pathOf(form(ctype), 30000, {unknown}));
        ASSERT_EQ(layer.sent.size(), 1u) << int(ctype);
        const auto& err = layer.sent[0];
        EXPECT_EQ(err.bytes[1], RSVP_MSG_PATH_ERR);
        EXPECT_FALSE(err.routerAlert);
        const bool v6 = ctype == 2 || ctype == 25;
        EXPECT_EQ(rsvp_address_text(err.destination), v6 ? "2001:db8::1" : "192.0.2.1");
        EXPECT_EQ(rsvp_address_text(err.source), v6 ? "2001:db8::10" : "192.0.2.10");
        // ERROR_SPEC right behind the SESSION: code, then value.
        const size_t spec = 8 + form(ctype).session.size();
        const size_t node = v6 ? 16 : 4;
        EXPECT_EQ(err.bytes[spec + 4 + node + 1], 13);
        EXPECT_EQ(rsvpwire::get16(&err.bytes[spec + 4 + node + 2]), 200 * 256 + 5);
    }
    EXPECT_EQ(rsvp_db_count(), 0u);
    layer.sent.clear();

    // Counts are cumulative after each message: stored sessions, transport notices and metadata
    // notices so far.
    struct Case {
        const char* what;
        Bytes message;
        size_t sessions, tp, fmd;
    };
    Bytes badTransportNotify = message(22, {form(19).session, form(19).senderTemplate});
    // A SESSION of C-type 1 four bytes too long.
    const Bytes invalid = message(1, {hex({"0010 0101 c000020a 11 00 138c 00000000"}), form(1).hop, timeValues(30000),
                          form(1).senderTemplate, md});
    Bytes otherClient = form(19).session;
    otherClient[15] = 9; // client id 9: not enabled
    // The first six messages change nothing. The client-7 TransportNotify adds a notice without a
    // session, and the metadata Path adds a session and a notice. Repeating it adds nothing, a
    // changed payload adds a notice, the 25/20 PathErr adds none, and the PathTear removes the
    // session with a last notice.
    const std::vector<Case> cases{
        {"PathTear of an unknown session", tearOf(form(1)), 0, 0, 0},
        {"PathErr of an unknown session", errOf(form(19), 25, 20), 0, 0, 0},
        {"TransportNotify without transport data", badTransportNotify, 0, 0, 0},
        {"Path with an invalid object", invalid, 0, 0, 0},
        {"Path of a client id without client", message(1, {otherClient, form(19).hop, timeValues(30000),
                                                            form(19).senderTemplate, dataObject(233, {1})}),
         0, 0, 0},
        {"Path of a new flow without metadata", pathOf(form(1), 30000), 0, 0, 0},
        {"TransportNotify of client 7", message(22, {form(19).session, form(19).senderTemplate, dataObject(233, {5})}),
         0, 1, 0},
        {"metadata Path", pathOf(form(1), 30000, {md}), 1, 1, 1},
        {"the same metadata Path again", pathOf(form(1), 30000, {md}), 1, 1, 1},
        {"a changed metadata Path", pathOf(form(1), 30000, {dataObject(234, {1, 2, 4})}), 1, 1, 2},
        {"PathErr 25/20 of a metadata session", errOf(form(1), 25, 20), 1, 1, 2},
        {"PathTear of the metadata session", tearOf(form(1)), 0, 1, 3},
    };
    for (const Case& c : cases) {
        receive(c.message);
        EXPECT_EQ(rsvp_db_count(), c.sessions) << c.what;
        EXPECT_EQ(tpNotices.size(), c.tp) << c.what;
        EXPECT_EQ(fmdNotices.size(), c.fmd) << c.what;
    }
    EXPECT_TRUE(layer.sent.empty()) << "nothing answered but unknown classes";
    EXPECT_EQ(tpNotices[0].rxMsg, RSVP_MSG_TRANSPORT_NOTIFY);
    EXPECT_EQ(tpNotices[0].handle, RSVP_NO_SESSION);
    EXPECT_EQ(fmdNotices[0].event, RSVP_EVT_MSG);
    // A changed payload on a known metadata session is reported as ROUTE_CHANGED carrying the new
    // bytes.
    EXPECT_EQ(fmdNotices[1].event, RSVP_EVT_ROUTE_CHANGED);
    EXPECT_EQ(fmdNotices[1].data, (Bytes{1, 2, 4}));
    EXPECT_EQ(fmdNotices[2].event, RSVP_EVT_SESSION_DOWN);

    // Only a route-change PathErr reaches the transport client of a known session.
    receive(pathOf(form(19), 30000, {dataObject(233, {1})}));
    ASSERT_EQ(tpNotices.size(), 2u);
    // 25/21 is ignored; only 25/20 gives the transport client ROUTE_CHANGED with rxMsg PathErr.
    receive(errOf(form(19), 25, 21));
    EXPECT_EQ(tpNotices.size(), 2u);
    receive(errOf(form(19), 25, 20));
    ASSERT_EQ(tpNotices.size(), 3u);
    EXPECT_EQ(tpNotices[2].event, RSVP_EVT_ROUTE_CHANGED);
    EXPECT_EQ(tpNotices[2].rxMsg, RSVP_MSG_PATH_ERR);
}

TEST_F(RsvpStack_, StaleHandlesFindNothing)
{
    enableClients();
    // A received PathTear for our own metadata session: anyone may send one.
    const rsvp_session_handle md = metadataSender({1, 2});
    // The received PathTear of form(1) matches the metadata sender's flow, so it removes that
    // sender with a SESSION_DOWN notice.
    receive(tearOf(form(1)));
    EXPECT_EQ(rsvp_db_count(), 0u);
    ASSERT_EQ(fmdNotices.size(), 1u);
    EXPECT_EQ(fmdNotices[0].event, RSVP_EVT_SESSION_DOWN);
    rsvp_fmd_info again{};
    const Bytes payload{3};
    again.data = const_cast<uint8_t*>(payload.data());
    again.data_len = 1;
    EXPECT_EQ(rsvp_ep_api_fmd_send_msg(&again, md), RSVP_EP_ERR_NO_SESSION);
    EXPECT_EQ(rsvp_ep_api_fmd_terminate_session(md), RSVP_EP_ERR_NO_SESSION);
    // A new session of the same flow gets a new handle; the old one stays dead.
    const rsvp_session_handle fresh = metadataSender({3});
    EXPECT_NE(fresh, md);
    EXPECT_EQ(rsvp_ep_api_fmd_send_msg(&again, md), RSVP_EP_ERR_NO_SESSION);
    EXPECT_EQ(rsvp_ep_api_fmd_send_msg(&again, fresh), 0);

    // A client that terminates the session while told of its removal.
    receive(pathOf(form(19), 30000, {dataObject(233, {1})}));
    const rsvp_session_handle tp = tpNotices.back().handle;
    // The action terminates the session from inside the SESSION_DOWN callback for that PathTear
    // and must get 0. Afterwards the handle is gone, so both later calls give
    // RSVP_EP_ERR_NO_SESSION.
    duringCallback = [](rsvp_session_handle h) { EXPECT_EQ(rsvp_ep_api_tp_terminate_session(h), 0); };
    receive(tearOf(form(19)));
    EXPECT_EQ(rsvp_ep_api_tp_terminate_session(tp), RSVP_EP_ERR_NO_SESSION);
    const Bytes one{1};
    rsvp_tp_info send = tpInfo(one);
    send.tx_type = RSVP_TP_TX_PATH;
    EXPECT_EQ(rsvp_ep_api_tp_send_msg(&send, tp), RSVP_EP_ERR_NO_SESSION);
}

TEST_F(RsvpStack_, TransportRequestChecks)
{
    ASSERT_EQ(rsvp_ep_api_tp_init(1, tpCallback), 0);
    struct Case {
        const char* what;
        std::function<void(rsvp_tp_info&)> change;
        int initiate, directNotify;
    };
    // Each case edits the request and gives two codes: one for initiating and one for a direct
    // notify without a session. They differ only for a client id that is not enabled (notify 15)
    // and a broadcast target (notify 1); the other cases fail both the same way.
    const std::vector<Case> cases{
        {"good", [](rsvp_tp_info& i) { i.client_id = 1; }, 0, 0},
        {"client id 0", [](rsvp_tp_info& i) { i.client_id = 0; }, 14, 14},
        {"client id 2 not enabled", [](rsvp_tp_info& i) { i.client_id = 2; }, 0, 15},
        {"destination 0.0.0.0", [](rsvp_tp_info& i) { i.client_id = 1, i.dest_addr = addr("0.0.0.0", 5004); }, 3, 3},
        {"IPv6 source", [](rsvp_tp_info& i) { i.client_id = 1, i.src_addr = addr("2001:db8::1", 6000); }, 1, 1},
        {"source 0.0.0.0 with a port", [](rsvp_tp_info& i) { i.client_id = 1, i.src_addr = addr("0.0.0.0", 6000); }, 2, 2},
        {"instance 0", [](rsvp_tp_info& i) { i.client_id = 1, i.instance_id = 0; }, 16, 16},
        {"initiator 255.255.255.255", [](rsvp_tp_info& i) { i.client_id = 1, i.initiator = addr("255.255.255.255"); }, 17, 17},
        {"broadcast target", [](rsvp_tp_info& i) { i.client_id = 1, i.target = addr("255.255.255.255"); }, 0, 1},
    };
    const Bytes payload{1, 2, 3};
    for (const Case& c : cases) {
        // Each case starts from an empty database with only client 1 enabled.
        rsvp_ep_api_stop();
        ASSERT_TRUE(rsvp_ep_api_start_on(layer));
        ASSERT_EQ(rsvp_ep_api_tp_init(1, tpCallback), 0);
        rsvp_tp_info info = tpInfo(payload);
        // A unicast target, so only the broadcast case changes it.
        info.target = addr("192.0.2.99");
        c.change(info);
        rsvp_session_handle h = RSVP_NO_SESSION;
        EXPECT_EQ(rsvp_ep_api_tp_initiate_session(&info, &h), c.initiate) << c.what;
        info.tx_type = RSVP_TP_TX_NOTIFY_DIRECT;
        EXPECT_EQ(rsvp_ep_api_tp_send_msg(&info, RSVP_NO_SESSION), c.directNotify) << c.what;
    }
    rsvp_tp_info info = tpInfo(payload);
    info.client_id = 1;
    // With client 1 and no session, tx_type 0 fails as a send, 5 is a parameter error, and a hop
    // notify needs a session.
    info.tx_type = 0;
    EXPECT_EQ(rsvp_ep_api_tp_send_msg(&info, RSVP_NO_SESSION), RSVP_EP_ERR_SEND);
    info.tx_type = 5;
    EXPECT_EQ(rsvp_ep_api_tp_send_msg(&info, RSVP_NO_SESSION), RSVP_EP_ERR_BAD_PARAM);
    info.tx_type = RSVP_TP_TX_NOTIFY_HOP;
    EXPECT_EQ(rsvp_ep_api_tp_send_msg(&info, RSVP_NO_SESSION), RSVP_EP_ERR_BAD_PARAM);
    // An own sender has no previous hop to notify.
    rsvp_session_handle own = RSVP_NO_SESSION;
    ASSERT_EQ(rsvp_ep_api_tp_initiate_session(&info, &own), 0);
    EXPECT_EQ(rsvp_ep_api_tp_send_msg(&info, own), RSVP_EP_ERR_BAD_PREV_HOP);

    // A hop notify of a received session goes to its previous hop without router alert.
    rsvp_ep_api_stop();
    ASSERT_TRUE(rsvp_ep_api_start_on(layer));
    ASSERT_EQ(rsvp_ep_api_tp_init(7, tpCallback), 0);
    receive(pathOf(form(19), 30000, {dataObject(233, {1})}));
    ASSERT_EQ(tpNotices.size(), 1u);
    layer.sent.clear();
    rsvp_tp_info hop{};
    hop.tx_type = RSVP_TP_TX_NOTIFY_HOP;
    hop.data = const_cast<uint8_t*>(payload.data());
    hop.data_len = 3;
    // The received session's hop notify goes out as a TransportNotify to the Path's sender
    // 192.0.2.1.
    EXPECT_EQ(rsvp_ep_api_tp_send_msg(&hop, tpNotices[0].handle), 0);
    ASSERT_EQ(layer.sent.size(), 1u);
    EXPECT_EQ(layer.sent[0].bytes[1], RSVP_MSG_TRANSPORT_NOTIFY);
    EXPECT_FALSE(layer.sent[0].routerAlert);
    EXPECT_EQ(rsvp_address_text(layer.sent[0].destination), "192.0.2.1");
}

TEST_F(RsvpStack_, MetadataRequestChecks)
{
    struct Case {
        const char* source;
        uint16_t sourcePort;
        uint16_t destinationPort;
        uint8_t protocol;
        int expected;
    };
    // A zero source port is refused with protocol 0 (5), while both ports zero with protocol 17
    // are accepted. A zero destination port with a nonzero source port gives 4. An unspecified
    // source may not carry a port (2), and an IPv6 source gives 1, the same code as the transport
    // check.
    const std::vector<Case> cases{
        {"192.0.2.1", 6000, 5004, 17, 0},  {"192.0.2.1", 0, 5000, 0, 5},   {"192.0.2.1", 4000, 0, 17, 4},
        {"192.0.2.1", 0, 0, 17, 0},        {"0.0.0.0", 0, 5004, 17, 0},    {"0.0.0.0", 4000, 5004, 17, 2},
        {"2001:db8::1", 6000, 5004, 17, 1}, {"192.0.2.1", 4000, 0, 0, 4},
    };
    const Bytes payload{1};
    for (const Case& c : cases) {
        rsvp_ep_api_stop();
        ASSERT_TRUE(rsvp_ep_api_start_on(layer));
        rsvp_fmd_info info{};
        info.src_addr = addr(c.source, c.sourcePort);
        info.dest_addr = addr("192.0.2.10", c.destinationPort);
        info.protocol = c.protocol;
        info.data = const_cast<uint8_t*>(payload.data());
        info.data_len = 1;
        rsvp_session_handle h = RSVP_NO_SESSION;
        EXPECT_EQ(rsvp_ep_api_fmd_initiate_session(&info, &h), c.expected)
            << c.source << ':' << c.sourcePort << " -> " << c.destinationPort << " proto " << int(c.protocol);
    }
    // Every case restarted the stack, so the default flow is new here. A second request for it,
    // even with a different payload, is refused as existing and logged.
    int r = -1;
    const rsvp_session_handle first = metadataSender({1}, 6000, &r);
    ASSERT_EQ(r, 0);
    metadataSender({2}, 6000, &r);
    EXPECT_EQ(r, RSVP_EP_ERR_EXISTS);
    EXPECT_TRUE(LogCapture::has(1, "Session Already exist."));

    rsvp_fmd_info send{};
    send.data = const_cast<uint8_t*>(payload.data());
    send.data_len = 1;
    EXPECT_EQ(rsvp_ep_api_fmd_send_msg(&send, first), RSVP_EP_ERR_NOT_ENABLED) << "no metadata client";
    ASSERT_EQ(rsvp_ep_api_fmd_init(fmdCallback), 0);
    // With the client enabled, a nonzero action_type, an empty payload or a null request is a
    // parameter error.
    send.action_type = 1;
    EXPECT_EQ(rsvp_ep_api_fmd_send_msg(&send, first), RSVP_EP_ERR_BAD_PARAM);
    send.action_type = 0;
    send.data_len = 0;
    EXPECT_EQ(rsvp_ep_api_fmd_send_msg(&send, first), RSVP_EP_ERR_BAD_PARAM);
    EXPECT_EQ(rsvp_ep_api_fmd_initiate_session(nullptr, nullptr), RSVP_EP_ERR_BAD_PARAM);

    // A metadata Path while no metadata client is enabled leaves nothing.
    rsvp_ep_api_fmd_end();
    rsvp_ep_api_stop();
    ASSERT_TRUE(rsvp_ep_api_start_on(layer));
    // form(2) is an IPv6 metadata Path; with no metadata client it is not stored.
    receive(pathOf(form(2), 30000, {dataObject(234, {1})}));
    EXPECT_EQ(rsvp_db_count(), 0u);
}

} // namespace
