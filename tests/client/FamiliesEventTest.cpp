// The families' event handlers fed by the stand-in daemon: typed payloads, threshold copies,
// service-discovery queries found through their handle, the registration filter, and the
// queries that kiv_exit cancels.

#include "ClientFixture.h"
#include "EventAttr.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

// Feeds hand-built notifications through the test daemon to handlers set on a push-mode event
// attr, then checks the lines those handlers recorded. Each handler appends to the shared g_seen
// under its mutex from the event-loop thread. The test thread calls sync() before take(), so the
// comparison sees every line from the events sent so far. SetUp creates the attr with context 77
// and TearDown frees it, so each test only adds handlers, enables and sends. Service-discovery
// events are matched to a query by its handle, and registration requests are filtered by the
// service types registered beforehand.
unsigned char* mu(const char* text) { return const_cast<unsigned char*>(u(text)); }

// What the handlers saw; they run in the event-loop thread (push mode).
struct Seen {
    // Guards lines and query: the event-loop thread writes them while the test thread reads them
    // through take.
    std::mutex mutex;
    std::vector<std::string> lines;
    // Set by the service-discovery query handler to the query pointer it received, so a test can
    // check that the lookup by handle found the right object.
    kiv_sd_query* query = nullptr;
    void add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    }
    // Swapping under the lock both returns the collected lines and empties the store, so each
    // check sees only the lines added since the previous take.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};
// The handlers are captureless lambdas, so they reach the test's state through this global rather
// than through captures.
Seen g_seen;

// Prints <null> for a null field, so a missing string shows up in the compared lines instead of
// being dereferenced.
std::string text(const unsigned char* t) { return t ? reinterpret_cast<const char*>(t) : "<null>"; }

class FamilyEvents : public ClientWithDaemon {
protected:
    void SetUp() override
    {
        ClientWithDaemon::SetUp();
        // Drops lines that an earlier test may have left in the global.
        g_seen.take();
        start();
        daemon->answerWith(0x0402, 0);
        ASSERT_EQ(kiv_event_attr_create(&attr), 0);
        ASSERT_EQ(kiv_event_attr_dispatch_mode_set(attr, KIV_EVENT_DISPATCH_MODE_PUSH), 0);
        kiv_event_ctx ctx{};
        // This context comes back to every handler; the neighbour handler prints it, which gives
        // the trailing 77 in its expected line.
        ctx.u64 = 77;
        kiv_event_attr_context_set(attr, ctx);
    }
    void TearDown() override
    {
        kiv_event_attr_free(attr);
        ClientWithDaemon::TearDown();
    }
    // Pushes the notification under the client's current subscription ID.
    void send(const kiv_event_notification& n) { daemon->sendEvent(subId(), n); }
    // Called before each take, so the recorded lines are compared only after the sent events were
    // handled.
    void sync() { syncEvents(); }

    kiv_event_attr_t* attr = nullptr;
};

} // namespace

