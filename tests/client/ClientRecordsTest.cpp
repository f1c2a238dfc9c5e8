// Maps, session and flow attributes, client attributes and credentials: local record work.

#include "../rpc/LogCapture.h"
#include "kiv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Casts a C string to the unsigned-char text the kiv calls take, without copying, so the literal
// must outlive the call.
const unsigned char* u(const char* text) { return reinterpret_cast<const unsigned char*>(text); }
// Converts library text back to std::string; null becomes "<null>", so an assertion can tell a
// null value from an empty one (as the check at 177 does).
std::string s(const unsigned char* text) { return text ? reinterpret_cast<const char*>(text) : "<null>"; }

// Returns the map's keys in the order kiv_map_keys gives them, copied into std::string; the loop's
// null check turns a missing list into an empty vector.
std::vector<std::string> keysOf(const kiv_map_t* map)
{
    kiv_string_list_t* keys = nullptr;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void.
    EXPECT_EQ(kiv_map_keys(map, &keys), 0);
    std::vector<std::string> out;
    for (size_t i = 0; keys && i < keys->num_strings; ++i)
        out.push_back(s(keys->strings[i]));
    // The key list belongs to the caller; it is freed once its strings are copied out.
    kiv_string_list_free(keys);
    return out;
}

} // namespace

// The keys go in as c, a, b, A, so the unsorted result at 52 shows insertion order, and "A" beside
// "a" shows keys are case-sensitive.
TEST(ClientMap, KeepsInsertionOrderAndUniqueCaseSensitiveKeys)
{
    kiv_map_t* map = nullptr;
    ASSERT_EQ(kiv_map_create(&map), 0);
    EXPECT_TRUE(keysOf(map).empty());
    ASSERT_EQ(kiv_map_add(map, u("c"), u("3")), 0);
    ASSERT_EQ(kiv_map_add(map, u("a"), u("1")), 0);
    ASSERT_EQ(kiv_map_add(map, u("b"), u("2")), 0);
    ASSERT_EQ(kiv_map_add(map, u("A"), u("upper")), 0);
    {
        LogCapture log;
        // A duplicate key is refused rather than overwriting; the read at 55 still finds "1".
        EXPECT_EQ(kiv_map_add(map, u("a"), u("again")), -3);
        EXPECT_TRUE(log.contains("kiv_map_add: key 'a' already in the map"));
        // An empty key is refused under the same message as a null key.
        EXPECT_EQ(kiv_map_add(map, u(""), u("x")), -3);
        EXPECT_TRUE(log.contains("kiv_map_add: key is NULL or its length is 0"));
        EXPECT_EQ(kiv_map_add(map, u("z"), nullptr), -3);
        EXPECT_TRUE(log.contains("kiv_map_add: value is NULL"));
        EXPECT_EQ(kiv_map_add(nullptr, u("z"), u("x")), -3);
        EXPECT_TRUE(log.contains("kiv_map_add: map is NULL"));
    }
    // The four refused adds left the map as it was.
    EXPECT_EQ(keysOf(map), (std::vector<std::string>{"c", "a", "b", "A"}));

    unsigned char* value = nullptr;
    // The value handed out is the caller's to release with std::free.
    ASSERT_EQ(kiv_map_get(map, u("a"), &value), 0);
    EXPECT_EQ(s(value), "1") << "the first value stays";
    std::free(value);
    {
        LogCapture log;
        // A missing key fails with -3 without logging, unlike the null output pointer at 62, which
        // is logged.
        EXPECT_EQ(kiv_map_get(map, u("missing"), &value), -3);
        EXPECT_EQ(log.text(), "") << "a missing key is not logged";
        EXPECT_EQ(kiv_map_get(map, u("a"), nullptr), -3);
        EXPECT_TRUE(log.contains("kiv_map_get: value is NULL"));
        EXPECT_EQ(kiv_map_remove(map, u("missing")), -3);
    }

    // Removing a middle key keeps the rest in their order.
    ASSERT_EQ(kiv_map_remove(map, u("a")), 0);
    EXPECT_EQ(keysOf(map), (std::vector<std::string>{"c", "b", "A"}));
    uint64_t size = 0;
    ASSERT_EQ(kiv_map_size(map, &size), 0);
    EXPECT_EQ(size, 3u);
    // Clearing empties the map but keeps it usable, as the size read right after shows.
    ASSERT_EQ(kiv_map_clear(map), 0);
    ASSERT_EQ(kiv_map_size(map, &size), 0);
    EXPECT_EQ(size, 0u);

    // The only item goes, and the map takes items again.
    ASSERT_EQ(kiv_map_add(map, u("k"), u("v")), 0);
    ASSERT_EQ(kiv_map_remove(map, u("k")), 0);
    ASSERT_EQ(kiv_map_size(map, &size), 0);
    EXPECT_EQ(size, 0u);
    // Removing the last item leaves items null, and the add at 82 shows the map grows again from
    // that state.
    EXPECT_EQ(map->items, nullptr);
    ASSERT_EQ(kiv_map_add(map, u("k"), u("v2")), 0);
    EXPECT_EQ(keysOf(map), std::vector<std::string>{"k"});
    kiv_map_free(map);
    // Freeing null is accepted.
    kiv_map_free(nullptr);
}

