// The stubs' call path seen from the daemon's side: function IDs, encoded inputs, answers.

#include "rpc/BaseRpc.h"
#include "ClientFixture.h"
#include "rpc/Rpc.h"
#include "TestAddresses.h"
#include "kiv/SessionInterface.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <vector>

namespace {

using FlowCreate = kiv::SessionInterface::FlowCreateParams;
using FiveTuple = kiv::SessionInterface::FiveTupleParams;

using testaddr::v4;

// Reads the port of an IPv4 address: the record is reinterpreted as sockaddr_in and the port is
// converted from network to host order, so it only fits addresses built with v4.
uint16_t portOf(const kiv_netaddr_t& a) { return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port); }

// An Answer with none set makes the daemon send no reply for that query. The handler at 216 sends
// one later through answerLater, and the one at 224 never replies, so that call runs into the
// client's time-out.
fake::Answer noAnswer()
{
    fake::Answer a;
    a.none = true;
    return a;
}

} // namespace

// Checks three things: that the daemon's handles reach the caller unchanged, that flow create and
// view create share one function ID and differ only in the record's flag, and that single-handle
// calls send just that handle.
TEST_F(ClientWithDaemon, SessionAndFlowCallsCarryTheirIdsAndRecords)
{
    start();
    // The two handles differ in their high bits, so a session handle passed where a flow handle
    // belongs would fail the comparisons below.
    const uint64_t sessionHandle = 0x0100000000000001ull, flowHandle = 0x0200000000000002ull;
    daemon->answerWith(0x0401, 0, enc(sessionHandle));
    // An answer stays registered for later queries under its ID. The view create at 50 relies on
    // this, and it writes the same flowHandle into flow.
    daemon->answerWith(0x0406, 0, enc(flowHandle));
    kiv_handle_t session = 0, flow = 0;
    ASSERT_EQ(kiv_session_create(&session), 0);
    EXPECT_EQ(session, sessionHandle);

    const kiv_netaddr_t local = v4(0x0A000001, 5004), remote = v4(0x0A000002, 6004);
    kiv_flow_attr_t* attr = nullptr;
    ASSERT_EQ(kiv_flow_attr_create(&attr), 0);
    // Interval 5 is checked again in the decoded record at 62, so the attribute really travels
    // with the create call.
    ASSERT_EQ(kiv_flow_set_attr_rtp_cooked(attr, 5), 0);
    ASSERT_EQ(kiv_flow_create_with_attr(session, &local, &remote, KIV_IP_PROTOCOL_UDP, attr, &flow), 0);
    EXPECT_EQ(flow, flowHandle);
    ASSERT_EQ(kiv_flow_view_create(session, &local, &remote, KIV_IP_PROTOCOL_TCP, &flow), 0);
    kiv_flow_attr_free(attr);

    // queries(id) returns the recorded queries under one ID in call order: the create with
    // attributes first, then the view create.
    const std::vector<fake::Query> creates = daemon->queries(0x0406);
    ASSERT_EQ(creates.size(), 2u);
    FlowCreate p;
    ASSERT_TRUE(fake::decode(creates[0].payload, p));
    EXPECT_EQ(p.m0, sessionHandle);
    EXPECT_EQ(portOf(p.m1), 5004);
    EXPECT_EQ(portOf(p.m2), 6004);
    EXPECT_EQ(p.m3, KIV_IP_PROTOCOL_UDP);
    EXPECT_EQ(p.m4.vm_type, KIV_FLOW_RTP_COOKED);
    EXPECT_EQ(p.m4.rtp_cooked_interval, 5);
    EXPECT_TRUE(p.m5) << "read/write";
    // Frees what decode allocated inside p before p is decoded again at 65.
    kiv::releaseRecord(p);
    ASSERT_TRUE(fake::decode(creates[1].payload, p));
    EXPECT_EQ(p.m3, KIV_IP_PROTOCOL_TCP);
    // A view create sends no attributes of its own, so the record carries the default
    // KIV_FLOW_NONE type.
    EXPECT_EQ(p.m4.vm_type, KIV_FLOW_NONE);
    EXPECT_FALSE(p.m5) << "a view";
    kiv::releaseRecord(p);

    // The answer's ports 1111 and 2222 differ from the create ports 5004 and 6004, so the outputs
    // must come from this answer and not from the create call.
    FiveTuple answer(v4(0x7F000001, 1111), v4(0x7F000002, 2222), KIV_IP_PROTOCOL_UDP);
    daemon->answerWith(0x0409, 0, enc(answer));
    kiv_netaddr_t gotLocal{}, gotRemote{};
    kiv_ip_protocol protocol = KIV_IP_PROTOCOL_TCP;
    ASSERT_EQ(kiv_flow_get_5tuple(flow, &gotLocal, &gotRemote, &protocol), 0);
    EXPECT_EQ(portOf(gotLocal), 1111);
    EXPECT_EQ(portOf(gotRemote), 2222);
    EXPECT_EQ(protocol, KIV_IP_PROTOCOL_UDP);
    // With only a result code registered, the daemon's -5 reaches the caller unchanged.
    daemon->answerWith(0x0409, -5);
    EXPECT_EQ(kiv_flow_get_5tuple(flow, &gotLocal, &gotRemote, &protocol), -5);
    EXPECT_EQ(portOf(gotLocal), 1111) << "a failed call leaves the outputs alone";

    daemon->answerWith(0x0408, 0, enc(sessionHandle));
    kiv_handle_t owner = 0;
    ASSERT_EQ(kiv_flow_get_session(flow, &owner), 0);
    EXPECT_EQ(owner, sessionHandle);

    // Empty success answers for the four teardown IDs. Clearing the queries next leaves only the
    // four calls below in the recorded list.
    for (uint16_t id : {0x0402, 0x0403, 0x0404, 0x0407})
        daemon->answerWith(id, 0);
    daemon->clearQueries();
    EXPECT_EQ(kiv_session_start(session), 0);
    EXPECT_EQ(kiv_session_end(session), 0);
    EXPECT_EQ(kiv_flow_destroy(flow), 0);
    EXPECT_EQ(kiv_session_destroy(session), 0);
    std::vector<uint16_t> ids;
    // Each payload decodes as one uint64 handle: the flow handle for 0x0407, which
    // kiv_flow_destroy sends, and the session handle for the other three IDs.
    for (const fake::Query& q : daemon->queries()) {
        ids.push_back(q.functionId);
        uint64_t handle = 0;
        ASSERT_TRUE(fake::decode(q.payload, handle));
        EXPECT_EQ(handle, q.functionId == 0x0407 ? flow : session);
    }
    // The IDs follow call order: start, end, flow destroy, session destroy.
    EXPECT_EQ(ids, (std::vector<uint16_t>{0x0403, 0x0404, 0x0407, 0x0402}));
}