TEST_F(FamilyEvents, TypedPayloadsAndThresholdCopies)
{
    // Four handlers from different families share one attr, and each prints the fields that must
    // have come from its own typed payload.
    kiv_event_attr_nghbr_handler_set(attr, [](kiv_event e, const kiv_nghbr_t* n, kiv_event_ctx ctx) {
        g_seen.add("nghbr " + std::to_string(e) + " " + text(n->chassis_name) + " " + std::to_string(ctx.u64));
    });
    kiv_event_attr_vm_report_handler_set(attr, [](kiv_event, const kiv_vm_report_info_t* r, kiv_event_ctx) {
        g_seen.add("report " + std::to_string(r->monitor_handle) + "/" + std::to_string(r->seq_number));
    });
    kiv_event_attr_threshold_handler_set(attr, [](kiv_event e, kiv_handle_t h, const kiv_threshold_data_t* d, kiv_event_ctx) {
        g_seen.add("threshold " + std::to_string(e) + " " + std::to_string(h) + " " + d->variable + "=" + std::to_string(d->value));
    });
    kiv_event_attr_hs_status_handler_set(attr, [](kiv_event e, const kiv_hs_statusevent_t* s, kiv_event_ctx) {
        g_seen.add("hs " + std::to_string(e) + " " + text(s->status_string));
    });
    ASSERT_EQ(kiv_event_enable(attr), 0);
    // The subscription list the daemon got names each family's code once.
    kiv_event_subscription_list_t subs;
    // The subscription list is read from the payload of the most recent 0xFD01 query; four
    // handlers give four entries.
    ASSERT_TRUE(fake::decode(daemon->queries(0xFD01).back().payload, subs));
    EXPECT_EQ(subs.num_subs, 4u);
    kiv::releaseRecord(subs);

    kiv_nghbr_t nghbr{};
    nghbr.chassis_name = mu("sw");
    // One notification is reused for all four sends; only the event code and the matching payload
    // pointer change.
    kiv_event_notification n{};
    n.event = KIV_EVENT_NGHBR_CHANGED;
    n.u.nghbr = &nghbr;
    send(n);
    // Monitor handle 0xA1 and sequence 9 print as 161/9.
    kiv_vm_report_info_t report{0xA1, 9, nullptr};
    n.event = KIV_EVENT_VM_REPORT_READY;
    n.u.vm_report = &report;
    send(n);
    // Handle 0xB1 reaches the threshold handler as its separate handle argument, printed as 177,
    // beside the variable and the value 250 from the data part.
    kiv_threshold_event_t threshold{0xB1, {const_cast<char*>("flow_tcp/tcp/rtt_average_ms"), 250}};
    n.event = KIV_EVENT_THRESHOLD_CLEARED;
    n.u.threshold = &threshold;
    send(n);
    // Handle 0xC1 is not printed; the handler shows only the status string.
    kiv_hs_statusevent_t status{0xC1, KIV_HS_ACTIVITY_STATUS_FAILED, mu("no route"), nullptr};
    n.event = KIV_EVENT_HS_FAILED;
    n.u.hs_status = &status;
    send(n);
    sync();
    // The lines come in send order, one per event.
    EXPECT_EQ(g_seen.take(), (std::vector<std::string>{
                                 "nghbr " + std::to_string(KIV_EVENT_NGHBR_CHANGED) + " sw 77",
                                 "report 161/9",
                                 "threshold " + std::to_string(KIV_EVENT_THRESHOLD_CLEARED) + " 177 flow_tcp/tcp/rtt_average_ms=250",
                                 "hs " + std::to_string(KIV_EVENT_HS_FAILED) + " no route",
                             }));

    // Events that came without their payload are logged and never reach a handler.
    LogCapture log;
    // The neighbour send that follows reuses n without setting a payload for it, and it is
    // expected to be logged and dropped as well.
    n.u.threshold = nullptr;
    n.event = KIV_EVENT_THRESHOLD_TRIGGERED;
    send(n);
    n.event = KIV_EVENT_NGHBR_ARRIVED;
    send(n);
    sync();
    EXPECT_TRUE(g_seen.take().empty());
    EXPECT_TRUE(log.contains("Received threshold event with empty payload"));
    EXPECT_TRUE(log.contains("Received event KIV_EVENT_NGHBR_ARRIVED with empty payload"));
}