TEST(ClientMap, BinaryValuesAreCopiedAndBoundedBy204800Bytes)
{
    kiv_binary_map_t* map = nullptr;
    ASSERT_EQ(kiv_binary_map_create(&map), 0);
    unsigned char bytes[] = {0, 1, 2, 0, 255};
    // The record holds an explicit length, so the embedded zero bytes count as data.
    kiv_buff_val_t value{sizeof bytes, bytes};
    ASSERT_EQ(kiv_binary_map_add(map, u("blob"), &value), 0);
    // The source changes after the add, yet the read at 104-106 still finds 0 first, so the map
    // stored a copy.
    bytes[0] = 9; // the map holds its own copy

    // One byte over the limit: 204801 bytes of 7.
    std::vector<unsigned char> big(204801, 7);
    kiv_buff_val_t tooBig{big.size(), big.data()};
    // The oversized value is refused; the same buffer cut to 204800 bytes is accepted at 101, so
    // the bound is inclusive.
    EXPECT_EQ(kiv_binary_map_add(map, u("big"), &tooBig), KIV_ERR_PARAMETER_TOO_BIG);
    tooBig.data_len = 204800;
    EXPECT_EQ(kiv_binary_map_add(map, u("limit"), &tooBig), 0);

    kiv_buff_val_t* out = nullptr;
    ASSERT_EQ(kiv_binary_map_get(map, u("blob"), &out), 0);
    ASSERT_EQ(out->data_len, sizeof bytes);
    // The stored bytes must still equal the array's original 0, 1, 2, 0, 255.
    EXPECT_EQ(std::memcmp(out->data, "\0\1\2\0\377", 5), 0);
    kiv_buff_val_free(out);
    uint64_t size = 0;
    ASSERT_EQ(kiv_binary_map_size(map, &size), 0);
    // Only "blob" and "limit" went in; "big" was refused.
    EXPECT_EQ(size, 2u) << "the refused value left the map unchanged";
    ASSERT_EQ(kiv_binary_map_remove(map, u("blob")), 0);
    ASSERT_EQ(kiv_binary_map_get(map, u("limit"), &out), 0);
    EXPECT_EQ(out->data_len, 204800u);
    kiv_buff_val_free(out);
    kiv_binary_map_free(map);
}

