// Every daemon call of the monitor, threshold, metadata, location, neighbour, path-trace,
// service-discovery and registration families against the stand-in daemon: each function ID
// answers its own result code and output, and the daemon checks the ID and the encoded request.

#include "ClientFixture.h"
#include "EventAttr.h"
#include "TestAddresses.h"
#include "kiv/HopscanInterface.h"
#include "kiv/MetadataInterface.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Casts away const for record fields typed as non-const text; the literals are only read through
// them.
unsigned char* mu(const char* text) { return const_cast<unsigned char*>(u(text)); }

using testaddr::v4;

class FamilyCalls : public ClientWithDaemon {
protected:
    void SetUp() override
    {
        ClientWithDaemon::SetUp();
        start();
    }

    // One call: the daemon answers id with code and answer; the call must send exactly one
    // query, under id, carrying request, and return code.
    void expectCall(uint16_t id, int code, const QByteArray& answer, const QByteArray& request, const std::function<int()>& call)
    {
        // Adds the function ID to any failure reported inside this call.
        SCOPED_TRACE(testing::Message() << "function 0x" << std::hex << id);
        // The answer is set before the query log is cleared, so only the call's own query is
        // counted.
        daemon->answerWith(id, code, answer);
        daemon->clearQueries();
        EXPECT_EQ(call(), code);
        const std::vector<fake::Query> queries = daemon->queries();
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_EQ(queries[0].functionId, id);
        // Payloads are compared as hex strings so a mismatch prints readable bytes.
        EXPECT_EQ(queries[0].payload.toHex().toStdString(), request.toHex().toStdString());
    }

    // Subscribes the codes, so that the functions that want them find them.
    void subscribe(std::initializer_list<uint32_t> codes)
    {
        // Builds an event attribute with a do-nothing handler for each code and enables it; the
        // calls at 836 and 890 check such subscriptions.
        kiv_event_attr_t* attr = nullptr;
        ASSERT_EQ(kiv_event_attr_create(&attr), 0);
        for (uint32_t code : codes)
            attr->setSubscription(kiv::makeEventHandler([](const kiv_event_notification&, kiv_event_ctx) {}), code);
        ASSERT_EQ(kiv_event_enable(attr), 0);
        kiv_event_attr_free(attr);
    }
};

} // namespace