TEST_F(FamilyEvents, QueryResultsFindTheirQueryAndTheLastOneEndsIt)
{
    // Locks g_seen directly instead of calling add, so the query pointer and the line are stored
    // under the same lock.
    kiv_event_attr_sd_query_handler_set(attr, [](kiv_event, kiv_sd_query* q, const kiv_sd_query_result_list_t* r, kiv_err_t error,
                                                 kiv_event_ctx) {
        std::lock_guard<std::mutex> lock(g_seen.mutex);
        g_seen.query = q;
        g_seen.lines.push_back(text(q->service_type) + " " + std::to_string(r->num_res) + " " + std::to_string(error));
    });
    kiv_event_attr_sd_service_types_handler_set(attr, [](kiv_event, kiv_err_t error, uint64_t handle, const kiv_string_list_t* types,
                                                         kiv_event_ctx) {
        g_seen.add("types " + std::to_string(handle) + " " + text(types->strings[0]) + " " + std::to_string(error));
    });
    ASSERT_EQ(kiv_event_enable(attr), 0);
    daemon->answerWith(0x0703, 0);
    kiv_sd_query* query = nullptr;
    ASSERT_EQ(kiv_sd_query_create(u("_sip._udp"), nullptr, nullptr, &query), 0);
    ASSERT_EQ(kiv_sd_query_execute(query), 0);
    // A running query refuses a second execute with -19.
    EXPECT_EQ(kiv_sd_query_execute(query), -19);

    kiv_sd_query_result_t result{};
    result.specific = mu("sip.example.org");
    kiv_sd_event_t event{};
    // The event names the query only by the handle that execute gave it; the client maps the
    // handle back, so the handler receives the same kiv_sd_query pointer.
    event.handle = query->handle;
    event.result.num_res = 1;
    event.result.res = &result;
    kiv_event_notification n{};
    n.event = KIV_EVENT_SD_QUERY_NEW_RESULT;
    n.u.sd = &event;
    send(n);
    sync();
    EXPECT_EQ(g_seen.take(), std::vector<std::string>{"_sip._udp 1 0"});
    EXPECT_EQ(g_seen.query, query);
    EXPECT_EQ(kiv_sd_query_execute(query), -19) << "results alone do not end the query";

    // With error 1 and no results this event still reaches the handler, printed as _sip._udp 0 1,
    // and afterwards execute succeeds again.
    event.error = 1;
    event.result.num_res = 0;
    send(n);
    sync();
    EXPECT_EQ(g_seen.take(), std::vector<std::string>{"_sip._udp 0 1"});
    EXPECT_EQ(kiv_sd_query_execute(query), 0) << "the last event makes it idle";

    {
        LogCapture log;
        // No live query has this handle, so the event is dropped with a log line naming it and no
        // handler runs.
        event.handle = 0x500000000ull + 9999;
        send(n);
        sync();
        EXPECT_TRUE(g_seen.take().empty());
        EXPECT_TRUE(log.contains("Received a SD event about an unknown query: " + std::to_string(event.handle)));
    }

    unsigned char* names[1] = {mu("_http._tcp")};
    // Service-type results carry their own handle, 0xD1, which reaches the handler unchanged as
    // 209 without any query lookup.
    kiv_sd_types_event_t types{0xD1, {1, names}, 0};
    n.event = KIV_EVENT_SD_SERVICE_TYPES_RESULT;
    n.u.sd_types = &types;
    send(n);
    sync();
    EXPECT_EQ(g_seen.take(), std::vector<std::string>{"types 209 _http._tcp 0"});
    daemon->answerWith(0x0704, 0);
    EXPECT_EQ(kiv_sd_query_destroy(query), 0);
}

