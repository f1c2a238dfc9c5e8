// The local halves of the monitor, threshold, metadata, neighbour, path-trace, service-discovery
// and registration families: record create/set/get/free, their checks, and the answers before
// the library is started.

#include "../rpc/LogCapture.h"
#include "EventAttr.h"
#include "kiv.h"
#include "TestAddresses.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Views a C string as the unsigned char text type the library takes, without copying, so the text
// must outlive every call that gets it.
const unsigned char* u(const char* text) { return reinterpret_cast<const unsigned char*>(text); }
// A null pointer turns into "<null>" because building a std::string from a null char pointer is
// undefined; the comparison then fails with readable output instead.
std::string s(const unsigned char* text) { return text ? reinterpret_cast<const char*>(text) : "<null>"; }

// A variable name that kiv_threshold_attr_create accepts; it is used both to create the record and
// to check the name it stores.
const char* const Variable = "flow_tcp/tcp/rtt_average_ms";

// Builds the IPv4 test address from testaddr with a fixed host part and only the port changing, so
// records built from different ports can be told apart.
kiv_netaddr_t v4(uint16_t port) { return testaddr::v4(0x0A000001, port); }

// Makes a variant of any type for the metadata list: all bytes are zeroed first, so every numeric
// member reads 0; only the string type gets a value, and that points at a literal.
kiv_variant_t variant(kiv_data_type type)
{
    kiv_variant_t v;
    std::memset(&v, 0, sizeof v);
    v.datatype = type;
    if (type == KIV_DATA_TYPE_STRING)
        v.u.strvalue = const_cast<unsigned char*>(u("text"));
    return v;
}

} // namespace