TEST_F(FamilyCalls, Monitors)
{
    subscribe({KIV_EVENT_VM_REPORT_READY});
    kiv_vm_handle_t monitor = 0;
    // The tuple holds the exact arguments given to create_monitor, so its encoding must equal the
    // request.
    const kiv_vm_creation_tuple_t creation{0x10, 3, 5};
    // The answer encodes handle 0xA1, which is written to monitor; the positive code 2 comes back
    // as the result with the output still decoded.
    expectCall(0x0501, 2, enc(uint64_t(0xA1)), enc(creation), [&] { return kiv_vm_create_monitor(0x10, 3, 5, &monitor); });
    EXPECT_EQ(monitor, 0xA1u);
    // Destroy expects an empty answer body.
    expectCall(0x0502, 3, {}, enc(uint64_t(0xA1)), [] { return kiv_vm_destroy_monitor(0xA1); });
    kiv_handle_t flow = 0;
    expectCall(0x0503, 4, enc(uint64_t(0xF1)), enc(uint64_t(0xA1)), [&] { return kiv_vm_get_flow(0xA1, &flow); });
    EXPECT_EQ(flow, 0xF1u);

    uint64_t handles[2] = {0xA1, 0xA2};
    const kiv_vm_handle_list_t list{2, handles};
    kiv_vm_handle_list_t* got = nullptr;
    // The list is decoded into a new record that kiv_vm_handle_list_free releases.
    expectCall(0x0504, 5, enc(list), enc(uint64_t(0xF1)), [&] { return kiv_vm_get_monitors(0xF1, &got); });
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->num_handles, 2u);
    EXPECT_EQ(got->handles[1], 0xA2u);
    kiv_vm_handle_list_free(got);

    kiv_vm_statistics_t* report = nullptr;
    // One RTP flow report with a single SSRC serves both as the daemon's answer at 546 and as the
    // pushed statistics at 568.
    ASSERT_EQ(kiv_vm_statistics_create(KIV_VM_STATS_TYPE_FLOW_RTP, &report), 0);
    ASSERT_EQ(kiv_vm_statistics_resize_rtp_ssrcs(report, 1), 0);
    report->flow = 0xF1;
    report->u.flow_rtp.ssrcs[0].ssrc = 4321;
    report->u.flow_rtp.ssrcs[0].rtp->jitter_us = 250;
    kiv_vm_statistics_t* stats = nullptr;
    const kiv_vm_getstats_tuple_t which{0xA1, 7};
    expectCall(0x0505, 6, enc(*report), enc(which), [&] { return kiv_vm_get_stats(0xA1, 7, &stats); });
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->stats_type, KIV_VM_STATS_TYPE_FLOW_RTP);
    ASSERT_EQ(stats->u.flow_rtp.num_ssrcs, 1u);
    EXPECT_EQ(stats->u.flow_rtp.ssrcs[0].rtp->jitter_us, 250u);
    kiv_vm_statistics_free(stats);

    // A refusal still hands out the (empty) record, which the application frees.
    daemon->answerWith(0x0504, -5);
    // The refusal -5 still hands out a record, empty, which is freed below.
    ASSERT_EQ(kiv_vm_get_monitors(0xF1, &got), -5);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->num_handles, 0u);
    kiv_vm_handle_list_free(got);
    daemon->answerWith(0x0505, -17);
    // After a refusal the statistics record has type NONE.
    ASSERT_EQ(kiv_vm_get_stats(0xA1, 8, &stats), -17);
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->stats_type, KIV_VM_STATS_TYPE_NONE);
    kiv_vm_statistics_free(stats);

    // Pushed statistics go without a transaction and without waiting; only flow RTP is sent.
    daemon->answerWith(0x0506, -11);
    daemon->clearQueries();
    // Returns 0 although the daemon is set to answer -11.
    ASSERT_EQ(kiv_vm_set_stats(report), 0) << "the daemon's verdict never comes back";
    ASSERT_TRUE(daemon->waitForQueries(0x0506, 1, 3000));
    const fake::Query pushed = daemon->queries(0x0506).at(0);
    // Transaction ID 0 marks the pushed query as expecting no reply.
    EXPECT_EQ(pushed.transactionId, 0);
    EXPECT_EQ(pushed.payload, enc(*report));
    kiv_vm_statistics_t* host = nullptr;
    ASSERT_EQ(kiv_vm_statistics_create(KIV_VM_STATS_TYPE_HOST, &host), 0);
    {
        LogCapture log;
        // Host statistics are refused locally with -3.
        EXPECT_EQ(kiv_vm_set_stats(host), -3);
        EXPECT_TRUE(log.contains("Can only call kiv_vm_set_stats with FLOW_RTP stats"));
    }
    kiv_vm_statistics_free(host);
    kiv_vm_statistics_free(report);
}

TEST_F(FamilyCalls, Thresholds)
{
    kiv_threshold_attr_t* attr = nullptr;
    ASSERT_EQ(kiv_threshold_attr_create("flow_tcp/tcp/rtt_average_ms", &attr), 0);
    kiv_handle_t threshold = 0;
    {
        LogCapture log;
        // The attribute names a variable but no threshold type yet, so create refuses it with -3.
        EXPECT_EQ(kiv_threshold_create(0xA1, attr, &threshold), -3);
        EXPECT_TRUE(log.contains("kiv_threshold_create: Threshold type undefined, one of the kiv_threshold_set functions must be called "
                                 "before creating the threshold"));
        // A null handle pointer is refused with its own message.
        EXPECT_EQ(kiv_threshold_create(0xA1, attr, nullptr), -3);
        EXPECT_TRUE(log.contains("kiv_threshold_create: Either threshold attribute or threshold handle pointer is NULL (or both)"));
    }
    // An edge at 100 is expected in the request as single-edge with first value 100 and second
    // value 101.
    ASSERT_EQ(kiv_threshold_set_edge(attr, 100, KIV_THRESHOLD_DIRECTION_FALLING), 0);
    kiv_thresh_creation_tuple_t tuple{};
    tuple.vmHandle = 0xA1;
    tuple.threshAttr.threshold_variable = const_cast<char*>("flow_tcp/tcp/rtt_average_ms");
    tuple.threshAttr.first_value = 100;
    tuple.threshAttr.second_value = 101;
    tuple.threshAttr.threshold_type = KIV_THRESHOLD_TYPE_SINGLE_EDGE;
    expectCall(0x0B01, 7, enc(uint64_t(0xB1)), enc(tuple), [&] { return kiv_threshold_create(0xA1, attr, &threshold); });
    EXPECT_EQ(threshold, 0xB1u);
    // Only the handle from the daemon is needed afterwards; the attribute can go once create
    // returns.
    kiv_threshold_attr_free(attr);
    expectCall(0x0B02, 8, {}, enc(uint64_t(0xB1)), [] { return kiv_threshold_destroy(0xB1); });
}