TEST_F(ClientWithDaemon, AnswerShapes)
{
    start();
    // Success without a body: an empty list.
    daemon->answerWith(0x0405, 0);
    kiv_flow_list_t* flows = nullptr;
    // Handle 1 is not checked by the daemon here; only the answer's shape matters.
    ASSERT_EQ(kiv_session_get_flows(1, &flows), 0);
    ASSERT_NE(flows, nullptr);
    EXPECT_EQ(flows->num_handles, 0u);
    kiv_flow_list_free(flows);

    // A refusal: nothing handed out.
    daemon->answerWith(0x040D, -5);
    // Preset to a non-null value, so the nullptr check at 120 proves a refused call clears the
    // output.
    kiv_session_attr_t* sattr = reinterpret_cast<kiv_session_attr_t*>(1);
    EXPECT_EQ(kiv_session_get_attr(1, &sattr), -5);
    EXPECT_EQ(sattr, nullptr);

    // A body cut short: -1, nothing handed out, nothing leaked.
    kiv_flow_attr_t full{};
    // One key/value property gives the encoded body variable-length data, and dropping the last
    // three bytes cuts into it.
    kiv_map_item_t item{const_cast<unsigned char*>(u("key")), const_cast<unsigned char*>(u("value"))};
    full.properties.num_items = 1;
    full.properties.items = &item;
    const QByteArray bytes = enc(full);
    daemon->answerWith(0x040B, 0, bytes.left(bytes.size() - 3));
    kiv_flow_attr_t* fattr = reinterpret_cast<kiv_flow_attr_t*>(1);
    // A short body gives -1 and clears the output, even though the daemon reported success.
    EXPECT_EQ(kiv_flow_get_attr(2, &fattr), -1);
    EXPECT_EQ(fattr, nullptr);
    // The full body replaces the short one, and the same call now succeeds and copies the
    // property.
    daemon->answerWith(0x040B, 0, bytes);
    ASSERT_EQ(kiv_flow_get_attr(2, &fattr), 0);
    ASSERT_EQ(fattr->properties.num_items, 1u);
    EXPECT_STREQ(reinterpret_cast<char*>(fattr->properties.items[0].value), "value");

    // A record the codec refuses is never sent.
    daemon->answerWith(0x040A, 0);
    daemon->clearQueries();
    // A vm_type value outside the codec's accepted set is refused on the client with -3, before
    // anything is sent. The empty query list at 142 proves this.
    fattr->vm_type = kiv_flow_stats_acquisition_type(9);
    EXPECT_EQ(kiv_flow_set_attr(2, fattr), -3);
    EXPECT_TRUE(daemon->queries().empty());
    // With a valid type the record is sent. It still carries the property the daemon answered
    // earlier, so num_items is 1 at 149.
    fattr->vm_type = KIV_FLOW_TCP_RAW;
    EXPECT_EQ(kiv_flow_set_attr(2, fattr), 0);
    kiv::SessionInterface::FlowAttrParams sent;
    ASSERT_TRUE(fake::decode(daemon->queries(0x040A).at(0).payload, sent));
    EXPECT_EQ(sent.m0, 2u);
    EXPECT_EQ(sent.m1.vm_type, KIV_FLOW_TCP_RAW);
    EXPECT_EQ(sent.m1.properties.num_items, 1u);
    kiv::releaseRecord(sent);
    kiv_flow_attr_free(fattr);

    // No daemon service under the ID.
    EXPECT_EQ(kiv_session_start(3), -11);
}