TEST(ClientAttributes, FlowAcquisitionAndStatus)
{
    kiv_flow_attr_t* attr = nullptr;
    ASSERT_EQ(kiv_flow_attr_create(&attr), 0);
    EXPECT_EQ(kiv_flow_get_attr_acquisition_type(attr), KIV_FLOW_NONE);
    // Status is preset to 3, so reading 0 proves the get wrote the fresh record's status.
    kiv_flow_status status = KIV_FLOW_STATUS_3;
    ASSERT_EQ(kiv_flow_get_status(attr, &status), 0);
    EXPECT_EQ(status, KIV_FLOW_STATUS_0);

    // Only intervals 1, 5 and 10 are accepted for cooked RTP acquisition.
    for (uint16_t interval : {1, 5, 10})
        EXPECT_EQ(kiv_flow_set_attr_rtp_cooked(attr, interval), 0) << interval;
    {
        LogCapture log;
        // Neighbours of each allowed value are refused with -3.
        for (uint16_t interval : {0, 2, 4, 6, 9, 11})
            EXPECT_EQ(kiv_flow_set_attr_rtp_cooked(attr, interval), -3) << interval;
        EXPECT_TRUE(log.contains("kiv_flow_set_attr_rtp_cooked: invalid interval (only 1, 5 and 10 are allowed)"));
    }
    uint16_t interval = 0;
    ASSERT_EQ(kiv_flow_get_attr_acquisition_interval(attr, &interval), 0);
    // The last accepted interval, 10, survives the refusals that followed it.
    EXPECT_EQ(interval, 10) << "refused intervals changed nothing";

    // Switching to raw TCP makes the interval not applicable, so its read fails with -3 at 143.
    ASSERT_EQ(kiv_flow_set_attr_tcp_raw(attr), 0);
    EXPECT_EQ(kiv_flow_get_attr_acquisition_type(attr), KIV_FLOW_TCP_RAW);
    {
        LogCapture log;
        EXPECT_EQ(kiv_flow_get_attr_acquisition_interval(attr, &interval), -3);
        EXPECT_TRUE(log.contains("kiv_flow_get_attr_acquisition_interval: not applicable"));
        // A null attribute yields KIV_FLOW_NONE plus a log line instead of an error code.
        EXPECT_EQ(kiv_flow_get_attr_acquisition_type(nullptr), KIV_FLOW_NONE);
        EXPECT_TRUE(log.contains("kiv_flow_get_attr_acquisition_type: flow_attr is NULL"));
    }
    ASSERT_EQ(kiv_flow_set_attr_rtp_raw(attr), 0);
    EXPECT_EQ(kiv_flow_get_attr_acquisition_type(attr), KIV_FLOW_RTP_RAW);

    // Statuses 0 to 6 are accepted and 7 is refused; the last accepted value, 6, is the one read
    // back.
    for (uint32_t st = 0; st <= 6; ++st)
        EXPECT_EQ(kiv_flow_set_status(attr, kiv_flow_status(st)), 0);
    EXPECT_EQ(kiv_flow_set_status(attr, kiv_flow_status(7)), -3);
    ASSERT_EQ(kiv_flow_get_status(attr, &status), 0);
    EXPECT_EQ(status, KIV_FLOW_STATUS_6);
    kiv_flow_attr_free(attr);
}