TEST_F(FamilyCalls, Metadata)
{
    // One attribute for the older API: ID 4 holding the uint32 44.
    kiv_md_attr_t oldItems[1] = {};
    oldItems[0].id = 4;
    oldItems[0].value.datatype = KIV_DATA_TYPE_UINT32;
    oldItems[0].value.u.ulvalue = 44;
    const kiv_md_attr_list_t oldList{1, oldItems};
    // The request pairs the flow handle with the list, as SetAttrsOldParams builds it.
    expectCall(0x0901, 9, {}, enc(kiv::MetadataInterface::SetAttrsOldParams(0xF1, oldList)), [&] { return kiv_md_set_attr(0xF1, &oldList); });
    kiv_md_attr_list_t* gotOld = nullptr;
    expectCall(0x0902, 10, enc(oldList), enc(uint64_t(0xF1)), [&] { return kiv_md_get_attr(0xF1, &gotOld); });
    ASSERT_NE(gotOld, nullptr);
    ASSERT_EQ(gotOld->num_attrs, 1u);
    EXPECT_EQ(gotOld->attrs[0].value.u.ulvalue, 44u);
    kiv_md_attr_list_free(gotOld);

    kiv_md_attribute_list_t* list = nullptr;
    ASSERT_EQ(kiv_md_attribute_list_create(&list), 0);
    kiv_variant_t text{};
    text.datatype = KIV_DATA_TYPE_STRING;
    text.u.strvalue = mu("gold");
    // ID 12 with the text "gold" and signal true, both read back at 636-637.
    ASSERT_EQ(kiv_md_attribute_list_add(list, 12, &text, true), 0);
    expectCall(0x0904, 11, {}, enc(kiv::MetadataInterface::SetAttrsParams(0xF1, *list)), [&] { return kiv_md_set_attributes(0xF1, list); });
    kiv_md_attribute_list_t* got = nullptr;
    expectCall(0x0905, 12, enc(*list), enc(uint64_t(0xF1)), [&] { return kiv_md_get_attributes(0xF1, &got); });
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->num_attrs, 1u);
    EXPECT_STREQ(reinterpret_cast<char*>(got->attrs[0].value.u.strvalue), "gold");
    EXPECT_TRUE(got->attrs[0].signal);
    kiv_md_attribute_list_free(got);
    expectCall(0x0903, 13, {}, enc(uint64_t(0xF1)), [] { return kiv_md_clear_attr(0xF1); });

    // A failed get hands nothing out; an empty list is sent as it is.
    daemon->answerWith(0x0905, -5);
    // Non-null sentinel, so the null at 645 shows the failed get cleared the output.
    got = reinterpret_cast<kiv_md_attribute_list_t*>(1);
    EXPECT_EQ(kiv_md_get_attributes(0xF1, &got), -5);
    EXPECT_EQ(got, nullptr);
    kiv_md_attribute_list_t empty{};
    // An empty list still reaches the daemon and returns 0.
    expectCall(0x0904, 0, {}, enc(kiv::MetadataInterface::SetAttrsParams(0xF2, empty)), [&] { return kiv_md_set_attributes(0xF2, &empty); });
    // A variant the codec refuses never leaves the library.
    list->attrs[0].value.datatype = kiv_data_type(9);
    daemon->clearQueries();
    // Data type 9 is refused with -3 before any query; the type is restored at 653 so the free
    // handles the value as a string.
    EXPECT_EQ(kiv_md_set_attributes(0xF1, list), -3);
    EXPECT_TRUE(daemon->queries().empty());
    list->attrs[0].value.datatype = KIV_DATA_TYPE_STRING;
    kiv_md_attribute_list_free(list);
}