TEST_F(ClientWithDaemon, TechnicalCalls)
{
    start();
    // The -11 from the daemon is passed through, and the output preset to 1 is cleared.
    daemon->answerWith(0xFD04, -11);
    kiv_log_info_list_t* logs = reinterpret_cast<kiv_log_info_list_t*>(1);
    EXPECT_EQ(kiv_log_server_get_logs(&logs), -11);
    EXPECT_EQ(logs, nullptr);

    // The daemon answers with the full protocol list, and the client picks the entry itself.
    // "lldp" finds "LLDP", so names compare without case. "RSVP" is absent, so the call returns
    // -17 and clears proto.
    kiv_proto_t entries[2] = {{const_cast<char*>("ODP"), 11, 1, nullptr}, {const_cast<char*>("LLDP"), 12, 0, nullptr}};
    kiv_proto_list_t list{2, entries};
    daemon->answerWith(0xFD05, 0, enc(list));
    kiv_proto_t* proto = nullptr;
    ASSERT_EQ(kiv_proto_get_by_name("lldp", &proto), 0);
    EXPECT_STREQ(proto->name, "LLDP");
    EXPECT_EQ(proto->handle, 12u);
    // The found entry is the caller's copy and is released with kiv_proto_free.
    kiv_proto_free(proto);
    proto = reinterpret_cast<kiv_proto_t*>(1);
    EXPECT_EQ(kiv_proto_get_by_name("RSVP", &proto), -17);
    EXPECT_EQ(proto, nullptr);

    daemon->answerWith(0xFD03, 0);
    // Disabling server debug sends a logger config whose target is "off" for the given name.
    ASSERT_EQ(kiv_log_server_debug_disable("server.ipc"), 0);
    kiv_logger_config_t config;
    ASSERT_TRUE(fake::decode(daemon->queries(0xFD03).at(0).payload, config));
    EXPECT_STREQ(config.name, "server.ipc");
    EXPECT_STREQ(config.target, "off");
    kiv::releaseRecord(config);

    daemon->answerWith(0xFD07, 0);
    // A null opaque argument is sent as null, not as an empty string.
    ASSERT_EQ(kiv_set_app_id(u("org"), u("app"), nullptr), 0);
    kiv_set_app_id_params_t id;
    ASSERT_TRUE(fake::decode(daemon->queries(0xFD07).at(0).payload, id));
    EXPECT_STREQ(reinterpret_cast<char*>(id.appName), "app");
    EXPECT_EQ(id.appIdOpaque, nullptr) << "null stays null";
    kiv::releaseRecord(id);

    kiv_client_attr_t attr{};
    ASSERT_EQ(kiv_client_set_attr(&attr), 0);
    kiv_set_client_attributes_t sent;
    // back() takes the latest query under 0xFD08, the one this call sent.
    ASSERT_TRUE(fake::decode(daemon->queries(0xFD08).back().payload, sent));
    // A zeroed client attribute is sent with null name and version.
    EXPECT_EQ(sent.name, nullptr);
    EXPECT_EQ(sent.version, nullptr);
    kiv::releaseRecord(sent);

    daemon->answerWith(0xFF01, 0);
    daemon->answerWith(0x0705, 0);
    ASSERT_EQ(kiv_test_load_string("data"), 0);
    // The template directory travels in the char_data field of a kiv_test_data_t record under
    // 0x0705.
    ASSERT_EQ(kiv_set_service_template_dir("/templates"), 0);
    kiv_test_data_t data;
    ASSERT_TRUE(fake::decode(daemon->queries(0x0705).at(0).payload, data));
    EXPECT_STREQ(data.char_data, "/templates");
    kiv::releaseRecord(data);
}

