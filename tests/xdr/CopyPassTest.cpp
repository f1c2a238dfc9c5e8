// The copy pass against the codec's round trip (encode, then decode) on the records where a
// bitwise copy and a decoded record differ: addresses with fields the wire does not carry,
// empty lists and byte arrays whose pointers are set, rebuilt indexes, the largest lists and
// strings, and the records the writer refuses.
#include "XdrTestSupport.h"

#include "xdr/CivicIndex.h"
#include "xdr/XdrRecord.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace xdrtest;

namespace {

// The round trip's record beside the copy pass's: same encoding, same size counted, same
// addresses byte for byte; the copy shares nothing with its source (the source is freed first).
template <class T>
void expectCopyIsRoundTrip(T& source, const std::function<void(const T& decoded, const T& copy)>& more = {})
{
    const QByteArray bytes = kiv::encodeXdr(source);
    ASSERT_FALSE(bytes.isEmpty());
    kiv::XdrRecord<T> decoded;
    ASSERT_TRUE(kiv::decodeXdr(bytes, decoded.value));
    kiv::XdrRecord<T> copy;
    std::uint64_t size = 0;
    ASSERT_TRUE(kiv::copyXdrRecord(source, copy.value, &size));
    EXPECT_EQ(size, std::uint64_t(bytes.size()));
    kiv::freeXdrRecord(source);
    EXPECT_EQ(kiv::encodeXdr(copy.value), bytes);
    EXPECT_EQ(print(copy.value), print(decoded.value));
    if (more)
        more(decoded.value, copy.value);
}

kiv_netaddr_t scopedIpv6()
{
    kiv_netaddr_t a = ipv6("fe80::1", 161);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_flowinfo = htonl(0x12345);
    in6->sin6_scope_id = 7;
    return a;
}

kiv_netaddr_t* addresses(std::initializer_list<kiv_netaddr_t> list)
{
    auto* out = static_cast<kiv_netaddr_t*>(calloc(list.size(), sizeof(kiv_netaddr_t)));
    std::size_t i = 0;
    for (const kiv_netaddr_t& a : list)
        out[i++] = a;
    return out;
}

} // namespace