TEST_F(FamilyCalls, LocationAndNeighbours)
{
    kiv_location_t location{};
    location.timestamp = 1234;
    location.string = mu("Building 2, floor 3");
    const kiv_location_list_t locations{1, &location};
    kiv_location_list_t* all = nullptr;
    // get_all sends an empty request body.
    expectCall(0x0201, 14, enc(locations), {}, [&] { return kiv_location_get_all(&all); });
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(all->num_locs, 1u);
    EXPECT_STREQ(reinterpret_cast<char*>(all->locs[0].string), "Building 2, floor 3");
    kiv_location_list_free(all);
    kiv_location_t* best = nullptr;
    expectCall(0x0202, 15, enc(location), {}, [&] { return kiv_location_get_best(&best); });
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->timestamp, 1234u);
    kiv_location_free(best);
    // An empty body: a zero-filled record; a refusal: nothing handed out.
    daemon->answerWith(0x0201, 0);
    // An empty answer with code 0 still hands out a record, with zero locations.
    ASSERT_EQ(kiv_location_get_all(&all), 0);
    EXPECT_EQ(all->num_locs, 0u);
    kiv_location_list_free(all);
    daemon->answerWith(0x0202, -17);
    // Sentinel again: the refusal at 681 must reset best to null.
    best = reinterpret_cast<kiv_location_t*>(1);
    EXPECT_EQ(kiv_location_get_best(&best), -17);
    EXPECT_EQ(best, nullptr);

    kiv_nghbr_t neighbour{};
    neighbour.netif_id = 2;
    neighbour.chassis_name = mu("switch-1");
    const kiv_nghbr_list_t neighbours{1, &neighbour};
    kiv_nghbr_list_t* list = nullptr;
    expectCall(0x0101, 16, enc(neighbours), {}, [&] { return kiv_nghbr_get_all(&list); });
    ASSERT_EQ(list->num_nghbrs, 1u);
    EXPECT_STREQ(reinterpret_cast<char*>(list->nghbrs[0].chassis_name), "switch-1");
    kiv_nghbr_list_free(list);
    // The interface ID goes out encoded as a uint64.
    expectCall(0x0102, 17, enc(neighbours), enc(uint64_t(2)), [&] { return kiv_nghbr_get_by_if(2, &list); });
    kiv_nghbr_list_free(list);

    kiv_endpoint_info_t info{};
    info.chassis_name = mu("pc-7");
    info.device_info.model_name = mu("model");
    info.device_info.sw_rev = mu("4.1");
    kiv_endpoint_info_t* gotInfo = nullptr;
    expectCall(0x0103, 18, enc(info), {}, [&] { return kiv_nghbr_get_endpoint_info(&gotInfo); });
    EXPECT_STREQ(reinterpret_cast<char*>(gotInfo->device_info.sw_rev), "4.1");
    kiv_endpoint_info_free(gotInfo);
    expectCall(0x0104, 19, {}, enc(info), [&] { return kiv_nghbr_set_endpoint_info(&info); });

    kiv_app_info* app = nullptr;
    ASSERT_EQ(kiv_app_info_create(u("softphone"), &app), 0);
    // The same sub-app values fill the expected record at 709 in field order.
    ASSERT_EQ(kiv_nghbr_app_info_add_sub_app(app, KIV_APP_TYPE_VOICE, false, true, 100, 5, 46), 0);
    kiv_sub_app_t sub{KIV_APP_TYPE_VOICE, false, true, 100, 5, 46};
    kiv_app_info_impl_t expected{};
    expected.app_name = mu("softphone");
    expected.sub_apps.num_sub_apps = 1;
    expected.sub_apps.sub_apps = &sub;
    // App info is sent as an impl record: the name plus a one-entry sub-app list.
    expectCall(0x0105, 20, {}, enc(expected), [&] { return kiv_nghbr_set_app_info(app); });
    kiv_app_info_free(app);

    unsigned char bytes[3] = {1, 2, 3};
    // The third field, 3, matches the three bytes the record points at.
    kiv_app_spec_tlv_t tlv{0x1234, 7, 3, bytes};
    const kiv_app_spec_tlv_list_t tlvs{1, &tlv};
    kiv_app_spec_tlv_list_t* gotTlvs = nullptr;
    expectCall(0x0106, 21, enc(tlvs), {}, [&] { return kiv_nghbr_get_appspec_tlv(&gotTlvs); });
    ASSERT_EQ(gotTlvs->num_tlvs, 1u);
    EXPECT_EQ(gotTlvs->tlvs[0].value[2], 3);
    kiv_app_spec_tlv_list_free(gotTlvs);
    expectCall(0x0107, 22, {}, enc(tlvs), [&] { return kiv_nghbr_set_appspec_tlv(&tlvs); });

    uint32_t subs[3] = {1, 3, 6};
    kiv_nghbr_snmp_info_t snmp{};
    // An object identifier of three parts: 1, 3, 6.
    snmp.sysObjectId.num_subs = 3;
    snmp.sysObjectId.subs = subs;
    expectCall(0x0108, 23, {}, enc(snmp), [&] { return kiv_nghbr_set_snmp_info(&snmp); });

    // A failing get leaves the output null.
    daemon->answerWith(0x0103, -11);
    gotInfo = reinterpret_cast<kiv_endpoint_info_t*>(1);
    EXPECT_EQ(kiv_nghbr_get_endpoint_info(&gotInfo), -11);
    EXPECT_EQ(gotInfo, nullptr);
}