TEST(ClientAttributes, PropertiesAreDeepCopies)
{
    kiv_session_attr_t* attr = nullptr;
    ASSERT_EQ(kiv_session_attr_create(&attr), 0);
    kiv_map_t* props = nullptr;
    // The get hands out a new map that the caller frees (at 169 and 184).
    ASSERT_EQ(kiv_session_attr_get_properties(attr, &props), 0);
    EXPECT_EQ(props->num_items, 0u);
    ASSERT_EQ(kiv_map_add(props, u("codec"), u("opus")), 0);
    ASSERT_EQ(kiv_map_add(props, u("empty"), u("")), 0);
    // The record keeps its own copy: props is freed next, yet 174 still finds both keys.
    ASSERT_EQ(kiv_session_attr_set_properties(attr, props), 0);
    kiv_map_free(props);

    // Setting the record's own map keeps its properties.
    ASSERT_EQ(kiv_session_attr_set_properties(attr, &attr->properties), 0);
    ASSERT_EQ(kiv_session_attr_get_properties(attr, &props), 0);
    EXPECT_EQ(keysOf(props), (std::vector<std::string>{"codec", "empty"}));
    unsigned char* value = nullptr;
    ASSERT_EQ(kiv_map_get(props, u("empty"), &value), 0);
    EXPECT_EQ(s(value), "") << "an empty text stays empty, not null";
    std::free(value);

    // An empty map clears them.
    kiv_map_clear(props);
    ASSERT_EQ(kiv_session_attr_set_properties(attr, props), 0);
    EXPECT_EQ(attr->properties.num_items, 0u);
    kiv_map_free(props);
    kiv_session_attr_free(attr);

    LogCapture log;
    // The messages are shared: the flow setter logs "attr_set_properties" and flow create logs
    // "kiv_attr_create".
    EXPECT_EQ(kiv_flow_attr_set_properties(nullptr, nullptr), -3);
    EXPECT_TRUE(log.contains("attr_set_properties: attr is NULL"));
    EXPECT_EQ(kiv_flow_attr_create(nullptr), -3);
    EXPECT_TRUE(log.contains("kiv_attr_create: attr is NULL"));
}

TEST(ClientCredentials, CopiesAndMissingTrustedCa)
{
    kiv_credentials_t* creds = nullptr;
    {
        LogCapture log;
        // A null username is refused with -3, and the output stays null.
        EXPECT_EQ(kiv_credentials_create_userpass(&creds, u("dom"), nullptr, nullptr, u("pw")), -3);
        EXPECT_TRUE(log.contains("kiv_credentials_create_userpass: Username is NULL"));
        EXPECT_EQ(creds, nullptr);
    }
    ASSERT_EQ(kiv_credentials_create_userpass(&creds, u("dom"), nullptr, u("alice"), u("secret")), 0);
    // The output is preset to a non-null sentinel, so the null at 206 shows get_trustedCA cleared
    // it when returning -7 for an absent trusted CA.
    unsigned char* text = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(kiv_credentials_get_trustedCA(creds, &text), -7);
    EXPECT_EQ(text, nullptr);
    ASSERT_EQ(kiv_credentials_get_username(creds, &text), 0);
    EXPECT_EQ(s(text), "alice");
    std::free(text);

    kiv_client_attr_t* attr = nullptr;
    ASSERT_EQ(kiv_client_attr_create(&attr), 0);
    ASSERT_EQ(kiv_client_attr_set_credentials(attr, creds), 0);
    kiv_credentials_free(creds);

    kiv_credentials_t* back = nullptr;
    ASSERT_EQ(kiv_client_attr_get_credentials(attr, &back), 0);
    // An output that already holds a record has it freed first (the sanitizer sees a leak otherwise).
    ASSERT_EQ(kiv_client_attr_get_credentials(attr, &back), 0);
    // Credentials made by create_userpass read back with creds_type 1.
    EXPECT_EQ(back->creds_type, 1u);
    ASSERT_EQ(kiv_credentials_get_domain(back, &text), 0);
    EXPECT_EQ(s(text), "dom");
    std::free(text);
    // Different pointers show the domain text was copied, not shared.
    EXPECT_NE(back->domain, attr->credentials.domain) << "separately allocated";
    kiv_credentials_free(back);
    EXPECT_EQ(s(attr->credentials.u.userpass.password), "secret") << "the attribute record is intact";

    // Its own credentials given back keep them.
    ASSERT_EQ(kiv_client_attr_set_credentials(attr, &attr->credentials), 0);
    // Setting the attribute's own credentials keeps the username.
    EXPECT_EQ(s(attr->credentials.u.userpass.username), "alice");
    kiv_client_attr_free(attr);
}