TEST(CopyPass, NeighbourLikeItsRoundTrip)
{
    struct Case {
        const char* name;
        std::function<void(kiv_nghbr_t&)> fill;
    };
    const Case cases[] = {
        {"empty", [](kiv_nghbr_t&) {}},
        {"nested and full",
         [](kiv_nghbr_t& n) {
             n.netif_id = 3;
             n.chassis_name = udup("sw-1");
             n.local_if_name = udup("");
             n.remote_if_name = udup("Gi0/1");
             n.physical_addr.hw_family = KIV_PHYSADDR_AF_MAC6;
             n.net_addr = ipv4("192.0.2.9", 0);
             n.addresses.addrs = addresses({ipv4("192.0.2.9", 0), ipv6("2001:db8::2", 0)});
             n.addresses.num_addrs = 2;
             n.device_info.model_name = udup("model");
             n.spec_tlvs.tlvs = static_cast<kiv_app_spec_tlv_t*>(calloc(2, sizeof(kiv_app_spec_tlv_t)));
             n.spec_tlvs.num_tlvs = 2;
             n.spec_tlvs.tlvs[0].tag = 9;
             n.spec_tlvs.tlvs[0].value = static_cast<unsigned char*>(malloc(3));
             std::memcpy(n.spec_tlvs.tlvs[0].value, "abc", 3);
             n.spec_tlvs.tlvs[0].value_len = 3;
         }},
        // A decode carries an address's family, port and bytes only.
        {"address with scope and flow label",
         [](kiv_nghbr_t& n) {
             n.net_addr = scopedIpv6();
             n.mgmt_addresses.addrs = addresses({scopedIpv6()});
             n.mgmt_addresses.num_addrs = 1;
         }},
        // Pointers beside a zero count or length: a decode leaves them null.
        {"empty list and byte array with blocks",
         [](kiv_nghbr_t& n) {
             n.mgmt_addresses.addrs = addresses({ipv4("192.0.2.1", 0)});
             n.mgmt_addresses.num_addrs = 0;
             n.spec_tlvs.tlvs = static_cast<kiv_app_spec_tlv_t*>(calloc(1, sizeof(kiv_app_spec_tlv_t)));
             n.spec_tlvs.num_tlvs = 1;
             n.spec_tlvs.tlvs[0].value = static_cast<unsigned char*>(malloc(4));
             n.spec_tlvs.tlvs[0].value_len = 0;
         }},
        // The largest list and string the writer takes.
        {"maximal",
         [](kiv_nghbr_t& n) {
             n.addresses.addrs = static_cast<kiv_netaddr_t*>(calloc(kiv::CppXdr::MAX_ARRAY, sizeof(kiv_netaddr_t)));
             n.addresses.num_addrs = kiv::CppXdr::MAX_ARRAY;
             for (std::uint32_t i = 0; i < kiv::CppXdr::MAX_ARRAY; ++i)
                 n.addresses.addrs[i] = ipv4("10.0.0.1", std::uint16_t(i));
             const std::string longText(kiv::CppXdr::MAX_STRING, 'x');
             n.chassis_name = udup(longText.c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kiv_nghbr_t n{};
        c.fill(n);
        expectCopyIsRoundTrip<kiv_nghbr_t>(n, [](const kiv_nghbr_t& decoded, const kiv_nghbr_t& copy) {
            EXPECT_EQ(std::memcmp(&decoded.net_addr, &copy.net_addr, sizeof copy.net_addr), 0);
            EXPECT_EQ(copy.mgmt_addresses.addrs == nullptr, decoded.mgmt_addresses.addrs == nullptr);
            for (std::size_t i = 0; i < copy.mgmt_addresses.num_addrs; ++i)
                EXPECT_EQ(std::memcmp(&decoded.mgmt_addresses.addrs[i], &copy.mgmt_addresses.addrs[i], sizeof(kiv_netaddr_t)), 0);
            for (std::size_t i = 0; i < copy.spec_tlvs.num_tlvs; ++i)
                EXPECT_EQ(copy.spec_tlvs.tlvs[i].value == nullptr, decoded.spec_tlvs.tlvs[i].value == nullptr);
        });
    }
}

// The civic index of a copy points into the copy's own elements, as a decode rebuilds it.
TEST(CopyPass, LocationRebuildsItsCivicIndex)
{
    kiv_psb_loc_t report{};
    report.id = strdup("sw-1@Gi0/1");
    kiv_location_t& l = report.location;
    l.elin = udup("5551234567");
    l.civic = static_cast<kiv_loc_civic_t*>(calloc(1, sizeof(kiv_loc_civic_t)));
    l.civic->country_code[0] = 'D';
    l.civic->country_code[1] = 'E';
    l.civic->num_catypes = 2;
    l.civic->catypes = static_cast<kiv_loc_catype_t*>(calloc(2, sizeof(kiv_loc_catype_t)));
    l.civic->catypes[0].catype = 3;
    l.civic->catypes[0].u.strvalue = udup("Berlin");
    l.civic->catypes[1].catype = 19;
    l.civic->catypes[1].u.strvalue = udup("7");
    kiv::rebuildCivicIndex(*l.civic);
    expectCopyIsRoundTrip<kiv_psb_loc_t>(report, [](const kiv_psb_loc_t&, const kiv_psb_loc_t& copy) {
        const kiv_loc_civic_t& civic = *copy.location.civic;
        EXPECT_EQ(civic.catype_index[3], &civic.catypes[0]);
        EXPECT_EQ(civic.catype_index[19], &civic.catypes[1]);
        EXPECT_EQ(civic.catype_index[4], nullptr);
    });
}

// A take hands the source's own blocks over: the record and the size that the copy gives, and
// the source left empty.
TEST(CopyPass, TakeGivesWhatTheCopyGives)
{
    kiv_nghbr_t n{};
    n.chassis_name = udup("sw-1");
    n.remote_if_name = udup("Gi0/1");
    n.addresses.addrs = addresses({ipv4("192.0.2.9", 0), ipv6("2001:db8::2", 0)});
    n.addresses.num_addrs = 2;
    n.device_info.model_name = udup("model");
    kiv::XdrRecord<kiv_nghbr_t> copy, taken;
    std::uint64_t copied = 0, took = 0;
    ASSERT_TRUE(kiv::copyXdrRecord(n, copy.value, &copied));
    unsigned char* const chassis = n.chassis_name;
    ASSERT_TRUE(kiv::takeXdrRecord(n, taken.value, &took));
    EXPECT_EQ(took, copied);
    EXPECT_EQ(taken.value.chassis_name, chassis);
    EXPECT_EQ(kiv::encodeXdr(taken.value), kiv::encodeXdr(copy.value));
    kiv_nghbr_t zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&n, &zero, sizeof n), 0);
}

// What the writer refuses the copy refuses: the destination is left zero-filled, nothing leaks,
// and the source is untouched.
TEST(CopyPass, RefusesWhatTheWriterRefuses)
{
    struct Case {
        const char* name;
        std::function<void(kiv_nghbr_t&)> spoil;
    };
    const Case cases[] = {
        {"list past the limit",
         [](kiv_nghbr_t& n) {
             n.addresses.addrs = static_cast<kiv_netaddr_t*>(calloc(kiv::CppXdr::MAX_ARRAY + 1, sizeof(kiv_netaddr_t)));
             n.addresses.num_addrs = kiv::CppXdr::MAX_ARRAY + 1;
         }},
        {"string past the limit",
         [](kiv_nghbr_t& n) { n.remote_if_name = udup(std::string(kiv::CppXdr::MAX_STRING + 1, 'y').c_str()); }},
        {"list without its elements", [](kiv_nghbr_t& n) { n.vlan_info_tags.num_tags = 2; }},
        {"byte array without its bytes",
         [](kiv_nghbr_t& n) {
             n.spec_tlvs.tlvs = static_cast<kiv_app_spec_tlv_t*>(calloc(1, sizeof(kiv_app_spec_tlv_t)));
             n.spec_tlvs.num_tlvs = 1;
             n.spec_tlvs.tlvs[0].value_len = 5;
         }},
        {"unknown address family", [](kiv_nghbr_t& n) { n.net_addr.ss_family = AF_UNIX; }},
    };
    LogCapture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kiv_nghbr_t n{};
        // Copies made before the refusal are released with it.
        n.chassis_name = udup("before");
        n.mgmt_addresses.addrs = addresses({ipv4("192.0.2.1", 0)});
        n.mgmt_addresses.num_addrs = 1;
        c.spoil(n);
        EXPECT_FALSE(encodes(n));
        kiv_nghbr_t copy;
        std::memset(&copy, 0xAB, sizeof copy);
        EXPECT_FALSE(kiv::copyXdrRecord(n, copy));
        kiv_nghbr_t zero;
        std::memset(&zero, 0, sizeof zero);
        EXPECT_EQ(std::memcmp(&copy, &zero, sizeof copy), 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(n.chassis_name), "before");
        // A take refuses it too, and leaves the source as it was.
        kiv_nghbr_t taken;
        std::memset(&taken, 0, sizeof taken);
        unsigned char* const chassis = n.chassis_name;
        EXPECT_FALSE(kiv::takeXdrRecord(n, taken));
        EXPECT_EQ(n.chassis_name, chassis);
        EXPECT_EQ(std::memcmp(&taken, &zero, sizeof taken), 0);
        n.vlan_info_tags.num_tags = 0;
        if (n.spec_tlvs.num_tlvs)
            n.spec_tlvs.tlvs[0].value_len = 0;
        n.net_addr.ss_family = 0;
        kiv::freeXdrRecord(n);
    }
}