TEST_F(FamilyCalls, PathTrace)
{
    // Subscribes to report-ready before any trace session is created.
    subscribe({KIV_EVENT_HS_REPORT_READY});
    kiv_hs_session_conf_t* session = nullptr;
    kiv_hs_profile_conf_t* profile = nullptr;
    ASSERT_EQ(kiv_hs_session_conf_create(&session), 0);
    ASSERT_EQ(kiv_hs_profile_conf_create(&profile), 0);
    ASSERT_EQ(kiv_hs_set_profile_type(profile, KIV_HS_PROFILE_VM_RTP), 0);
    ASSERT_EQ(kiv_hs_set_monitoring_interval_s(profile, 30), 0);
    // The clock frequency is given as text.
    ASSERT_EQ(kiv_hs_set_rtp_clock_freq(profile, u("90000")), 0);
    kiv_handle_t hs = 0;

    kiv_hs_creation_tuple_t tuple{};
    tuple.flow_handle = 0xF1;
    tuple.session_conf = *session;
    tuple.profile_conf = *profile;
    // The request carries the flow handle and copies of both configurations; the fourth argument
    // is null.
    expectCall(0x0601, 24, enc(uint64_t(0xC1)), enc(tuple), [&] { return kiv_hs_create_session(0xF1, session, profile, nullptr, &hs); });
    EXPECT_EQ(hs, 0xC1u);
    // Without a profile the request carries a hop-discovery one.
    kiv_hs_profile_conf_t hop{};
    // Apart from its type, this profile is left zeroed.
    hop.profile_type = KIV_HS_PROFILE_HOP_DISCOVERY;
    tuple.profile_conf = hop;
    // Code 0 with handle 0xC2 answered; hs is not checked again.
    expectCall(0x0601, 0, enc(uint64_t(0xC2)), enc(tuple), [&] { return kiv_hs_create_session(0xF1, session, nullptr, nullptr, &hs); });

    kiv_hs_reverse_discovery_conf_t* discovery = nullptr;
    ASSERT_EQ(kiv_hs_reverse_discovery_conf_create(&discovery), 0);
    // Reverse auto with a null profile is also expected to carry the hop-discovery profile.
    expectCall(0x0602, 25, enc(uint64_t(0xC3)), enc(kiv::HopscanInterface::ReverseAutoParams(0xF1, *session, hop, *discovery)),
               [&] { return kiv_hs_create_reverse_session_auto(0xF1, session, nullptr, discovery, &hs); });
    EXPECT_EQ(hs, 0xC3u);
    const kiv_netaddr_t proxy = v4(0x0A000009, 7000);
    kiv_hs_reverse_target_conf_t* target = nullptr;
    ASSERT_EQ(kiv_hs_reverse_target_conf_create(&target, &proxy), 0);
    expectCall(0x0603, 26, enc(uint64_t(0xC4)), enc(kiv::HopscanInterface::ReverseTargetedParams(0xF1, *session, *profile, *target)),
               [&] { return kiv_hs_create_reverse_session_targeted(0xF1, session, profile, target, &hs); });
    EXPECT_EQ(hs, 0xC4u);

    expectCall(0x0604, 27, {}, enc(uint64_t(0xC4)), [] { return kiv_hs_destroy_session(0xC4); });
    kiv_handle_t flow = 0;
    expectCall(0x0605, 28, enc(uint64_t(0xF1)), enc(uint64_t(0xC1)), [&] { return kiv_hs_get_flow(0xC1, &flow); });
    EXPECT_EQ(flow, 0xF1u);
    // The status text is decoded into gotStatus, and the caller frees it with std::free.
    kiv_hs_status_t status{KIV_HS_ACTIVITY_STATUS_ACTIVE, mu("tracing"), nullptr};
    kiv_hs_status_t gotStatus{};
    expectCall(0x0606, 29, enc(status), enc(uint64_t(0xC1)), [&] { return kiv_hs_get_session_status(0xC1, &gotStatus); });
    EXPECT_EQ(gotStatus.activity, KIV_HS_ACTIVITY_STATUS_ACTIVE);
    EXPECT_STREQ(reinterpret_cast<char*>(gotStatus.status_string), "tracing");
    std::free(gotStatus.status_string);
    kiv_hs_report_info_t info{};
    info.hs_handle = 0xC1;
    info.seq_number = 3;
    const kiv_hs_report_tuple_t answer{mu("<report/>")};
    unsigned char* report = nullptr;
    // The request is the report info (handle 0xC1, sequence 3); the answer carries the report
    // text.
    expectCall(0x0607, 30, enc(answer), enc(info), [&] { return kiv_hs_get_report(0xC1, 3, &report); });
    EXPECT_STREQ(reinterpret_cast<char*>(report), "<report/>");
    std::free(report);
    daemon->answerWith(0x0607, -17);
    // A refused report leaves the output null.
    EXPECT_EQ(kiv_hs_get_report(0xC1, 4, &report), -17);
    EXPECT_EQ(report, nullptr);

    // A profile type the codec refuses never reaches the daemon.
    daemon->clearQueries();
    // Profile type 7 is refused with -3 by both create calls and reaches no daemon; the type is
    // restored before the free.
    profile->profile_type = kiv_hs_profile(7);
    EXPECT_EQ(kiv_hs_create_session(0xF1, session, profile, nullptr, &hs), -3);
    EXPECT_EQ(kiv_hs_create_reverse_session_auto(0xF1, session, profile, discovery, &hs), -3);
    EXPECT_TRUE(daemon->queries().empty());
    profile->profile_type = KIV_HS_PROFILE_VM_RTP;
    kiv_hs_profile_conf_free(profile);
    kiv_hs_session_conf_free(session);
    kiv_hs_reverse_discovery_conf_free(discovery);
    kiv_hs_reverse_target_conf_free(target);
}