TEST_F(ClientWithDaemon, ProtocolStatusWaitsLongerWithoutChangingOtherCalls)
{
    start();
    // setTimeoutMs returns the previous value, as 237 shows.
    kiv::Rpc::get()->setTimeoutMs(300);
    std::thread answerer;
    // The handler returns no answer at once. Instead it starts a thread that answers after 1000
    // ms, more than three times the 300 ms time-out. answerer is captured by reference and joined
    // at 234.
    daemon->on(0xFD06, [this, &answerer](const fake::Query& q) {
        answerer = std::thread([this, q] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            fake::Answer a;
            daemon->answerLater(q, a);
        });
        return noAnswer();
    });
    daemon->on(0x0402, [](const fake::Query&) { return noAnswer(); });

    kiv_err_t statusResult = 1;
    const auto t0 = Clock::now();
    // The status call blocks until its late answer arrives, so it runs on its own thread.
    std::thread status([&statusResult] { statusResult = kiv_proto_set_status(12, true); });
    // Waits until the status query is in flight, so the destroy call below overlaps with it.
    ASSERT_TRUE(daemon->waitForQueries(0xFD06, 1, 3000));
    const auto t1 = Clock::now();
    // 0x0402 is never answered, so this call times out. Finishing under 900 ms shows it kept the
    // 300 ms limit while the status call was waiting.
    EXPECT_EQ(kiv_session_destroy(5), KIV_ERR_TIMEOUT);
    EXPECT_LT(msSince(t1), 900) << "the endpoint's time-out still holds for other calls";
    status.join();
    answerer.join();
    EXPECT_EQ(statusResult, 0);
    // At least 900 ms in total means the status call outlasted the 300 ms time-out and still got
    // its answer.
    EXPECT_GE(msSince(t0), 900);
    // Restores 5000 ms. The returned 300 shows the status call's longer wait never changed the
    // stored time-out.
    EXPECT_EQ(kiv::Rpc::get()->setTimeoutMs(5000), 300u);

    kiv_proto_set_status_params_t params;
    ASSERT_TRUE(fake::decode(daemon->queries(0xFD06).at(0).payload, params));
    EXPECT_EQ(params.handle, 12u);
    EXPECT_TRUE(params.enable);
}

TEST_F(ClientWithDaemon, ConcurrentCallsGetTheirOwnAnswers)
{
    start();
    // The answer depends on the query: flow f gets f*3+1. An answer delivered to the wrong thread
    // therefore fails the check at 262.
    daemon->on(0x0408, [](const fake::Query& q) {
        uint64_t flow = 0;
        fake::decode(q.payload, flow);
        fake::Answer a;
        a.payload = enc(uint64_t(flow * 3 + 1));
        return a;
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &wrong] {
            for (uint64_t i = 0; i < 25; ++i) {
                // Flow numbers are unique across threads. For example, thread 3 at i 7 asks for
                // 3007 and expects 9022.
                const uint64_t flow = uint64_t(t) * 1000 + i;
                kiv_handle_t session = 0;
                if (kiv_flow_get_session(flow, &session) != 0 || session != flow * 3 + 1)
                    ++wrong;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ClientWithDaemon, AnswersAboveTheFrameLimitEndTheConnection)
{
    start();
    LogCapture log;
    kiv_log_info_list_t* logs = nullptr;
    // An answer message of exactly 1 MiB (header, result code, payload) still arrives; its
    // payload is no list, which the call reports without losing the connection.
    daemon->answerWith(0xFD04, 0, QByteArray(1048576 - 20, 'x'));
    const kiv_err_t atLimit = kiv_log_server_get_logs(&logs);
    EXPECT_NE(atLimit, KIV_ERR_CONNECTION_LOST);
    EXPECT_LT(atLimit, 0);
    EXPECT_FALSE(log.contains("IPC: Message size too big"));

    // One more payload byte makes the message 1048577 bytes, one over the limit. The client logs
    // the size and closes the connection.
    daemon->answerWith(0xFD04, 0, QByteArray(1048576 - 19, 'x'));
    EXPECT_EQ(kiv_log_server_get_logs(&logs), KIV_ERR_CONNECTION_LOST);
    EXPECT_TRUE(log.contains("IPC: Message size too big: 1048577 (limit 1048576), closing "));
}
