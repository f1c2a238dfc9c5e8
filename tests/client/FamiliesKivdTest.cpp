// The families' daemon calls end to end against a real kivd on a private port. Until their
// services exist (or while they are switched off) the daemon answers their function IDs with -11,
// and every call must hand that code to the application unchanged (with its outputs as after any
// refusal).

#include "EventAttr.h"
#include "KivdProcess.h"
#include "kiv.h"
#include "TestAddresses.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Starts a real kivd with Monitoring, Threshold, Neighbor, Location and Hopscan switched off,
// points the client at its port, and checks that every family call returns
// KIV_ERR_SERVICE_UNAVAILABLE. Each call is wrapped in a named std::function in one table, so a
// single loop checks them all and a failure names the call. The argument objects are created first
// and a set of subscriptions is enabled, so each call has what it needs before it reaches the
// daemon. After the loop the test checks the metadata calls, the outputs left behind, the
// unanswered statistics push and the destroy of an idle query, and it frees everything it created
// before kiv_exit.
const unsigned char* u(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

// Builds a loopback IPv4 address with the given port, used for the hop-scan proxy and the
// registration destination.
kiv_netaddr_t v4(uint16_t port) { return testaddr::v4(INADDR_LOOPBACK, port); }

} // namespace

TEST(FamiliesAgainstKivd, AbsentServicesAnswerMinus11ThroughEveryCall)
{
    e2e::Daemon kivd;
    // The services that exist are switched off; what they answer when on is tested beside them.
    ASSERT_TRUE(kivd.startServing("[Services]\nMonitoring=false\nThreshold=false\nNeighbor=false\nLocation=false\nHopscan=false\n")) << kivd.output().toStdString();
    // Points the client at this daemon's private port through the environment, set before
    // kiv_init2 is called.
    qputenv("KIV_IPC_PORT", QByteArray::number(kivd.port()));
    qputenv("KIV_IPC_CONN_TRIES", "3");
    kiv_client_attr_t attr{};
    const kiv_err_t started = kiv_init2(u("families"), u("1.0"), &attr);
    if (started == KIV_ERR_SERVICE_UNAVAILABLE)
        GTEST_SKIP() << "this kivd has no version service yet, so no client can start against it";
    ASSERT_EQ(started, 0) << kivd.output().toStdString();

    // Subscriptions let the functions that want them go on to the daemon.
    kiv_event_attr_t* events = nullptr;
    ASSERT_EQ(kiv_event_attr_create(&events), 0);
    for (uint32_t code : {KIV_EVENT_VM_REPORT_READY, KIV_EVENT_HS_REPORT_READY, KIV_EVENT_SD_QUERY_NEW_RESULT,
                          KIV_EVENT_SD_SERVICE_TYPES_RESULT, KIV_EVENT_SR_REG_RESPONSE})
        events->setSubscription(kiv::makeEventHandler([](const kiv_event_notification&, kiv_event_ctx) {}), code);
    // The outcome is kept rather than asserted: kiv_sd_discover_service_types is checked only when
    // the enable succeeded, and the attr is freed right away either way.
    const bool subscribed = kiv_event_enable(events) == 0;
    kiv_event_attr_free(events);

    // Every create and get-flow call writes into this one handle; only the return codes are
    // compared.
    kiv_handle_t handle = 0;
    kiv_vm_handle_list_t* monitors = nullptr;
    kiv_vm_statistics_t* stats = nullptr;
    kiv_threshold_attr_t* threshold = nullptr;
    // A variable with the range 10 to 20 gives kiv_threshold_create a threshold attr to send.
    ASSERT_EQ(kiv_threshold_attr_create("flow_tcp/tcp/rtt_average_ms", &threshold), 0);
    ASSERT_EQ(kiv_threshold_set_range(threshold, 10, 20), 0);
    kiv_md_attribute_list_t* mdList = nullptr;
    ASSERT_EQ(kiv_md_attribute_list_create(&mdList), 0);
    // Zero-initialised, so it holds an empty list; like the empty mdList it is refused by the
    // metadata service below.
    kiv_md_attr_list_t mdOld{};
    kiv_md_attribute_list_t* mdGot = nullptr;
    kiv_md_attr_list_t* mdOldGot = nullptr;
    kiv_location_list_t* locations = nullptr;
    kiv_location_t* location = nullptr;
    kiv_nghbr_list_t* neighbours = nullptr;
    kiv_endpoint_info_t endpoint{};
    endpoint.chassis_name = const_cast<unsigned char*>(u("pc"));
    endpoint.device_info.model_name = const_cast<unsigned char*>(u("m"));
    endpoint.device_info.sw_rev = const_cast<unsigned char*>(u("1"));
    kiv_endpoint_info_t* endpointGot = nullptr;
    kiv_app_info* app = nullptr;
    ASSERT_EQ(kiv_app_info_create(u("app"), &app), 0);
    kiv_app_spec_tlv_list_t tlvs{};
    kiv_app_spec_tlv_list_t* tlvsGot = nullptr;
    kiv_nghbr_snmp_info_t snmp{};
    kiv_hs_session_conf_t* session = nullptr;
    ASSERT_EQ(kiv_hs_session_conf_create(&session), 0);
    kiv_hs_reverse_discovery_conf_t* discovery = nullptr;
    ASSERT_EQ(kiv_hs_reverse_discovery_conf_create(&discovery), 0);
    const kiv_netaddr_t proxy = v4(7000);
    kiv_hs_reverse_target_conf_t* target = nullptr;
    ASSERT_EQ(kiv_hs_reverse_target_conf_create(&target, &proxy), 0);
    kiv_hs_status_t status{};
    unsigned char* report = nullptr;
    kiv_sd_query* query = nullptr;
    ASSERT_EQ(kiv_sd_query_create(u("_sip._udp"), nullptr, nullptr, &query), 0);
    const kiv_netaddr_t dest = v4(5060);
    kiv_reg_request_attr_t* request = nullptr;
    ASSERT_EQ(kiv_reg_request_attr_create(&request, u("_svc._tcp"), &dest), 0);
    kiv_reg_cancel_attr_t* cancel = nullptr;
    ASSERT_EQ(kiv_reg_cancel_attr_create(&cancel, 1), 0);
    kiv_reg_response_attr_t* response = nullptr;
    ASSERT_EQ(kiv_reg_response_attr_create(&response, 1, KIV_REG_TERMINATE), 0);
    // Starts at 99, so the check below can see that the refused kiv_reg_request reset it to 0.
    uint64_t requestHandle = 99;

    struct Call {
        const char* name;
        std::function<kiv_err_t()> call;
    };
    // Order matters only for the two execute entries, which must run one after the other on the
    // same query.
    std::vector<Call> calls = {
        {"kiv_vm_create_monitor", [&] { return kiv_vm_create_monitor(1, 0, 5, &handle); }},
        {"kiv_vm_destroy_monitor", [&] { return kiv_vm_destroy_monitor(1); }},
        {"kiv_vm_get_flow", [&] { return kiv_vm_get_flow(1, &handle); }},
        {"kiv_vm_get_monitors", [&] { return kiv_vm_get_monitors(1, &monitors); }},
        {"kiv_vm_get_stats", [&] { return kiv_vm_get_stats(1, 1, &stats); }},
        {"kiv_threshold_create", [&] { return kiv_threshold_create(1, threshold, &handle); }},
        {"kiv_threshold_destroy", [&] { return kiv_threshold_destroy(1); }},
        {"kiv_location_get_all", [&] { return kiv_location_get_all(&locations); }},
        {"kiv_location_get_best", [&] { return kiv_location_get_best(&location); }},
        {"kiv_nghbr_get_all", [&] { return kiv_nghbr_get_all(&neighbours); }},
        {"kiv_nghbr_get_by_if", [&] { return kiv_nghbr_get_by_if(1, &neighbours); }},
        {"kiv_nghbr_get_endpoint_info", [&] { return kiv_nghbr_get_endpoint_info(&endpointGot); }},
        {"kiv_nghbr_set_endpoint_info", [&] { return kiv_nghbr_set_endpoint_info(&endpoint); }},
        {"kiv_nghbr_set_app_info", [&] { return kiv_nghbr_set_app_info(app); }},
        {"kiv_nghbr_get_appspec_tlv", [&] { return kiv_nghbr_get_appspec_tlv(&tlvsGot); }},
        {"kiv_nghbr_set_appspec_tlv", [&] { return kiv_nghbr_set_appspec_tlv(&tlvs); }},
        {"kiv_nghbr_set_snmp_info", [&] { return kiv_nghbr_set_snmp_info(&snmp); }},
        {"kiv_hs_create_session", [&] { return kiv_hs_create_session(1, session, nullptr, nullptr, &handle); }},
        {"kiv_hs_create_reverse_session_auto", [&] { return kiv_hs_create_reverse_session_auto(1, session, nullptr, discovery, &handle); }},
        {"kiv_hs_create_reverse_session_targeted",
         [&] { return kiv_hs_create_reverse_session_targeted(1, session, nullptr, target, &handle); }},
        {"kiv_hs_destroy_session", [&] { return kiv_hs_destroy_session(1); }},
        {"kiv_hs_get_flow", [&] { return kiv_hs_get_flow(1, &handle); }},
        {"kiv_hs_get_session_status", [&] { return kiv_hs_get_session_status(1, &status); }},
        {"kiv_hs_get_report", [&] { return kiv_hs_get_report(1, 1, &report); }},
        // The service-discovery service is there, without a backend: a query has none to run on.
        {"kiv_sd_query_execute", [&] { return kiv_sd_query_execute(query); }},
        // A refused execute leaves the query idle, so the daemon is asked again.
        {"kiv_sd_query_execute again", [&] { return kiv_sd_query_execute(query); }},
        {"kiv_reg_request", [&] { return kiv_reg_request(request, &requestHandle); }},
        {"kiv_reg_cancel", [&] { return kiv_reg_cancel(cancel); }},
        {"kiv_reg_client_close", [&] { return kiv_reg_client_close(1); }},
        {"kiv_reg_respond", [&] { return kiv_reg_respond(response); }},
        {"kiv_reg_terminate", [&] { return kiv_reg_terminate(response); }},
        {"kiv_reg_server_close", [&] { return kiv_reg_server_close(1); }},
    };
    // Added only when the enable succeeded, so this call is checked only with its subscription in
    // place.
    if (subscribed)
        calls.push_back({"kiv_sd_discover_service_types", [&] { return kiv_sd_discover_service_types(u("local"), &handle); }});
    // Each entry must return exactly the code the daemon sent, and c.name labels any failure.
    for (const Call& c : calls)
        EXPECT_EQ(c.call(), KIV_ERR_SERVICE_UNAVAILABLE) << c.name;
    // The metadata service is there: empty lists are refused, handle 1 is no flow of this client.
    EXPECT_EQ(kiv_md_set_attr(1, &mdOld), KIV_ERR_INVALID_PARAMETER);
    EXPECT_EQ(kiv_md_set_attributes(1, mdList), KIV_ERR_INVALID_PARAMETER);
    EXPECT_EQ(kiv_md_get_attr(1, &mdOldGot), KIV_ERR_INVALID_HANDLE);
    EXPECT_EQ(kiv_md_get_attributes(1, &mdGot), KIV_ERR_INVALID_HANDLE);
    EXPECT_EQ(kiv_md_clear_attr(1), KIV_ERR_INVALID_HANDLE);

    // Outputs as after any refusal: the two monitor records stay with the application, the
    // other get functions hand out nothing.
    EXPECT_NE(monitors, nullptr);
    EXPECT_NE(stats, nullptr);
    EXPECT_EQ(mdGot, nullptr);
    EXPECT_EQ(mdOldGot, nullptr);
    EXPECT_EQ(locations, nullptr);
    EXPECT_EQ(location, nullptr);
    EXPECT_EQ(neighbours, nullptr);
    EXPECT_EQ(endpointGot, nullptr);
    EXPECT_EQ(tlvsGot, nullptr);
    EXPECT_EQ(report, nullptr);
    // This was 99 before the calls; the refused kiv_reg_request wrote 0.
    EXPECT_EQ(requestHandle, 0u);
    // Pushed statistics are not answered: handing them to the channel is the result.
    kiv_vm_statistics_t* rtp = nullptr;
    // Creates a flow-RTP statistics record to push while the service is off.
    ASSERT_EQ(kiv_vm_statistics_create(KIV_VM_STATS_TYPE_FLOW_RTP, &rtp), 0);
    EXPECT_EQ(kiv_vm_set_stats(rtp), 0);
    EXPECT_EQ(kiv_sd_query_destroy(query), 0) << "an idle query goes without a daemon call";

    // Everything created above is freed before kiv_exit ends the client, including the monitor
    // list and statistics that the refused calls left with the application.
    kiv_vm_statistics_free(rtp);
    kiv_vm_handle_list_free(monitors);
    kiv_vm_statistics_free(stats);
    kiv_threshold_attr_free(threshold);
    kiv_md_attribute_list_free(mdList);
    kiv_app_info_free(app);
    kiv_hs_session_conf_free(session);
    kiv_hs_reverse_discovery_conf_free(discovery);
    kiv_hs_reverse_target_conf_free(target);
    kiv_reg_request_attr_free(request);
    kiv_reg_cancel_attr_free(cancel);
    kiv_reg_response_attr_free(response);
    EXPECT_EQ(kiv_exit(), 0);
}