TEST_F(FamilyCalls, ServiceDiscovery)
{
    // Backend 0x77 of type DNS-SD, which the query below selects.
    kiv_sd_backend_t backend{0x77, KIV_SD_BACKEND_TYPE_DNS_SD, 1, mu("dns-sd"), mu("vendor"), nullptr};
    const kiv_sd_backend_list_t backends{1, &backend};
    kiv_sd_backend_list_t* gotBackends = nullptr;
    expectCall(0x0701, 31, enc(backends), {}, [&] { return kiv_sd_backend_get_all(&gotBackends); });
    ASSERT_EQ(gotBackends->num_backends, 1u);
    EXPECT_STREQ(reinterpret_cast<char*>(gotBackends->backends[0].name), "dns-sd");
    kiv_sd_backend_list_free(gotBackends);
    unsigned char* names[2] = {mu("_sip._udp"), mu("_http._tcp")};
    const kiv_string_list_t types{2, names};
    kiv_string_list_t* gotTypes = nullptr;
    expectCall(0x0702, 32, enc(types), {}, [&] { return kiv_sd_service_type_get_all(&gotTypes); });
    ASSERT_EQ(gotTypes->num_strings, 2u);
    kiv_string_list_free(gotTypes);
    daemon->answerWith(0x0702, -5);
    // Sentinel so the null at 829 proves the refusal cleared it.
    gotTypes = reinterpret_cast<kiv_string_list_t*>(1);
    EXPECT_EQ(kiv_sd_service_type_get_all(&gotTypes), -5);
    EXPECT_EQ(gotTypes, nullptr);

    // Discovering types needs the subscription to their event.
    uint64_t discovery = 0;
    daemon->clearQueries();
    {
        LogCapture log;
        // Without the subscription, discovery fails with -19 and logs; a null domain gets -3;
        // neither sends a query.
        EXPECT_EQ(kiv_sd_discover_service_types(u("example.org"), &discovery), -19);
        EXPECT_TRUE(log.contains("KIV_EVENT_SD_SERVICE_TYPES_RESULT should be subscribed to before calling "
                                 "kiv_sd_discover_service_types in order to avoid missing event notifications"));
        EXPECT_EQ(kiv_sd_discover_service_types(nullptr, &discovery), -3);
        EXPECT_TRUE(log.contains("kiv_sd_discover_service_types: domain_search or handle is NULL"));
    }
    EXPECT_TRUE(daemon->queries().empty());
    subscribe({KIV_EVENT_SD_SERVICE_TYPES_RESULT, KIV_EVENT_SD_QUERY_NEW_RESULT});
    // Once subscribed, the request is the domain text, and the answer's handle 0xD1 is written
    // out.
    expectCall(0x0706, 33, enc(uint64_t(0xD1)), enc(mu("example.org")),
               [&] { return kiv_sd_discover_service_types(u("example.org"), &discovery); });
    EXPECT_EQ(discovery, 0xD1u);

    kiv_sd_query_attr* attr = nullptr;
    ASSERT_EQ(kiv_sd_query_attr_create(&attr), 0);
    ASSERT_EQ(kiv_sd_query_attr_set_backend(attr, KIV_SD_BACKEND_TYPE_DNS_SD, 0x77), 0);
    kiv_sd_query* query = nullptr;
    ASSERT_EQ(kiv_sd_query_create(u("_sip._udp"), u("example.org"), attr, &query), 0);
    kiv_sd_query_attr_free(attr);
    kiv_sd_query_impl_t sent{};
    // The network interface, never set on the attribute, is expected as UINT64_MAX.
    sent.attr.netif = UINT64_MAX;
    sent.attr.type = KIV_SD_BACKEND_TYPE_DNS_SD;
    sent.attr.backend = 0x77;
    sent.service_type = mu("_sip._udp");
    sent.domain_search = mu("example.org");
    // The query's handle is assigned when the query is created, not by the daemon, so it is copied
    // from the query.
    sent.handle = query->handle;
    expectCall(0x0703, 34, {}, enc(sent), [&] { return kiv_sd_query_execute(query); });
    // Cancel sends the handle as a uint32.
    expectCall(0x0704, 35, {}, enc(uint32_t(query->handle)), [&] { return kiv_sd_query_cancel(query); });

    // A failed execute leaves the query idle: it can be executed again.
    daemon->answerWith(0x0703, -8);
    // The refusal -8 is returned, and the execute at 868 then succeeds.
    EXPECT_EQ(kiv_sd_query_execute(query), -8);
    daemon->answerWith(0x0703, 0);
    ASSERT_EQ(kiv_sd_query_execute(query), 0);
    // Destroying a running query cancels it in the daemon.
    daemon->answerWith(0x0704, 0);
    daemon->clearQueries();
    // Saved before destroy, which frees the query.
    const uint32_t handle = query->handle;
    EXPECT_EQ(kiv_sd_query_destroy(query), 0);
    ASSERT_EQ(daemon->queries(0x0704).size(), 1u);
    EXPECT_EQ(daemon->queries(0x0704)[0].payload, enc(handle));
}