// Runs kiv_vm_statistics_create once per numeric type: types 1 to 3 succeed, while 0 and 4, just
// outside that run, are refused with -3 and a logged reason.
TEST(ClientMonitors, StatisticsRecordsByType)
{
    struct Case {
        uint32_t type;
        int rc;
    } cases[] = {{0, -3}, {1, 0}, {2, 0}, {3, 0}, {4, -3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        LogCapture log;
        // The output starts as the bogus pointer 1, so the null check on a refused type shows that
        // create clears the output itself instead of leaving it alone.
        kiv_vm_statistics_t* stats = reinterpret_cast<kiv_vm_statistics_t*>(1);
        ASSERT_EQ(kiv_vm_statistics_create(kiv_vm_stats_type(c.type), &stats), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(stats, nullptr);
            EXPECT_TRUE(log.contains("kiv_vm_statistics_create: invalid stats_type"));
            continue;
        }
        ASSERT_NE(stats, nullptr);
        // The record keeps the exact numeric type it was asked for, which is why the table is
        // written as raw numbers and cast.
        EXPECT_EQ(uint32_t(stats->stats_type), c.type);
        // A TCP flow record comes with its ip and tcp sub-records already allocated, so callers
        // can fill them in without a second step.
        if (c.type == KIV_VM_STATS_TYPE_FLOW_TCP) {
            EXPECT_NE(stats->u.flow_tcp.ip, nullptr);
            EXPECT_NE(stats->u.flow_tcp.tcp, nullptr);
        }
        // An RTP flow record has its ip sub-record but no sources; sources come only from
        // kiv_vm_statistics_resize_rtp_ssrcs.
        if (c.type == KIV_VM_STATS_TYPE_FLOW_RTP) {
            EXPECT_NE(stats->u.flow_rtp.ip, nullptr);
            EXPECT_EQ(stats->u.flow_rtp.num_ssrcs, 0u);
        }
        kiv_vm_statistics_free(stats);
    }
    LogCapture log;
    // A null output pointer is caught before any allocation and answered with -3, even for a type
    // that is valid.
    EXPECT_EQ(kiv_vm_statistics_create(KIV_VM_STATS_TYPE_HOST, nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_vm_statistics_create: parameter stats is NULL"));
    // Both free calls take null without effect, so cleanup code need not guard them.
    kiv_vm_statistics_free(nullptr);
    kiv_vm_handle_list_free(nullptr);
}

// Resizes the source array of an RTP record: growing adds zeroed entries with their sub-records,
// shrinking keeps the leading entries unchanged, and counts too large to allocate are refused with
// -7.
TEST(ClientMonitors, ResizingRtpSourcesGrowsShrinksAndRefusesOverflow)
{
    kiv_vm_statistics_t* stats = nullptr;
    ASSERT_EQ(kiv_vm_statistics_create(KIV_VM_STATS_TYPE_FLOW_RTP, &stats), 0);
    ASSERT_EQ(kiv_vm_statistics_resize_rtp_ssrcs(stats, 3), 0);
    // A reference to the union member inside stats; the record itself does not move, so each later
    // read of rtp.ssrcs sees the array as it is after the latest resize.
    kiv_vm_stats_flow_rtp_t& rtp = stats->u.flow_rtp;
    ASSERT_EQ(rtp.num_ssrcs, 3u);
    // Every new entry must come with both sub-records allocated and zeroed, so the ssrc and the
    // packet count of each start at 0.
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_NE(rtp.ssrcs[i].rtp, nullptr);
        ASSERT_NE(rtp.ssrcs[i].es, nullptr);
        EXPECT_EQ(rtp.ssrcs[i].ssrc, 0u);
        EXPECT_EQ(rtp.ssrcs[i].rtp->pkt_count, 0u);
    }
    // Marks entry 0 so that the shrink that follows can show that surviving entries keep their
    // contents.
    rtp.ssrcs[0].ssrc = 1234;
    rtp.ssrcs[0].rtp->pkt_count = 77;
    ASSERT_EQ(kiv_vm_statistics_resize_rtp_ssrcs(stats, 1), 0);
    ASSERT_EQ(rtp.num_ssrcs, 1u);
    EXPECT_EQ(rtp.ssrcs[0].ssrc, 1234u) << "kept entries keep their contents";
    EXPECT_EQ(rtp.ssrcs[0].rtp->pkt_count, 77u);

    // A count whose byte size does not fit: refused, the entry stays as it was.
    EXPECT_EQ(kiv_vm_statistics_resize_rtp_ssrcs(stats, UINT64_MAX / 8), -7);
    // The largest count is refused with the same -7 as the smaller overflowing one, and in both
    // cases the count and entry 0 stay as they were.
    EXPECT_EQ(kiv_vm_statistics_resize_rtp_ssrcs(stats, UINT64_MAX), -7);
    ASSERT_EQ(rtp.num_ssrcs, 1u);
    EXPECT_EQ(rtp.ssrcs[0].rtp->pkt_count, 77u);
    // A count of 0 is valid and empties the array; the record can still be freed afterwards.
    ASSERT_EQ(kiv_vm_statistics_resize_rtp_ssrcs(stats, 0), 0);
    EXPECT_EQ(rtp.num_ssrcs, 0u);
    kiv_vm_statistics_free(stats);

    LogCapture log;
    ASSERT_EQ(kiv_vm_statistics_create(KIV_VM_STATS_TYPE_HOST, &stats), 0);
    // The type check comes after the null check but before any work, so a host record is refused
    // with -3 and the stats_type message.
    EXPECT_EQ(kiv_vm_statistics_resize_rtp_ssrcs(stats, 2), -3);
    EXPECT_TRUE(log.contains("kiv_vm_statistics_resize_rtp_ssrcs: stats_type != RTP"));
    EXPECT_EQ(kiv_vm_statistics_resize_rtp_ssrcs(nullptr, 2), -3);
    EXPECT_TRUE(log.contains("kiv_vm_statistics_resize_rtp_ssrcs: parameter stats is NULL"));
    kiv_vm_statistics_free(stats);
}

// Exercises the threshold attribute record: create checks its output pointer and then the variable
// name, and the edge, range and hysteresis setters each either rewrite the type and both values
// together or change nothing.
TEST(ClientThresholds, AttributeRecordAndItsSetters)
{
    LogCapture log;
    kiv_threshold_attr_t* attr = reinterpret_cast<kiv_threshold_attr_t*>(1);
    // The output pointer is checked before the name, so a valid name with a null output still
    // gives -3.
    EXPECT_EQ(kiv_threshold_attr_create(Variable, nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_threshold_attr_create: threshold attribute is NULL"));
    EXPECT_EQ(kiv_threshold_attr_create("", &attr), -3);
    EXPECT_TRUE(log.contains("kiv_threshold_attr_create: threshold variable is NULL or empty"));
    EXPECT_EQ(attr, reinterpret_cast<kiv_threshold_attr_t*>(1)) << "the output is untouched";
    // The name is checked against the known fields, not only for being present, so an unknown
    // field under a valid prefix is refused.
    EXPECT_EQ(kiv_threshold_attr_create("flow_tcp/tcp/no_such_field", &attr), -3);
    EXPECT_TRUE(log.contains("kiv_threshold_attr_create: invalid variable flow_tcp/tcp/no_such_field"));

    // A new record names its variable but has an undefined type and both values at 0 until one of
    // the setters is called.
    ASSERT_EQ(kiv_threshold_attr_create(Variable, &attr), 0);
    EXPECT_STREQ(attr->threshold_variable, Variable);
    EXPECT_EQ(attr->threshold_type, KIV_THRESHOLD_TYPE_UNDEFINED);
    EXPECT_EQ(attr->first_value, 0u);
    EXPECT_EQ(attr->second_value, 0u);

    // Each edge case gives its value, direction, expected result and expected second value.
    // Falling stores value plus one and rising stores value minus one, so 100 falling gives 101
    // and 100 rising gives 99; the two cases that would wrap around are refused with -4.
    struct Edge {
        uint64_t value;
        kiv_threshold_direction direction;
        int rc;
        uint64_t second;
    } edges[] = {
        {100, KIV_THRESHOLD_DIRECTION_FALLING, 0, 101},
        {100, KIV_THRESHOLD_DIRECTION_RISING, 0, 99},
        {0, KIV_THRESHOLD_DIRECTION_FALLING, 0, 1},
        {UINT64_MAX, KIV_THRESHOLD_DIRECTION_RISING, 0, UINT64_MAX - 1},
        {0, KIV_THRESHOLD_DIRECTION_RISING, -4, 0},           // would wrap to the largest value
        {UINT64_MAX, KIV_THRESHOLD_DIRECTION_FALLING, -4, 0}, // would wrap to 0
        {7, kiv_threshold_direction(42), 0, 8},               // any non-zero direction
    };
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.value);
        // Every case starts from hysteresis 5 and 4, so a refused edge shows up as that exact
        // record left in place.
        ASSERT_EQ(kiv_threshold_set_hysteresis(attr, 5, 4), 0);
        EXPECT_EQ(kiv_threshold_set_edge(attr, e.value, e.direction), e.rc);
        if (e.rc == 0) {
            EXPECT_EQ(attr->threshold_type, KIV_THRESHOLD_TYPE_SINGLE_EDGE);
            EXPECT_EQ(attr->first_value, e.value);
            EXPECT_EQ(attr->second_value, e.second);
        } else {
            EXPECT_EQ(attr->threshold_type, KIV_THRESHOLD_TYPE_HYSTERESIS) << "a refused edge changes nothing";
            EXPECT_EQ(attr->first_value, 5u);
            EXPECT_EQ(attr->second_value, 4u);
        }
    }

    // Refused ranges and hysteresis values leave the whole record, type included, as it was.
    ASSERT_EQ(kiv_threshold_set_edge(attr, 100, KIV_THRESHOLD_DIRECTION_FALLING), 0);
    // The record now holds a falling edge at 100 and 101; the refusals below must leave exactly
    // that. A range needs low strictly below high, so 10,10 and 11,10 are both refused.
    EXPECT_EQ(kiv_threshold_set_range(attr, 10, 10), -3);
    EXPECT_TRUE(log.contains("kiv_threshold_set_range: threshold low value >= high value."));
    EXPECT_EQ(kiv_threshold_set_range(attr, 11, 10), -3);
    // Hysteresis refuses only equal values; the order of the two is free, since 4,5 is accepted
    // below just as 5,4 was above.
    EXPECT_EQ(kiv_threshold_set_hysteresis(attr, 5, 5), -3);
    EXPECT_TRUE(log.contains("kiv_threshold_set_hysteresis: threshold value and its clearing value cannot be equal."));
    EXPECT_EQ(attr->threshold_type, KIV_THRESHOLD_TYPE_SINGLE_EDGE);
    EXPECT_EQ(attr->first_value, 100u);
    EXPECT_EQ(attr->second_value, 101u);
    // 10,11 is the narrowest range accepted, and the type switches to range with the two values
    // stored in the order given.
    ASSERT_EQ(kiv_threshold_set_range(attr, 10, 11), 0);
    EXPECT_EQ(attr->threshold_type, KIV_THRESHOLD_TYPE_RANGE);
    EXPECT_EQ(attr->first_value, 10u);
    EXPECT_EQ(attr->second_value, 11u);
    ASSERT_EQ(kiv_threshold_set_hysteresis(attr, 4, 5), 0);
    EXPECT_EQ(attr->threshold_type, KIV_THRESHOLD_TYPE_HYSTERESIS);
    EXPECT_EQ(kiv_threshold_set_edge(nullptr, 1, KIV_THRESHOLD_DIRECTION_RISING), -3);
    EXPECT_TRUE(log.contains("kiv_threshold_set_edge: thres_attr is NULL"));
    EXPECT_EQ(kiv_threshold_set_range(nullptr, 1, 2), -3);
    EXPECT_EQ(kiv_threshold_set_hysteresis(nullptr, 1, 2), -3);

    // Before the start: -2 whatever the arguments.
    EXPECT_EQ(kiv_threshold_create(1, nullptr, nullptr), -2);
    // The start check comes before any argument check here, so null pointers still give -2 and not
    // -3.
    EXPECT_TRUE(log.contains("kiv_threshold_create: cannot be called before kiv_init()"));
    EXPECT_EQ(kiv_threshold_destroy(1), -2);
    // kiv_threshold_attr_free also takes null without effect.
    kiv_threshold_attr_free(attr);
    kiv_threshold_attr_free(nullptr);
}

// Drives the metadata attribute list through adding, reading back, index checks, removal in order
// and reuse after it is emptied, then checks the order in which the calls to the daemon test their
// arguments and the started state.
TEST(ClientMetadata, AttributeListEditing)
{
    LogCapture log;
    kiv_md_attribute_list_t* list = nullptr;
    EXPECT_EQ(kiv_md_attribute_list_create(nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_md_attribute_list_create: list is NULL"));
    ASSERT_EQ(kiv_md_attribute_list_create(&list), 0);

    // Data types 0, 4, 5, 7 and 8 are accepted; 1, 2, 3, 6 and 9 are refused with -3. The ids run
    // 1 to 10 across the table, so the five entries kept get ids 1 to 5 at indices 0 to 4.
    struct Type {
        uint32_t datatype;
        int rc;
    } types[] = {{0, 0}, {4, 0}, {5, 0}, {7, 0}, {8, 0}, {1, -3}, {2, -3}, {3, -3}, {6, -3}, {9, -3}};
    uint32_t id = 0;
    for (const Type& t : types) {
        SCOPED_TRACE(t.datatype);
        kiv_variant_t v = variant(kiv_data_type(t.datatype));
        // Only the type-5 entry, which holds id 3 at index 2, is added with its signal flag set;
        // get_signal relies on this later.
        EXPECT_EQ(kiv_md_attribute_list_add(list, ++id, &v, t.datatype == 5), t.rc);
    }
    EXPECT_TRUE(log.contains("kiv_md_attribute_list_add: value contains unsupported variant type"));
    uint64_t size = 0;
    ASSERT_EQ(kiv_md_attribute_list_size(list, &size), 0);
    // Refused adds leave no trace, so the list holds only the five accepted entries.
    EXPECT_EQ(size, 5u) << "refused values leave the list unchanged";

    kiv_variant_t same = variant(KIV_DATA_TYPE_UINT32);
    // Adding id 1 again appends a sixth entry rather than replacing the first, so ids are not
    // keys.
    ASSERT_EQ(kiv_md_attribute_list_add(list, 1, &same, false), 0);
    ASSERT_EQ(kiv_md_attribute_list_size(list, &size), 0);
    EXPECT_EQ(size, 6u) << "an id may repeat";

    // The text value read back is a copy of its own.
    kiv_variant_t* text = nullptr;
    // Index 0 holds the type-0 entry, which the next assertion shows is the string type, so its
    // value is the text that variant() supplied.
    ASSERT_EQ(kiv_md_attribute_list_get_value(list, 0, &text), 0);
    ASSERT_EQ(text->datatype, KIV_DATA_TYPE_STRING);
    EXPECT_NE(text->u.strvalue, list->attrs[0].value.u.strvalue);
    // Writing into the list's own buffer must not show in the value read back, which proves
    // get_value hands out a separate copy that kiv_variant_free releases.
    list->attrs[0].value.u.strvalue[0] = 'T';
    EXPECT_EQ(s(text->u.strvalue), "text");
    kiv_variant_free(text);

    bool signal = false;
    // Index 2 is the type-5 entry, the only one added with the signal flag set.
    ASSERT_EQ(kiv_md_attribute_list_get_signal(list, 2, &signal), 0);
    EXPECT_TRUE(signal);
    // Index checks: the count itself is out of range.
    EXPECT_EQ(kiv_md_attribute_list_get_id(list, 6, &id), -4);
    // With six entries, 6 is the first index out of range; it gives -4, while a null list or
    // output gives -3.
    EXPECT_TRUE(log.contains("kiv_md_attribute_list_get_id: index is out of range"));
    EXPECT_EQ(kiv_md_attribute_list_get_signal(list, 6, &signal), -4);
    EXPECT_EQ(kiv_md_attribute_list_get_value(list, 6, &text), -4);
    EXPECT_EQ(kiv_md_attribute_list_remove(list, 6), -4);
    EXPECT_TRUE(log.contains("kiv_md_attribute_list_remove: index is out of range"));
    EXPECT_EQ(kiv_md_attribute_list_get_id(nullptr, 0, &id), -3);
    EXPECT_TRUE(log.contains("kiv_md_attribute_list_get_id: list/id is NULL"));
    EXPECT_EQ(kiv_md_attribute_list_size(list, nullptr), -3);
    EXPECT_EQ(kiv_md_attribute_list_add(list, 1, nullptr, false), -3);
    EXPECT_TRUE(log.contains("kiv_md_attribute_list_add: list/value is NULL"));

    // Removal keeps the order of the others; the last removal empties the list for good reuse.
    ASSERT_EQ(kiv_md_attribute_list_remove(list, 1), 0);
    // Removing index 1 (id 2) shifts the rest down without reordering, so the ids now read 1, 3,
    // 4, 5, 1, the last being the repeated id.
    uint32_t ids[5] = {};
    for (uint64_t i = 0; i < 5; ++i)
        ASSERT_EQ(kiv_md_attribute_list_get_id(list, i, &ids[i]), 0);
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 3u);
    EXPECT_EQ(ids[4], 1u);
    // Draining from the front ends with the attrs pointer back at null, the same state as a new
    // list, so a later add starts a fresh array.
    while (list->num_attrs)
        ASSERT_EQ(kiv_md_attribute_list_remove(list, 0), 0);
    EXPECT_EQ(list->attrs, nullptr);
    kiv_variant_t again = variant(KIV_DATA_TYPE_UINT8);
    ASSERT_EQ(kiv_md_attribute_list_add(list, 9, &again, true), 0);
    ASSERT_EQ(kiv_md_attribute_list_get_id(list, 0, &id), 0);
    EXPECT_EQ(id, 9u);
    kiv_md_attribute_list_free(list);
    kiv_md_attribute_list_free(nullptr);
    // kiv_md_attr_list_free is also called with null and must take it without effect.
    kiv_md_attr_list_free(nullptr);

    // The daemon calls test the running client, after their pointer.
    kiv_md_attribute_list_t* got = reinterpret_cast<kiv_md_attribute_list_t*>(1);
    // With a valid output pointer the call gets as far as the start check and answers -2, and the
    // output keeps the bogus value 1.
    EXPECT_EQ(kiv_md_get_attributes(1, &got), -2);
    EXPECT_EQ(got, reinterpret_cast<kiv_md_attribute_list_t*>(1));
    EXPECT_TRUE(log.contains("kiv_md_get_attributes called before kiv_init"));
    // A null list pointer gives -3 and not -2, so this null check runs before the start check.
    EXPECT_EQ(kiv_md_get_attr(1, nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_md_get_attr called with NULL attributes list pointer"));
    EXPECT_EQ(kiv_md_set_attributes(1, nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_md_set_attributes: attrs is NULL"));
    EXPECT_EQ(kiv_md_set_attr(1, nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_md_set_attr: attrs is NULL"));
    // kiv_md_clear_attr has no pointer to check, so its only answer before the start is -2.
    EXPECT_EQ(kiv_md_clear_attr(1), -2);
    EXPECT_TRUE(log.contains("kiv_md_clear_attr called before kiv_init"));
}

// Builds an application info record and adds sub-applications, checking range limits, duplicate
// rejection, one log line per refusal, and the stored fields.
TEST(ClientNeighbors, ApplicationInfoAndSubApplications)
{
    LogCapture log;
    kiv_app_info* info = nullptr;
    // The name is checked before the output pointer; each null has its own message.
    EXPECT_EQ(kiv_app_info_create(nullptr, &info), -3);
    EXPECT_TRUE(log.contains("NULL app_name in kiv_app_info_create"));
    EXPECT_EQ(kiv_app_info_create(u("phone"), nullptr), -3);
    EXPECT_TRUE(log.contains("NULL app_info in kiv_app_info_create"));
    ASSERT_EQ(kiv_app_info_create(u("phone"), &info), 0);
    EXPECT_EQ(s(info->app_name), "phone");
    EXPECT_EQ(info->sub_apps.num_sub_apps, 0u);

    // The accepted cases mark the limits: app_type runs from 1 to 254, vlan from 0 to 4094,
    // priority from 0 to 7 and dscp from 0 to 63. Out-of-range values give -4, while an app_type
    // already present gives -3.
    struct Sub {
        unsigned app_type, vlan, prio, dscp;
        int rc;
        const char* message;
    } subs[] = {
        {1, 4094, 7, 63, 0, nullptr},
        {254, 0, 0, 0, 0, nullptr},
        {0, 1, 1, 1, -4, "kiv_nghbr_app_info_add_sub_app: invalid app_type: 0"},
        {255, 1, 1, 1, -4, "kiv_nghbr_app_info_add_sub_app: invalid app_type: 255"},
        {2, 4095, 1, 1, -4, "kiv_nghbr_app_info_add_sub_app: invalid vlan_id: 4095"},
        {2, 1, 8, 1, -4, "kiv_nghbr_app_info_add_sub_app: invalid l2_priority: 8"},
        {2, 1, 1, 64, -4, "kiv_nghbr_app_info_add_sub_app: invalid dscp: 64"},
        {2, 4095, 8, 64, -4, "invalid vlan_id: 4095"}, // only the first bad value is reported
        {1, 10, 1, 1, -3, "kiv_nghbr_app_info_add_sub_app: app_type already present: 1"},
        {3, 100, 5, 46, 0, nullptr},
    };
    for (const Sub& c : subs) {
        SCOPED_TRACE(c.app_type);
        // Each call gets its own capture so that counting the lines with the function's name sees
        // only that call's output.
        LogCapture one;
        EXPECT_EQ(kiv_nghbr_app_info_add_sub_app(info, uint8_t(c.app_type), true, false, uint16_t(c.vlan), uint8_t(c.prio),
                                                 uint8_t(c.dscp)),
                  c.rc);
        if (c.message) {
            // Even the case with three bad values logs a single line, naming the vlan, which is
            // the first value checked.
            EXPECT_EQ(one.count("kiv_nghbr_app_info_add_sub_app"), 1) << "one line, for the first bad value";
        }
        // An accepted case has no message and passes at once; a refused case must have logged its
        // own message.
        const bool found = !c.message || one.contains(c.message);
        EXPECT_TRUE(found);
    }
    // Only the three accepted entries remain, in the order they were added, so index 2 is app_type
    // 3.
    ASSERT_EQ(info->sub_apps.num_sub_apps, 3u);
    const kiv_sub_app_t& first = info->sub_apps.sub_apps[0];
    EXPECT_EQ(first.app_type, 1);
    // The first boolean argument is stored as unknown_flag and the second as tagged_flag, as the
    // true/false pair passed in shows.
    EXPECT_TRUE(first.unknown_flag);
    EXPECT_FALSE(first.tagged_flag);
    EXPECT_EQ(first.vlan_id, 4094);
    EXPECT_EQ(first.l2_priority, 7);
    EXPECT_EQ(first.dscp, 63);
    EXPECT_EQ(info->sub_apps.sub_apps[2].dscp, 46);
    // A null record is refused with -3 before any of the values are checked.
    EXPECT_EQ(kiv_nghbr_app_info_add_sub_app(nullptr, 1, false, false, 0, 0, 0), -3);
    EXPECT_TRUE(log.contains("kiv_nghbr_app_info_add_sub_app: app_info cannot be NULL"));
    kiv_app_info_free(info);
    kiv_app_info_free(nullptr);
}

// Shows that the endpoint record is checked locally before the started state: missing or empty
// fields give -3, and only a complete record reaches the -2 of the start check.
TEST(ClientNeighbors, EndpointInfoChecksComeBeforeTheStart)
{
    LogCapture log;
    EXPECT_EQ(kiv_endpoint_info_create(nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_endpoint_info_create() cannot be called with a NULL ep_info"));
    kiv_endpoint_info_t* ep = nullptr;
    // A new record has all its text fields null, which is what makes the first set call report
    // every required field.
    ASSERT_EQ(kiv_endpoint_info_create(&ep), 0);
    EXPECT_EQ(ep->chassis_name, nullptr);
    EXPECT_EQ(ep->device_info.model_name, nullptr);

    EXPECT_EQ(kiv_nghbr_set_endpoint_info(ep), -3);
    // All the missing required fields are listed in one message, in a fixed order, not only the
    // first one found.
    EXPECT_TRUE(log.contains("kiv_nghbr_set_endpoint_info() failed, missing parameters : chassis_name model_name sw_rev"));
    // Uses a writable heap copy, because the test later blanks and then restores the first byte of
    // this field in place.
    ep->chassis_name = reinterpret_cast<unsigned char*>(strdup("sw1"));
    EXPECT_EQ(kiv_nghbr_set_endpoint_info(ep), -3);
    EXPECT_TRUE(log.contains("kiv_nghbr_set_endpoint_info() failed, missing parameters : model_name sw_rev"));
    ep->device_info.model_name = reinterpret_cast<unsigned char*>(strdup("m"));
    ep->device_info.sw_rev = reinterpret_cast<unsigned char*>(strdup("1.0"));
    // An empty chassis name is caught as a separate case, after the check that the field is
    // present.
    ep->chassis_name[0] = 0;
    EXPECT_EQ(kiv_nghbr_set_endpoint_info(ep), -3);
    EXPECT_TRUE(log.contains("chassis_name cannot be empty"));
    ep->chassis_name[0] = 's';
    // With every field present and non-empty the call gets past the local checks, and the only
    // thing left to refuse it is the start check.
    EXPECT_EQ(kiv_nghbr_set_endpoint_info(ep), -2) << "a complete record reaches the started test";
    kiv_endpoint_info_free(ep);

    // Starts the output at the bogus value 1 so that the refusal below can be seen to leave it
    // untouched.
    kiv_nghbr_list_t* list = reinterpret_cast<kiv_nghbr_list_t*>(1);
    EXPECT_EQ(kiv_nghbr_get_all(&list), -2);
    EXPECT_EQ(list, reinterpret_cast<kiv_nghbr_list_t*>(1)) << "the output is untouched";
    EXPECT_TRUE(log.contains("kiv_nghbr_get_all cannot be called before kiv_init()"));
    // A null output gives -3 even before the start, so this null check runs first.
    EXPECT_EQ(kiv_nghbr_get_by_if(1, nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_nghbr_get_by_if cannot be called with NULL nghbrs"));
    EXPECT_EQ(kiv_nghbr_set_snmp_info(nullptr), -3);
    EXPECT_TRUE(log.contains("Cannot call kiv_nghbr_set_snmp_info with a NULL snmp_info"));
    kiv_location_list_t* locations = reinterpret_cast<kiv_location_list_t*>(1);
    {
        // The location calls refuse with -2 and -3 but write nothing to the log, so the capture
        // stays empty.
        LogCapture quiet;
        EXPECT_EQ(kiv_location_get_all(&locations), -2);
        EXPECT_EQ(kiv_location_get_best(nullptr), -3);
        EXPECT_EQ(quiet.text(), "");
    }
    EXPECT_EQ(locations, reinterpret_cast<kiv_location_list_t*>(1));
    // Each neighbour and location free takes null without effect.
    kiv_nghbr_free(nullptr);
    kiv_nghbr_list_free(nullptr);
    kiv_location_free(nullptr);
    kiv_location_list_free(nullptr);
    kiv_app_spec_tlv_list_free(nullptr);
}

// Covers the path-trace configuration records: session defaults and setters, profile types with
// their own validated fields, reverse discovery and target records, and init of a remote initiator
// record.
TEST(ClientPathTrace, ConfigurationRecords)
{
    LogCapture log;
    kiv_hs_session_conf_t* session = nullptr;
    EXPECT_EQ(kiv_hs_session_conf_create(nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_hs_session_conf_create: Cannot create the requested structure, parameter provided is invalid"));
    ASSERT_EQ(kiv_hs_session_conf_create(&session), 0);
    // These are the defaults that kiv_hs_session_conf_create fills in, which differ from the
    // all-zero state that kiv_hs_session_conf_init gives later.
    EXPECT_EQ(session->response_timeout_s, 14u);
    EXPECT_EQ(session->inactivity_timeout_s, 50u);
    EXPECT_EQ(session->session_duration_s, 120u);
    EXPECT_EQ(session->collect_period_s, 15u);
    EXPECT_EQ(session->hs_report_cache_size, 2u);
    // Pairs each setter with a pointer to the field it writes and the name it logs; the logged
    // name uses the longer session_conf form, not the setter's own name.
    struct Setter {
        kiv_err_t (*set)(kiv_hs_session_conf_t*, uint32_t);
        uint32_t kiv_hs_session_conf_t::*field;
        const char* name;
    } setters[] = {
        {kiv_hs_set_response_timeout_s, &kiv_hs_session_conf_t::response_timeout_s, "kiv_hs_session_conf_set_response_timeout_s"},
        {kiv_hs_set_inactivity_timeout_s, &kiv_hs_session_conf_t::inactivity_timeout_s, "kiv_hs_session_conf_set_inactivity_timeout_s"},
        {kiv_hs_set_session_duration_s, &kiv_hs_session_conf_t::session_duration_s, "kiv_hs_session_conf_set_session_duration_s"},
        {kiv_hs_set_collect_period_s, &kiv_hs_session_conf_t::collect_period_s, "kiv_hs_session_conf_set_collect_period_s"},
        {kiv_hs_set_hs_report_cache_size, &kiv_hs_session_conf_t::hs_report_cache_size, "kiv_hs_session_conf_set_hs_report_cache_size"},
    };
    for (const Setter& st : setters) {
        SCOPED_TRACE(st.name);
        // The session setters have no upper limit, so a value near the top of uint32_t is stored
        // as given.
        ASSERT_EQ(st.set(session, 4000000000u), 0) << "no range test";
        EXPECT_EQ(session->*st.field, 4000000000u);
        EXPECT_EQ(st.set(nullptr, 1), -3);
        EXPECT_TRUE(log.contains(std::string(st.name) + ": session_conf cannot be NULL"));
    }
    // kiv_hs_session_conf_init sets all five fields to zero rather than back to the defaults that
    // create gives.
    kiv_hs_session_conf_init(session);
    EXPECT_EQ(session->response_timeout_s + session->inactivity_timeout_s + session->session_duration_s +
                  session->collect_period_s + session->hs_report_cache_size,
              0u);
    // kiv_hs_session_conf_init takes null without effect.
    kiv_hs_session_conf_init(nullptr);
    kiv_hs_session_conf_free(session);

    kiv_hs_profile_conf_t* profile = nullptr;
    ASSERT_EQ(kiv_hs_profile_conf_create(&profile), 0);
    // A new profile has the hop discovery type, which has none of the TCP or RTP fields.
    EXPECT_EQ(profile->profile_type, KIV_HS_PROFILE_HOP_DISCOVERY);
    {
        LogCapture quiet;
        EXPECT_EQ(kiv_hs_set_monitoring_interval_s(profile, 15), -3) << "type 6 has no interval";
        // 500 is also outside the dropout range, yet the refusal is silent, so the profile type is
        // checked before the value and logs nothing.
        EXPECT_EQ(kiv_hs_set_max_dropout(profile, 500), -3) << "the profile is tested before the value";
        EXPECT_EQ(kiv_hs_set_rtp_clock_freq(profile, u("90000")), -3);
        EXPECT_EQ(quiet.text(), "");
    }
    // The accepted intervals are 10, 15 and 120; 12 lies between accepted values but is still
    // refused, so the check is not a plain range.
    struct Interval {
        uint32_t value;
        int rc;
    } intervals[] = {{10, 0}, {15, 0}, {120, 0}, {5, -3}, {12, -3}, {125, -3}, {0, -3}};
    ASSERT_EQ(kiv_hs_set_profile_type(profile, KIV_HS_PROFILE_VM_TCP), 0);
    for (const Interval& i : intervals) {
        SCOPED_TRACE(i.value);
        LogCapture one;
        EXPECT_EQ(kiv_hs_set_monitoring_interval_s(profile, i.value), i.rc);
        if (i.rc) {
            EXPECT_TRUE(one.contains("kiv_hs_set_monitoring_interval_s: invalid value " + std::to_string(i.value)));
        } else {
            // An accepted interval is stored in the vm_tcp member of the union, matching the type
            // chosen just before.
            EXPECT_EQ(profile->u.vm_tcp.monitoring_interval_s, i.value);
        }
    }

    ASSERT_EQ(kiv_hs_set_profile_type(profile, KIV_HS_PROFILE_VM_RTP), 0);
    // Each RTP limit is given with its setter, its field in vm_rtp, its lowest and highest
    // accepted values and its logged name; dropout and reorder run from 1 to 20 and min_sequence
    // from 2 to 10.
    struct Limit {
        kiv_err_t (*set)(kiv_hs_profile_conf_t*, uint32_t);
        uint32_t kiv_hs_vm_rtp_conf_t::*field;
        uint32_t low, high;
        const char* name;
    } limits[] = {
        {kiv_hs_set_max_dropout, &kiv_hs_vm_rtp_conf_t::max_dropout, 1, 20, "kiv_hs_set_max_dropout"},
        {kiv_hs_set_max_reorder, &kiv_hs_vm_rtp_conf_t::max_reorder, 1, 20, "kiv_hs_set_max_reorder"},
        {kiv_hs_set_min_sequence, &kiv_hs_vm_rtp_conf_t::min_sequence, 2, 10, "kiv_hs_set_min_sequence"},
    };
    for (const Limit& l : limits) {
        SCOPED_TRACE(l.name);
        ASSERT_EQ(l.set(profile, l.low), 0);
        ASSERT_EQ(l.set(profile, l.high), 0);
        EXPECT_EQ(profile->u.vm_rtp.*l.field, l.high);
        // One below the low limit (0, or 1 for min_sequence) is refused, and the message carries
        // the refused number.
        EXPECT_EQ(l.set(profile, l.low - 1), -3);
        EXPECT_TRUE(log.contains(std::string(l.name) + ": invalid value " + std::to_string(l.low - 1)));
        EXPECT_EQ(l.set(profile, l.high + 1), -3);
        // The value above the limit is refused too, and the field still holds the high value
        // stored before.
        EXPECT_EQ(profile->u.vm_rtp.*l.field, l.high) << "a refused value is not stored";
        EXPECT_EQ(l.set(nullptr, l.low), -3);
    }
    // The RTP profile also has a monitoring interval, and 20 is accepted there.
    ASSERT_EQ(kiv_hs_set_monitoring_interval_s(profile, 20), 0);
    ASSERT_EQ(kiv_hs_set_rtp_clock_freq(profile, u("90000")), 0);
    // A second clock frequency replaces the first, and the text is stored exactly as given.
    ASSERT_EQ(kiv_hs_set_rtp_clock_freq(profile, u("8000")), 0);
    EXPECT_EQ(s(profile->u.vm_rtp.clock_freq), "8000");
    // A new type, even the same one, starts from nothing.
    ASSERT_EQ(kiv_hs_set_profile_type(profile, KIV_HS_PROFILE_VM_RTP), 0);
    // Setting the type again resets the union, so every RTP field reads null or 0 afterwards.
    EXPECT_EQ(profile->u.vm_rtp.clock_freq, nullptr);
    EXPECT_EQ(profile->u.vm_rtp.monitoring_interval_s, 0u);
    EXPECT_EQ(profile->u.vm_rtp.max_dropout, 0u);
    EXPECT_EQ(profile->u.vm_rtp.min_sequence, 0u);
    // Leaves a clock string in the record, so the profile is freed while it holds one.
    ASSERT_EQ(kiv_hs_set_rtp_clock_freq(profile, u("90000")), 0);
    kiv_hs_profile_conf_free(profile);
    kiv_hs_profile_conf_free(nullptr);

    kiv_hs_reverse_discovery_conf_t* discovery = nullptr;
    ASSERT_EQ(kiv_hs_reverse_discovery_conf_create(&discovery), 0);
    // A new discovery record starts with a timeout of 10, and the setter stores any value it is
    // given.
    EXPECT_EQ(discovery->discovery_timeout_s, 10u);
    ASSERT_EQ(kiv_hs_set_discovery_timeout_s(discovery, 3), 0);
    EXPECT_EQ(discovery->discovery_timeout_s, 3u);
    EXPECT_EQ(kiv_hs_set_discovery_timeout_s(nullptr, 3), -3);
    kiv_hs_reverse_discovery_conf_free(discovery);

    kiv_hs_reverse_target_conf_t* target = nullptr;
    const kiv_netaddr_t proxy = v4(9000);
    {
        LogCapture quiet;
        // Both null gives -3 and logs nothing.
        EXPECT_EQ(kiv_hs_reverse_target_conf_create(nullptr, nullptr), -3) << "the address is tested first";
        EXPECT_EQ(quiet.text(), "");
    }
    ASSERT_EQ(kiv_hs_reverse_target_conf_create(&target, &proxy), 0);
    // Only the sockaddr_in part is compared, since v4 fills an IPv4 address; any bytes past it are
    // not checked.
    EXPECT_EQ(std::memcmp(&target->proxy_addr, &proxy, sizeof(sockaddr_in)), 0);
    kiv_hs_reverse_target_conf_free(target);

    kiv_hs_remote_initiator_conf_t remote;
    // Filling with 0xFF makes sure that init itself writes the null pointer, instead of the check
    // passing on memory that was zero already.
    std::memset(&remote, 0xFF, sizeof remote);
    kiv_hs_remote_initiator_conf_init(&remote);
    EXPECT_EQ(remote.remote_initiator, nullptr);
    kiv_hs_remote_initiator_conf_free(nullptr);
}

// Pins the fixed -11 answers of the path-trace report and remote initiator calls, and the order in
// which session creation checks null pointers, the remote initiator and the started state.
TEST(ClientPathTrace, FixedAnswersAndChecksBeforeTheStart)
{
    kiv_hs_remote_initiator_conf_t remote{};
    // These calls answer -11 whatever they are given, null pointers included.
    EXPECT_EQ(kiv_hs_remote_initiator_conf_create(nullptr), -11);
    EXPECT_EQ(kiv_hs_report_credentials_create(nullptr), -11);
    EXPECT_EQ(kiv_hs_report_credentials_set_username(nullptr, nullptr), -11);
    EXPECT_EQ(kiv_hs_report_credentials_set_password(nullptr, nullptr), -11);
    EXPECT_EQ(kiv_hs_report_upload(1, 2, nullptr, nullptr), -11);
    EXPECT_EQ(kiv_event_attr_hs_report_upload_handler_set(nullptr, nullptr), -11);
    // The remote initiator setters refuse a zeroed record with -3, even when the text given is
    // valid.
    EXPECT_EQ(kiv_hs_set_remote_initiator_host(&remote, u("h")), -3);
    EXPECT_EQ(kiv_hs_set_remote_initiator_description(&remote, u("d")), -3);
    EXPECT_EQ(kiv_hs_set_remote_initiator_userid(&remote, u("u")), -3);
    EXPECT_EQ(kiv_hs_set_remote_initiator_passwd(&remote, u("p")), -3);
    kiv_hs_report_credentials_free(nullptr);

    kiv_hs_session_conf_t session{};
    kiv_handle_t handle = 0;
    // Passing a remote initiator gives -11 even though the library is not started, so that test
    // comes before the start check.
    EXPECT_EQ(kiv_hs_create_session(1, &session, nullptr, &remote, &handle), -11) << "even before kiv_init";
    // A null session config beats everything, giving -3 before the remote initiator or start
    // checks.
    EXPECT_EQ(kiv_hs_create_session(1, nullptr, nullptr, &remote, &handle), -3) << "the null check comes first";
    // Without a remote initiator the call gets as far as the start check and answers -2.
    EXPECT_EQ(kiv_hs_create_session(1, &session, nullptr, nullptr, &handle), -2);
    kiv_hs_reverse_discovery_conf_t discovery{};
    // Auto reverse sessions need a discovery config; with one given, the call goes on to the start
    // check and answers -2.
    EXPECT_EQ(kiv_hs_create_reverse_session_auto(1, &session, nullptr, nullptr, &handle), -3);
    EXPECT_EQ(kiv_hs_create_reverse_session_auto(1, &session, nullptr, &discovery, &handle), -2);
    EXPECT_EQ(kiv_hs_create_reverse_session_targeted(1, &session, nullptr, nullptr, &handle), -3);
    // Starts the report pointer at the bogus value 1 so its reset can be seen.
    unsigned char* report = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(kiv_hs_get_report(1, 1, &report), -2);
    EXPECT_EQ(report, nullptr) << "the output is cleared first";
    EXPECT_EQ(kiv_hs_get_report(1, 1, nullptr), -3);
    EXPECT_EQ(kiv_hs_destroy_session(1), -2);
    // A null status output gives -3 even before the start.
    EXPECT_EQ(kiv_hs_get_session_status(1, nullptr), -3);
}

// Covers service discovery: query attributes and their copy into queries, query handles and their
// life cycle before the start, start-state answers, and reading a result's backend id and a deep
// copy of its properties.
TEST(ClientServiceDiscovery, AttributesResultsAndChecksBeforeTheStart)
{
    LogCapture log;
    kiv_sd_query_attr* attr = nullptr;
    EXPECT_EQ(kiv_sd_query_attr_create(nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_sd_query_attr_create called with a NULL attr"));
    ASSERT_EQ(kiv_sd_query_attr_create(&attr), 0);
    // A new attribute has no network interface chosen, marked by UINT64_MAX; a query made without
    // attributes gets the same value.
    EXPECT_EQ(attr->netif, UINT64_MAX);
    EXPECT_EQ(attr->type, KIV_SD_BACKEND_TYPE_NOT_SPEC);
    EXPECT_EQ(attr->backend, 0u);
    ASSERT_EQ(kiv_sd_query_attr_set_backend(attr, KIV_SD_BACKEND_TYPE_DNS_SD, 77), 0);
    ASSERT_EQ(kiv_sd_query_attr_set_netif(attr, 3), 0);
    EXPECT_EQ(attr->type, KIV_SD_BACKEND_TYPE_DNS_SD);
    EXPECT_EQ(attr->backend, 77u);
    EXPECT_EQ(attr->netif, 3u);
    EXPECT_EQ(kiv_sd_query_attr_set_backend(nullptr, KIV_SD_BACKEND_TYPE_DNS_SD, 1), -3);
    EXPECT_TRUE(log.contains("kiv_sd_query_attr_set_backend called with a NULL attr parameter"));
    EXPECT_EQ(kiv_sd_query_attr_set_netif(nullptr, 1), -3);
    EXPECT_TRUE(log.contains("kiv_sd_query_attr_set_netif called with a NULL attr parameter"));

    // Starts the query at the bogus value 1 so its reset on refusal can be seen.
    kiv_sd_query* query = reinterpret_cast<kiv_sd_query*>(1);
    EXPECT_EQ(kiv_sd_query_create(nullptr, nullptr, nullptr, nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_sd_query_create called with NULL query"));
    EXPECT_EQ(kiv_sd_query_create(nullptr, nullptr, nullptr, &query), -3);
    EXPECT_EQ(query, nullptr);
    EXPECT_TRUE(log.contains("kiv_sd_query_create called with NULL service_type"));
    // The attributes are copied by value into query->attr, so freeing attr afterwards leaves the
    // query's backend and netif intact.
    ASSERT_EQ(kiv_sd_query_create(u("_sip._udp"), nullptr, attr, &query), 0);
    EXPECT_EQ(s(query->service_type), "_sip._udp");
    EXPECT_EQ(query->domain_search, nullptr);
    EXPECT_EQ(query->attr.backend, 77u);
    EXPECT_EQ(query->attr.netif, 3u);
    kiv_sd_query* second = nullptr;
    ASSERT_EQ(kiv_sd_query_create(u("_sip._udp"), u("example.org"), nullptr, &second), 0);
    // Each new query gets the next handle, one above the previous one.
    EXPECT_EQ(second->handle, query->handle + 1);
    EXPECT_EQ(second->attr.netif, UINT64_MAX);
    kiv_sd_query_attr_free(attr);

    EXPECT_EQ(kiv_sd_query_execute(query), -2);
    EXPECT_TRUE(log.contains("kiv_sd_query_execute called but KIV is not initialized"));
    // Cancel is answered from local query state with -19, even before the start.
    EXPECT_EQ(kiv_sd_query_cancel(query), -19) << "never executed";
    EXPECT_TRUE(log.contains("kiv_sd_query_cancel called with a query not executed"));
    // Destroy works before the start and releases the query, so the pointer afterwards names no
    // live query.
    EXPECT_EQ(kiv_sd_query_destroy(query), 0);
    EXPECT_EQ(kiv_sd_query_destroy(query), -3) << "the pointer of a destroyed query is refused, not read";
    EXPECT_TRUE(log.contains("kiv_sd_query_destroy called with an invalid query handle"));
    // The same pointer that gave -2 while the query was alive now gives -3, so the handle is
    // checked before the start state.
    EXPECT_EQ(kiv_sd_query_execute(query), -3);
    EXPECT_TRUE(log.contains("kiv_sd_query_execute called with an invalid query handle"));
    EXPECT_EQ(kiv_sd_query_destroy(second), 0);
    EXPECT_EQ(kiv_sd_query_execute(nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_sd_query_execute called with NULL query"));
    EXPECT_EQ(kiv_sd_query_destroy(nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_sd_query_destroy called with a NULL query"));

    EXPECT_EQ(kiv_sd_discover_service_types(nullptr, nullptr), -2) << "the start is tested first";
    EXPECT_TRUE(log.contains("kiv_sd_discover_service_types called before kiv_init"));
    kiv_sd_backend_list_t* backends = reinterpret_cast<kiv_sd_backend_list_t*>(1);
    // Unlike kiv_nghbr_get_all, this call clears its output to null even while refusing with -2.
    EXPECT_EQ(kiv_sd_backend_get_all(&backends), -2);
    EXPECT_EQ(backends, nullptr);
    EXPECT_TRUE(log.contains("kiv_sd_backend_get_all called before kiv_init"));
    EXPECT_EQ(kiv_sd_service_type_get_all(nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_sd_service_type_get_all called with NULL types"));

    // Results: extension checks and a deep copy of the properties.
    kiv_sd_query_result_t result{};
    // With no extension attached, the backend id read is refused with -3.
    uint64_t backend = 0;
    kiv_binary_map_t* props = reinterpret_cast<kiv_binary_map_t*>(1);
    EXPECT_EQ(kiv_sd_query_result_get_backend_id(&result, &backend), -3);
    EXPECT_TRUE(log.contains("kiv_sd_query_result_get_backend_id called with NULL extension"));
    EXPECT_EQ(kiv_sd_query_result_get_properties(nullptr, &props), -3);
    EXPECT_TRUE(log.contains("kiv_sd_query_result_get_properties called with NULL result"));
    kiv_sd_query_result_ext_t ext{};
    ext.backend_id = 0x1122334455667788ull;
    ASSERT_EQ(kiv_binary_map_create(&props), 0);
    const kiv_buff_val_t value{3, const_cast<unsigned char*>(u("abc"))};
    ASSERT_EQ(kiv_binary_map_add(props, u("txt"), &value), 0);
    // ext gets a struct copy of props and so shares its items array; freeing props at the end
    // releases them, and ext itself lives on the stack.
    ext.properties = *props;
    result.extension = &ext;
    // A null output is checked after the extension, and it has its own message.
    EXPECT_EQ(kiv_sd_query_result_get_backend_id(&result, nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_sd_query_result_get_backend_id called with NULL backend_id"));
    ASSERT_EQ(kiv_sd_query_result_get_backend_id(&result, &backend), 0);
    EXPECT_EQ(backend, ext.backend_id);
    kiv_binary_map_t* copy = nullptr;
    ASSERT_EQ(kiv_sd_query_result_get_properties(&result, &copy), 0);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->num_items, 1u);
    // The copy has its own items array, so it must be freed apart from props, as done below.
    EXPECT_NE(copy->items, props->items);
    // The value is read using its stored length, because the bytes are not terminated.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(copy->items[0].value.data), copy->items[0].value.data_len), "abc");
    kiv_binary_map_free(copy);
    kiv_binary_map_free(props);
}

// Covers the registration request, cancel and response records: creation, flag setters, app data
// replacement, redirect lists, and the answers of the registration and handler calls before the
// start.
TEST(ClientRegistration, AttributeRecords)
{
    LogCapture log;
    const kiv_netaddr_t dest = v4(5060);
    kiv_reg_request_attr_t* request = nullptr;
    // A null service type is refused with -3, and the message names attr, service_type and dst
    // together.
    EXPECT_EQ(kiv_reg_request_attr_create(&request, nullptr, &dest), -3);
    EXPECT_TRUE(log.contains("kiv_reg_request_attr_create cannot be called with NULL attr, service_type or dst"));
    ASSERT_EQ(kiv_reg_request_attr_create(&request, u("_svc"), &dest), 0);
    EXPECT_EQ(s(request->service_type), "_svc");
    EXPECT_EQ(std::memcmp(&request->dest, &dest, sizeof dest), 0);
    // A new request has both send flags off and no app data until they are set.
    EXPECT_FALSE(request->send_neighbors);
    EXPECT_EQ(request->app_data.data_len, 0u);
    ASSERT_EQ(kiv_reg_request_attr_set_send_nghbr(request, true), 0);
    ASSERT_EQ(kiv_reg_request_attr_set_send_loc(request, true), 0);
    EXPECT_TRUE(request->send_neighbors && request->send_locations);
    EXPECT_EQ(kiv_reg_request_attr_set_send_loc(nullptr, true), -3);

    // Setting app data twice keeps only the second copy; a length without bytes is refused.
    const kiv_buff_val_t one{3, const_cast<unsigned char*>(u("one"))};
    // Length 4 with a null data pointer is the case described above as a length without bytes.
    const kiv_buff_val_t two{5, const_cast<unsigned char*>(u("two22"))};
    const kiv_buff_val_t broken{4, nullptr};
    kiv_reg_cancel_attr_t* cancel = nullptr;
    kiv_reg_response_attr_t* response = nullptr;
    ASSERT_EQ(kiv_reg_cancel_attr_create(&cancel, 9), 0);
    ASSERT_EQ(kiv_reg_response_attr_create(&response, 9, KIV_REG_TERMINATE), 0);
    // slots point at each record's app_data field, and setters wraps the three typed setters
    // behind void* so one loop checks all three; captureless lambdas convert to plain function
    // pointers.
    kiv_buff_val_t* slots[] = {&request->app_data, &cancel->app_data, &response->app_data};
    kiv_err_t (*setters[])(void*, const kiv_buff_val_t*) = {
        [](void* a, const kiv_buff_val_t* d) { return kiv_reg_request_attr_set_app_data(static_cast<kiv_reg_request_attr_t*>(a), d); },
        [](void* a, const kiv_buff_val_t* d) { return kiv_reg_cancel_attr_set_app_data(static_cast<kiv_reg_cancel_attr_t*>(a), d); },
        [](void* a, const kiv_buff_val_t* d) { return kiv_reg_response_attr_set_app_data(static_cast<kiv_reg_response_attr_t*>(a), d); },
    };
    void* records[] = {request, cancel, response};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(setters[i](records[i], &one), 0);
        // The second set replaces the first, and the stored bytes are a copy, since the pointer
        // differs from the caller's.
        ASSERT_EQ(setters[i](records[i], &two), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(slots[i]->data), slots[i]->data_len), "two22");
        EXPECT_NE(slots[i]->data, two.data);
        // Refused app data leaves the stored value alone; the length is still 5 after the self-set
        // below.
        EXPECT_EQ(setters[i](records[i], &broken), -3);
        EXPECT_EQ(setters[i](records[i], nullptr), -3);
        EXPECT_EQ(setters[i](records[i], slots[i]), 0) << "the record's own data may be given";
        EXPECT_EQ(slots[i]->data_len, 5u);
    }
    // Each record type logs its own message for null or invalid app data.
    EXPECT_TRUE(log.contains("kiv_reg_cancel_attr_set_app_data cannot be called with NULL attr or invalid app_data"));
    EXPECT_TRUE(log.contains("kiv_reg_response_attr_set_app_data cannot be called with NULL attr, app_data or invalid app_data"));

    // Redirects: only on redirect responses, and then copied.
    kiv_netaddr_t addrs[2] = {v4(1), v4(2)};
    // A list of two addresses, used both on a terminate response and on a redirect response.
    const kiv_netaddr_list_t redirects{2, addrs};
    // A response of any type other than redirect refuses redirects with -3 and keeps an empty
    // list.
    EXPECT_EQ(kiv_reg_response_attr_set_redirects(response, &redirects), -3);
    EXPECT_TRUE(log.contains("kiv_reg_response_attr_set_redirects cannot be called when type is not KIV_REG_REDIRECT"));
    EXPECT_EQ(response->redirects.num_addrs, 0u);
    kiv_reg_response_attr_t* redirect = nullptr;
    ASSERT_EQ(kiv_reg_response_attr_create(&redirect, 9, KIV_REG_REDIRECT), 0);
    const kiv_netaddr_list_t invalid{2, nullptr};
    // A count of 2 with a null array is refused as invalid.
    EXPECT_EQ(kiv_reg_response_attr_set_redirects(redirect, &invalid), -3);
    EXPECT_TRUE(log.contains("kiv_reg_response_attr_set_redirects cannot be called with NULL attr, redirects or invalid redirects"));
    ASSERT_EQ(kiv_reg_response_attr_set_redirects(redirect, &redirects), 0);
    ASSERT_EQ(redirect->redirects.num_addrs, 2u);
    // The addresses are copied into a new array owned by the response, and the second one matches
    // byte for byte over its IPv4 part.
    EXPECT_NE(redirect->redirects.addrs, addrs);
    EXPECT_EQ(std::memcmp(&redirect->redirects.addrs[1], &addrs[1], sizeof(sockaddr_in)), 0);

    // Before the start the operations refuse first, then look at their arguments.
    uint64_t handle = 99;
    // The handle is set to 0 even though the call is refused for not being started.
    EXPECT_EQ(kiv_reg_request(request, &handle), -2);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(log.contains("kiv_reg_request cannot be called before kiv_init()"));
    // kiv_reg_request answers -3 for a null attr, while cancel, respond and terminate below answer
    // -2 for null.
    EXPECT_EQ(kiv_reg_request(nullptr, &handle), -3);
    EXPECT_TRUE(log.contains("kiv_reg_request cannot be called with NULL attr or NULL request_handle"));
    EXPECT_EQ(kiv_reg_cancel(nullptr), -2);
    EXPECT_EQ(kiv_reg_respond(nullptr), -2);
    EXPECT_EQ(kiv_reg_terminate(nullptr), -2);
    EXPECT_EQ(kiv_reg_client_close(1), -2);
    EXPECT_EQ(kiv_reg_server_close(1), -2);
    EXPECT_EQ(kiv_reg_register_service_types(nullptr), -2);
    EXPECT_TRUE(log.contains("kiv_reg_server_close cannot be called before kiv_init()"));
    kiv_event_attr_t* events = nullptr;
    ASSERT_EQ(kiv_event_attr_create(&events), 0);
    // With a valid event record the handler setter gets as far as the start check and answers -2;
    // a null record gives -3.
    EXPECT_EQ(kiv_event_attr_reg_request_handler_set(events, nullptr), -2);
    EXPECT_TRUE(log.contains("kiv_event_attr_reg_request_handler_set cannot be called before kiv_init()"));
    EXPECT_EQ(kiv_event_attr_reg_request_handler_set(nullptr, nullptr), -3);
    // The response handler setter refuses a null record with -3 and its own message.
    EXPECT_EQ(kiv_event_attr_reg_resp_handler_set(nullptr, nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_event_attr_reg_resp_handler_set called with NULL attr"));
    kiv_event_attr_free(events);

    // Each record is freed once; the request free also takes null without effect.
    kiv_reg_request_attr_free(request);
    kiv_reg_cancel_attr_free(cancel);
    kiv_reg_response_attr_free(response);
    kiv_reg_response_attr_free(redirect);
    kiv_reg_request_attr_free(nullptr);
}

// Each handler setter must refuse a null record, subscribe every event bit of its family when
// given a handler, and remove all of them again when given null.
TEST(ClientEventHandlers, SettersNeedAttributesAndNullRemoves)
{
    kiv_event_attr_t* attr = nullptr;
    ASSERT_EQ(kiv_event_attr_create(&attr), 0);
    // Captureless lambdas, so a unary plus can turn each into a plain function pointer; a
    // conditional between a closure and nullptr would have no common type.
    auto nghbr = [](kiv_event, const kiv_nghbr_t*, kiv_event_ctx) {};
    auto loc = [](kiv_event, const kiv_location_t*, kiv_event_ctx) {};
    auto vm = [](kiv_event, const kiv_vm_report_info_t*, kiv_event_ctx) {};
    auto thr = [](kiv_event, kiv_handle_t, const kiv_threshold_data_t*, kiv_event_ctx) {};
    auto hsr = [](kiv_event, const kiv_hs_report_info_t*, kiv_event_ctx) {};
    auto hss = [](kiv_event, const kiv_hs_statusevent_t*, kiv_event_ctx) {};
    auto sdq = [](kiv_event, kiv_sd_query*, const kiv_sd_query_result_list_t*, kiv_err_t, kiv_event_ctx) {};
    auto sdt = [](kiv_event, kiv_err_t, uint64_t, const kiv_string_list_t*, kiv_event_ctx) {};
    auto rsp = [](kiv_event, const kiv_reg_response_clt_attr_t*, kiv_err_t, kiv_event_ctx) {};
    auto con = [](kiv_event, const kiv_reg_connection_attr_t*, kiv_err_t, kiv_event_ctx) {};
    auto can = [](kiv_event, const kiv_reg_cancel_srv_attr_t*, kiv_err_t, kiv_event_ctx) {};
    // std::function holds setters that capture the handler lambdas by reference; code labels the
    // trace and bits lists the events one handler must subscribe.
    struct Setter {
        std::function<kiv_err_t(kiv_event_attr_t*, bool)> set;
        uint32_t code;
        std::vector<uint32_t> bits;
    } setters[] = {
        {[&](kiv_event_attr_t* a, bool on) { return kiv_event_attr_nghbr_handler_set(a, on ? +nghbr : nullptr); },
         KIV_EVENT_NGHBR_ALL, {KIV_EVENT_NGHBR_ARRIVED, KIV_EVENT_NGHBR_CHANGED, KIV_EVENT_NGHBR_DEPARTED}},
        {[&](kiv_event_attr_t* a, bool on) { return kiv_event_attr_location_handler_set(a, on ? +loc : nullptr); },
         KIV_EVENT_LOCATION_ALL, {KIV_EVENT_BEST_LOCATION_CHANGED, KIV_EVENT_LOCATION_CHANGED}},
        {[&](kiv_event_attr_t* a, bool on) { return kiv_event_attr_vm_report_handler_set(a, on ? +vm : nullptr); },
         KIV_EVENT_VM_REPORT_READY, {KIV_EVENT_VM_REPORT_READY}},
        {[&](kiv_event_attr_t* a, bool on) { return kiv_event_attr_threshold_handler_set(a, on ? +thr : nullptr); },
         KIV_EVENT_THRESHOLD_ALL, {KIV_EVENT_THRESHOLD_TRIGGERED, KIV_EVENT_THRESHOLD_CLEARED}},
        {[&](kiv_event_attr_t* a, bool on) { return kiv_event_attr_hs_report_handler_set(a, on ? +hsr : nullptr); },
         KIV_EVENT_HS_REPORT_READY, {KIV_EVENT_HS_REPORT_READY}},
        {[&](kiv_event_attr_t* a, bool on) { return kiv_event_attr_hs_status_handler_set(a, on ? +hss : nullptr); },
         KIV_EVENT_HS_STATUS, {KIV_EVENT_HS_ROUTE_CHANGE, KIV_EVENT_HS_FAILED}},
        {[&](kiv_event_attr_t* a, bool on) { return kiv_event_attr_sd_query_handler_set(a, on ? +sdq : nullptr); },
         KIV_EVENT_SD_QUERY_NEW_RESULT, {KIV_EVENT_SD_QUERY_NEW_RESULT}},
        {[&](kiv_event_attr_t* a, bool on) { return kiv_event_attr_sd_service_types_handler_set(a, on ? +sdt : nullptr); },
         KIV_EVENT_SD_SERVICE_TYPES_RESULT, {KIV_EVENT_SD_SERVICE_TYPES_RESULT}},
        {[&](kiv_event_attr_t* a, bool on) { return kiv_event_attr_reg_resp_handler_set(a, on ? +rsp : nullptr); },
         KIV_EVENT_SR_REG_RESPONSE_ALL, {KIV_EVENT_SR_REG_RESPONSE, KIV_EVENT_SR_REG_TERMINATION}},
        {[&](kiv_event_attr_t* a, bool on) { return kiv_event_attr_reg_connection_handler_set(a, on ? +con : nullptr); },
         KIV_EVENT_SR_CONNECTION_ALL, {KIV_EVENT_SR_SERVER_CONNECTION_LOST, KIV_EVENT_SR_CLIENT_CONNECTION_LOST}},
        {[&](kiv_event_attr_t* a, bool on) { return kiv_event_attr_reg_cancel_handler_set(a, on ? +can : nullptr); },
         KIV_EVENT_SR_REG_CANCELLATION, {KIV_EVENT_SR_REG_CANCELLATION}},
    };
    for (const Setter& st : setters) {
        SCOPED_TRACE(st.code);
        // A null record is refused with -3 before the handler is looked at.
        EXPECT_EQ(st.set(nullptr, true), -3);
        ASSERT_EQ(st.set(attr, true), 0);
        for (uint32_t bit : st.bits)
            EXPECT_TRUE(attr->hasSubscriptionForEvent(bit));
        // The count is taken while the handler is set, so it can be checked after removal.
        const int before = attr->getSubscriptionCount();
        ASSERT_EQ(st.set(attr, false), 0);
        for (uint32_t bit : st.bits)
            EXPECT_FALSE(attr->hasSubscriptionForEvent(bit));
        // Removing a handler lowers the count by exactly one even when it covered several event
        // bits, so the count is per handler and not per event.
        EXPECT_EQ(attr->getSubscriptionCount(), before - 1);
    }
    kiv_event_attr_free(attr);
}