TEST_F(FamilyEvents, ExitCancelsRunningQueriesBeforeTheConnectionGoes)
{
    daemon->answerWith(0x0703, 0);
    daemon->answerWith(0x0704, 0);
    kiv_sd_query *a = nullptr, *b = nullptr, *idle = nullptr;
    ASSERT_EQ(kiv_sd_query_create(u("_a._tcp"), nullptr, nullptr, &a), 0);
    ASSERT_EQ(kiv_sd_query_create(u("_b._tcp"), nullptr, nullptr, &b), 0);
    ASSERT_EQ(kiv_sd_query_create(u("_c._tcp"), nullptr, nullptr, &idle), 0);
    {
        LogCapture log;
        // This test never calls kiv_event_enable, so execute logs the missing subscription but
        // still returns 0.
        ASSERT_EQ(kiv_sd_query_execute(a), 0);
        EXPECT_TRUE(log.contains("KIV_EVENT_SD_QUERY_NEW_RESULT should be subscribed to before calling kiv_sd_query_execute"));
    }
    ASSERT_EQ(kiv_sd_query_execute(b), 0);
    // The handles are copied before kiv_exit so they can be compared with the cancel payloads
    // afterwards.
    const uint32_t ha = a->handle, hb = b->handle;
    // Only the calls made by kiv_exit are left to inspect.
    daemon->clearQueries();
    ASSERT_EQ(kiv_exit(), 0);
    std::vector<uint32_t> cancelled;
    // Each 0x0704 payload decodes to one handle; they must come in the order a and b were
    // executed, and the idle query, never executed, must not appear.
    for (const fake::Query& q : daemon->queries(0x0704)) {
        uint32_t h = 0;
        ASSERT_TRUE(fake::decode(q.payload, h));
        cancelled.push_back(h);
    }
    EXPECT_EQ(cancelled, (std::vector<uint32_t>{ha, hb}));
    // The table was emptied: the old pointers are refused, also after a new start.
    start();
    EXPECT_EQ(kiv_sd_query_execute(a), -3);
    EXPECT_EQ(kiv_sd_query_destroy(idle), -3);
}

TEST_F(FamilyEvents, RegistrationRequestsPassTheServiceTypeFilter)
{
    {
        LogCapture log;
        // Refused with -19, and logged, while no service types are registered.
        EXPECT_EQ(kiv_event_attr_reg_request_handler_set(attr, nullptr), -19);
        EXPECT_TRUE(log.contains("kiv_event_attr_reg_request_handler_set called before kiv_reg_register_service_types"));
    }
    unsigned char* served[2] = {mu("_svc._tcp"), mu("_other._udp")};
    const kiv_string_list_t types{2, served};
    // Registers two types; only requests that name one of them exactly reach the request handler.
    ASSERT_EQ(kiv_reg_register_service_types(&types), 0);
    ASSERT_EQ(kiv_event_attr_reg_request_handler_set(attr, [](kiv_event, const kiv_reg_request_srv_attr_t* a, kiv_err_t error,
                                                              kiv_event_ctx) {
                  g_seen.add("request " + text(a->service_type) + " " + std::to_string(a->request_handle) + " " + std::to_string(error));
              }),
              0);
    kiv_event_attr_reg_connection_handler_set(attr, [](kiv_event e, const kiv_reg_connection_attr_t* a, kiv_err_t, kiv_event_ctx) {
        g_seen.add("lost " + std::to_string(e) + " " + std::to_string(a->request_handle));
    });
    ASSERT_EQ(kiv_event_enable(attr), 0);

    kiv_reg_request_event_t request{};
    request.attr.request_handle = 5;
    request.attr.service_type = mu("_svc._tcp");
    request.error = 0;
    kiv_event_notification n{};
    n.event = KIV_EVENT_SR_REG_REQUEST;
    n.u.sr_request = &request;
    send(n);
    request.attr.service_type = mu("_SVC._tcp"); // case counts
    send(n);
    // A type that was never registered is dropped as well.
    request.attr.service_type = mu("_nobody._tcp");
    send(n);
    kiv_reg_connection_event_t lost{};
    lost.attr.request_handle = 6;
    n.event = KIV_EVENT_SR_CLIENT_CONNECTION_LOST;
    n.u.sr_connection_lost = &lost;
    // Connection-lost events pass without the type filter and keep their handle, 6.
    send(n);
    sync();
    // Of the three requests only the exact match arrives, followed by the connection-lost line.
    EXPECT_EQ(g_seen.take(), (std::vector<std::string>{"request _svc._tcp 5 0",
                                                        "lost " + std::to_string(KIV_EVENT_SR_CLIENT_CONNECTION_LOST) + " 6"}));
}