TEST_F(FamilyCalls, Registration)
{
    const kiv_netaddr_t dest = v4(0x0A000005, 5060);
    kiv_reg_request_attr_t* request = nullptr;
    ASSERT_EQ(kiv_reg_request_attr_create(&request, u("_svc._tcp"), &dest), 0);
    ASSERT_EQ(kiv_reg_request_attr_set_send_nghbr(request, true), 0);
    const kiv_buff_val_t data{2, mu("hi")};
    ASSERT_EQ(kiv_reg_request_attr_set_app_data(request, &data), 0);
    uint64_t first = 0, second = 0;
    {
        LogCapture log;
        // Without the subscription the request is still sent and returns 36; the warning is only
        // logged.
        daemon->answerWith(0x0801, 36);
        ASSERT_EQ(kiv_reg_request(request, &first), 36);
        EXPECT_TRUE(log.contains("KIV_EVENT_SR_REG_RESPONSE should be subscribed to before calling kiv_reg_request"));
    }
    kiv_reg_request_attr_impl_t impl{};
    impl.attr = *request;
    // The second request must carry the next handle, first + 1.
    impl.request_handle = first + 1;
    expectCall(0x0801, 36, {}, enc(impl), [&] { return kiv_reg_request(request, &second); });
    EXPECT_GE(first, 1u);
    EXPECT_EQ(second, first + 1) << "handles come from one counter";
    daemon->answerWith(0x0801, -11);
    uint64_t refused = 99;
    EXPECT_EQ(kiv_reg_request(request, &refused), -11);
    // The refusal sets the output from 99 to 0.
    EXPECT_EQ(refused, 0u) << "a refused request leaves no handle";
    kiv_reg_request_attr_free(request);

    kiv_reg_cancel_attr_t* cancel = nullptr;
    ASSERT_EQ(kiv_reg_cancel_attr_create(&cancel, second), 0);
    expectCall(0x0802, 37, {}, enc(*cancel), [&] { return kiv_reg_cancel(cancel); });
    kiv_reg_cancel_attr_free(cancel);
    expectCall(0x0803, 38, {}, enc(second), [&] { return kiv_reg_client_close(second); });

    kiv_reg_response_attr_t* redirect = nullptr;
    ASSERT_EQ(kiv_reg_response_attr_create(&redirect, 5, KIV_REG_REDIRECT), 0);
    {
        LogCapture log;
        // A redirect response without redirect addresses is refused locally with -3.
        EXPECT_EQ(kiv_reg_respond(redirect), -3);
        EXPECT_TRUE(log.contains("kiv_reg_respond called without redirects when KIV_REG_REDIRECT is specified"));
    }
    kiv_netaddr_t addrs[1] = {v4(0x0A000006, 5061)};
    const kiv_netaddr_list_t redirects{1, addrs};
    ASSERT_EQ(kiv_reg_response_attr_set_redirects(redirect, &redirects), 0);
    expectCall(0x0804, 39, {}, enc(*redirect), [&] { return kiv_reg_respond(redirect); });

    // Terminating with another type complains, sends a terminate and leaves the record alone.
    kiv_reg_response_attr_t terminate = *redirect;
    // The expected request is the redirect record with its type switched to terminate.
    terminate.type = KIV_REG_TERMINATE;
    {
        LogCapture log;
        expectCall(0x0804, 40, {}, enc(terminate), [&] { return kiv_reg_terminate(redirect); });
        EXPECT_TRUE(log.contains("kiv_reg_terminate called with type != KIV_REG_TERMINATE"));
    }
    // The caller's record keeps its REDIRECT type.
    EXPECT_EQ(redirect->type, uint32_t(KIV_REG_REDIRECT));
    kiv_reg_response_attr_t* plain = nullptr;
    ASSERT_EQ(kiv_reg_response_attr_create(&plain, 5, KIV_REG_TERMINATE), 0);
    expectCall(0x0804, 41, {}, enc(*plain), [&] { return kiv_reg_respond(plain); });
    // A terminate with redirects is refused by respond.
    plain->redirects = redirect->redirects;
    {
        LogCapture log;
        EXPECT_EQ(kiv_reg_respond(plain), -3);
        EXPECT_TRUE(log.contains("kiv_reg_respond called with redirects when not in KIV_REG_REDIRECT mode"));
    }
    plain->redirects = kiv_netaddr_list_t{0, nullptr};
    kiv_reg_response_attr_free(plain);
    kiv_reg_response_attr_free(redirect);
    expectCall(0x0805, 42, {}, enc(uint64_t(5)), [] { return kiv_reg_server_close(5); });

    // The service-type filter is local.
    daemon->clearQueries();
    kiv_string_list_t empty{0, nullptr};
    // An empty list is refused with -3 and a one-type list is accepted; neither sends a query.
    EXPECT_EQ(kiv_reg_register_service_types(&empty), -3);
    unsigned char* served[1] = {mu("_svc._tcp")};
    const kiv_string_list_t types{1, served};
    EXPECT_EQ(kiv_reg_register_service_types(&types), 0);
    EXPECT_TRUE(daemon->queries().empty());
}
