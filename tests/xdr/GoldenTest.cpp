// Wire vectors written by hand from the catalogue's layouts and examples, one
// group per catalogue family: each record encodes to exactly these bytes, the
// bytes decode back to it, and the refused forms fail both ways.
#include "XdrTestSupport.h"

#include <gtest/gtest.h>

using namespace xdrtest;

namespace {

// Encodes to the vector, and the vector decodes to a record that encodes the same.
template <class T>
void expectWire(T& record, const QByteArray& wire)
{
    // The record and the vector are compared as hex text, so a mismatch prints both byte strings
    // in readable form in the failure message.
    EXPECT_EQ(encode(record).toHex().toStdString(), wire.toHex().toStdString());
    // The decoded record is checked by encoding it again rather than field by field, so one check
    // serves every record type and still catches a decode that drops a field the writer emits.
    T back;
    ASSERT_TRUE(decode(wire, back));
    EXPECT_EQ(encode(back).toHex().toStdString(), wire.toHex().toStdString());
    // Only the decoded copy is released here, because the decode allocated its strings and lists;
    // record stays with the caller, who decides whether its blocks are owned or borrowed.
    kiv::freeXdrRecord(back);
}

// Refused by the writer, the sizer, the printer and the reader; the free pass takes it.
template <class T>
void expectRefused(T& record, const QByteArray& wire)
{
    // Every pass must reject the same record: the writer reports failure through the false return
    // of encodes, while the sizer and the printer throw CppXdrError out of handle.
    EXPECT_FALSE(encodes(record));
    kiv::CppXdrSizer sizer;
    EXPECT_THROW(sizer.handle(nullptr, record), kiv::CppXdrError);
    kiv::CppXdrToString printer;
    EXPECT_THROW(printer.handle(nullptr, record), kiv::CppXdrError);
    kiv::CppXdrDtor dtor;
    // The free pass has to accept a record that the other passes refuse, so a caller can still
    // release such a record after a failed write.
    EXPECT_NO_THROW(dtor.handle(nullptr, record));
    T back;
    // wire is the refused form as bytes, so the reader must fail on the arm too, not just the
    // writer.
    EXPECT_FALSE(decode(wire, back));
}

} // namespace

// ---- Common value records ----

TEST(GoldenCommon, PhysicalAddressArms)
{
    kiv_physaddr a{};
    // A zero-filled address has family 0 and still writes a second word; the envelope length of 8
    // counts the two words after it.
    expectWire(a, hex("00000008 00000000 00000000"));
    a.hw_family = 1;
    const unsigned char mac6[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(a.u.mac6, mac6, 6);
    // Family 1 writes its six bytes padded up to eight (nextMultipleOfFour(6) is 8) and then one
    // zero word, so the envelope counts 4 + 8 + 4 = 16.
    expectWire(a, hex("00000010 00000001 01020304 05060000 00000000"));
    a.hw_family = 2;
    const unsigned char mac8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::memcpy(a.u.mac8, mac8, 8);
    // Family 2 fills its eight bytes with no padding and gives the same envelope of 16 as family
    // 1.
    expectWire(a, hex("00000010 00000002 01020304 05060708 00000000"));
    a.hw_family = 3;
    // Family 3 has no arm.
    expectRefused(a, hex("00000008 00000003 00000000"));
}

TEST(GoldenCommon, VariantArms)
{
    // two must outlive the cases array, because the bytes arm of p points at it directly.
    unsigned char two[2] = {1, 2};
    struct Case {
        kiv_variant value;
        const char* wire;
    };
    kiv_variant s{}, d{}, l{}, p{}, ul{}, ull{}, n{}, us{}, uc{};
    s.datatype = KIV_DATA_TYPE_STRING;
    // The string arm points at a literal; expectWire frees only its decoded copy, never the record
    // it was handed.
    s.u.strvalue = reinterpret_cast<unsigned char*>(const_cast<char*>("ab"));
    d.datatype = KIV_DATA_TYPE_DOUBLE;
    d.u.dvalue = 1.5;
    l.datatype = KIV_DATA_TYPE_INT32;
    l.u.lvalue = -2;
    p.datatype = KIV_DATA_TYPE_BYTES;
    p.u.pvalue.data = two;
    p.u.pvalue.data_len = 2;
    ul.datatype = KIV_DATA_TYPE_UINT32;
    ul.u.ulvalue = 0xFFFFFFFFu;
    ull.datatype = KIV_DATA_TYPE_UINT64;
    ull.u.ullvalue = 0x100000002ull;
    n.datatype = KIV_DATA_TYPE_NETADDR;
    n.u.netaddrvalue = ipv4("10.1.2.3", 80);
    us.datatype = KIV_DATA_TYPE_UINT16;
    us.u.usvalue = 65535;
    uc.datatype = KIV_DATA_TYPE_UINT8;
    uc.u.ucvalue = 255;
    // Each vector is the envelope length, the arm number, then the value. For example, -2 becomes
    // fffffffe, 0x100000002 becomes the high word 1 followed by the low word 2, the uint16 and
    // uint8 arms still take a full word each, and the bytes arm is an inner envelope of 8 holding
    // length 2 and its padded bytes.
    Case cases[] = {
        {s, "00000010 00000000 00000001 00000002 61620000"},
        {d, "0000000c 00000001 3ff80000 00000000"},
        {l, "00000008 00000002 fffffffe"},
        {p, "00000010 00000003 00000008 00000002 01020000"},
        {ul, "00000008 00000004 ffffffff"},
        {ull, "0000000c 00000005 00000001 00000002"},
        {n, "00000010 00000006 00000002 00000050 0a010203"},
        {us, "00000008 00000007 0000ffff"},
        {uc, "00000008 00000008 000000ff"},
    };
    // The reference is non-const because expectWire takes T&; the cases hold copies of the
    // variants built above.
    for (Case& c : cases) {
        SCOPED_TRACE(c.wire);
        expectWire(c.value, hex(c.wire));
    }
    kiv_variant bad{};
    bad.datatype = static_cast<kiv_data_type>(9);
    // Arm 9 is past the last named data type, so every pass refuses it.
    expectRefused(bad, hex("00000008 00000009 00000000"));
}

TEST(GoldenCommon, MapsListsAndVersion)
{
    kiv_map empty{};
    expectWire(empty, hex("00000004 00000000"));
    kiv_map back;
    // A zero item count decodes to a null items pointer, not to an allocated empty block.
    ASSERT_TRUE(decode(hex("00000004 00000000"), back));
    EXPECT_EQ(back.items, nullptr);
    EXPECT_EQ(back.num_items, 0u);

    kiv_map_item item{udup("k"), udup("v")};
    kiv_map one{1, &item};
    // One item gives a count of 1 and an item envelope of 24. That envelope holds two strings,
    // each a presence word, a length of 1 and one byte padded to four.
    expectWire(one, hex("00000020 00000001 00000018 00000001 00000001 6b000000 00000001 00000001 76000000"));
    // Only item is freed, because one holds nothing but a pointer to this stack item.
    kiv::freeXdrRecord(item);

    unsigned char emptyText[] = "";
    unsigned char* strings[2] = {nullptr, emptyText};
    kiv_string_list list{2, strings};
    // A null string is a single zero word, while the empty string is a presence word 1 followed by
    // a length of 0.
    expectWire(list, hex("00000010 00000002 00000000 00000001 00000000"));

    kiv_version v{4, 1, 6, 0, 1234, nullptr};
    // 1234 becomes 000004d2, and the null reserved slot is written as a zero word.
    expectWire(v, hex("00000018 00000004 00000001 00000006 00000000 000004d2 00000000"));
    LogCapture log;
    kiv_version bad;
    // The first field holds 300, which does not fit its uint8, so the whole version is refused.
    EXPECT_FALSE(decode(hex("00000018 0000012c 00000001 00000006 00000000 000004d2 00000000"), bad));
    EXPECT_NE(log.text().find("XDR: Number too big to fit a uint8: 300"), std::string::npos);
}

// ---- Events and subscriptions ----

TEST(GoldenEvents, NotificationArms)
{
    kiv_event_notification gone{};
    gone.event = KIV_EVENT_DAEMON_GONE;
    // For this event the record is the event word alone, with an envelope of 4 and no member word
    // at all.
    expectWire(gone, hex("00000004 00000001"));

    std::uint64_t flow = 0x0200000000000005ull;
    kiv_event_notification destroyed{};
    destroyed.event = KIV_EVENT_FLOW_DESTROYED;
    destroyed.u.handle = &flow;
    // After the event word come a presence word 1 and the 64-bit handle as its high word 02000000
    // and its low word 00000005.
    expectWire(destroyed, hex("00000010 02bc0001 00000001 02000000 00000005"));
    kiv_event_notification back;
    ASSERT_TRUE(decode(hex("00000010 02bc0001 00000001 02000000 00000005"), back));
    ASSERT_NE(back.u.handle, nullptr);
    // The decode allocates a new handle, which freeXdrRecord releases next; flow itself stays on
    // the stack.
    EXPECT_EQ(*back.u.handle, flow);
    kiv::freeXdrRecord(back);

    kiv_event_notification noMember{};
    noMember.event = KIV_EVENT_NGHBR_ARRIVED;
    // For this event a null member is still written as a presence word of 0, and it decodes back
    // to null.
    expectWire(noMember, hex("00000008 00640001 00000000"));
    ASSERT_TRUE(decode(hex("00000008 00640001 00000000"), back));
    EXPECT_EQ(back.u.nghbr, nullptr);

    kiv_event_notification unnamed{};
    unnamed.event = static_cast<kiv_event>(0x1900008);
    // An event value with no name in the enum is written like the daemon-gone event: the event
    // word alone.
    expectWire(unnamed, hex("00000004 01900008"));

    kiv_event_notification mask{};
    mask.event = KIV_EVENT_NGHBR_ALL;
    // The same mask that the subscription below writes without trouble is refused as a
    // notification.
    expectRefused(mask, hex("00000008 00640007 00000000"));

    kiv_event_subscription sub{KIV_EVENT_NGHBR_ALL, 0};
    kiv_event_subscription_list subs{7, 1, &sub};
    // The list gives 7 and a count of 1, then the subscription in an envelope of 8 holding the
    // event word and a 0.
    expectWire(subs, hex("00000014 00000007 00000001 00000008 00640007 00000000"));
}

// ---- Client, credential, logging and protocol records ----

TEST(GoldenClient, CredentialsArms)
{
    kiv_credentials none{};
    none.domain = udup("d");
    // Type 0 writes the type word, the domain "d" as presence, length and padded byte, and then
    // two zero words.
    expectWire(none, hex("00000018 00000000 00000001 00000001 64000000 00000000 00000000"));
    kiv::freeXdrRecord(none);

    kiv_credentials userpass{};
    userpass.creds_type = 1;
    userpass.u.userpass.username = udup("u");
    userpass.u.userpass.password = udup("p");
    // The user and password arm sits in its own envelope of 24 bytes. It follows the type word and
    // two zero words and holds the two strings and a trailing zero.
    expectWire(userpass, hex("0000002c 00000001 00000000 00000000 00000018"
                             "00000001 00000001 75000000 00000001 00000001 70000000 00000000"));
    const std::string text = print(userpass).toStdString();
    EXPECT_NE(text.find("username = ***"), std::string::npos) << text;
    // The printer masks both secrets of this arm, whatever their values.
    EXPECT_NE(text.find("password = ***"), std::string::npos) << text;
    kiv::freeXdrRecord(userpass);

    unsigned char cert[1] = {0xAA};
    unsigned char key[2] = {0xBB, 0xCC};
    kiv_credentials certs{};
    certs.creds_type = 2;
    certs.u.certs.client_cert = {1, cert};
    certs.u.certs.key = {2, key};
    expectWire(certs, hex("0000002c 00000002 00000000 00000000 00000018"
                          "00000008 00000001 aa000000 00000008 00000002 bbcc0000 00000000"));
    const std::string certText = print(certs).toStdString();
    EXPECT_NE(certText.find("value = 0xaa"), std::string::npos) << certText;
    // The certificate bytes are printed, but the key bytes never appear in the text.
    EXPECT_EQ(certText.find("bbcc"), std::string::npos) << certText;

    kiv_credentials unknown{};
    unknown.creds_type = 3;
    // Type 3 has no arm.
    expectRefused(unknown, hex("00000010 00000003 00000000 00000000 00000000"));
}

TEST(GoldenClient, OlderClientAttributes)
{
    // Sent by a client that knew only the properties.
    kiv_client_attr attr;
    // An envelope of 8 covers only the leading part, so the credentials that follow decode as zero
    // and null, by the same rule as a short envelope from an older sender.
    ASSERT_TRUE(decode(hex("00000008 00000004 00000000"), attr));
    EXPECT_EQ(attr.credentials.creds_type, 0u);
    EXPECT_EQ(attr.credentials.domain, nullptr);
    EXPECT_EQ(attr.credentials.trustedCA, nullptr);

    kiv_proto proto{const_cast<char*>("ODP"), 9, 1, nullptr};
    // The name takes presence, length 3 and its padded bytes; the 9 then takes two words, followed
    // by the 1 and a zero word for the null last member.
    expectWire(proto, hex("0000001c 00000001 00000003 4f445000 00000000 00000009 00000001 00000000"));
    kiv_proto_set_status_params status{9, true};
    // The 9 takes two words here, and true goes out as the word 1.
    expectWire(status, hex("0000000c 00000000 00000009 00000001"));
}

// ---- Neighbours, applications and locations ----

TEST(GoldenLocation, CivicEntries)
{
    unsigned char bytes[5] = {1, 2, 3, 4, 5};
    kiv_loc_catype entry{};
    entry.catype = 7;
    entry.datatype = KIV_DATA_TYPE_BYTES;
    entry.len = 5;
    entry.u.pvalue = bytes;
    // The envelope of 24 holds catype 7, datatype 3, len 5, and then the byte array as its length
    // word 5 and five bytes padded to eight.
    expectWire(entry, hex("00000018 00000007 00000003 00000005 00000005 01020304 05000000"));
    // The length word of the bytes is what len becomes.
    kiv_loc_catype back;
    // The len word on the wire says 9, but the byte array says 5.
    ASSERT_TRUE(decode(hex("00000018 00000007 00000003 00000009 00000005 01020304 05000000"), back));
    // len comes from the length word of the byte array, not from the wire's own len word.
    EXPECT_EQ(back.len, 5u);
    EXPECT_EQ(0, std::memcmp(back.u.pvalue, bytes, 5));
    kiv::freeXdrRecord(back);

    entry.datatype = static_cast<kiv_data_type>(9);
    // With arm 9 the record is the catype, the datatype and two zero words.
    expectRefused(entry, hex("00000010 00000007 00000009 00000000 00000000"));

    // CAtypes 3 and 45: both decode, the index holds the first, the second is logged.
    const QByteArray civic = hex("00000034 55530000 00000002"
                                 "0000000c 00000003 00000006 00000000"
                                 "0000000c 0000002d 00000006 00000000"
                                 "00000000 00000000 00000000");
    LogCapture log;
    kiv_loc_civic decoded;
    // Each entry has an envelope of 12 holding catype, datatype 6 and a zero word; the country
    // code takes one word of four bytes.
    ASSERT_TRUE(decode(civic, decoded));
    EXPECT_EQ(decoded.country_code[0], 'U');
    EXPECT_EQ(decoded.country_code[1], 'S');
    ASSERT_EQ(decoded.num_catypes, 2u);
    EXPECT_EQ(decoded.catypes[1].catype, 45);
    // The index points into the decoded catypes array, so it is only valid while decoded is alive.
    EXPECT_EQ(decoded.catype_index[3], &decoded.catypes[0]);
    // Slots 0 to 41 other than 3 must stay null; entry 45 lands in no slot, and the decode logs it
    // instead of failing.
    for (int i = 0; i < 42; ++i) {
        if (i != 3) {
            EXPECT_EQ(decoded.catype_index[i], nullptr) << i;
        }
    }
    EXPECT_NE(log.text().find("Unknown location civic entry type 45"), std::string::npos);
    // Encoding again reproduces the vector, so the logged entry 45 is still written.
    EXPECT_EQ(encode(decoded), civic);
    kiv::freeXdrRecord(decoded);
    // The count is 16 bits in memory, yet on the wire it takes the full word 00000002.
    static_assert(sizeof(decoded.num_catypes) == 2, "the civic count is 16 bits wide");
}

TEST(GoldenLocation, LocationWithoutParts)
{
    kiv_location loc{};
    loc.change_mask = 1;
    loc.timestamp = 2;
    loc.netif_id = 3;
    loc.proto_id = 4;
    loc.usage.retransmit_allowed = true;
    loc.usage.expiry_time = 10;
    // The envelope of 84 is 21 words. The four values set above take two words each, usage comes
    // in its own envelope of 24 (true, expiry 10 in two words, then three zeros), and the parts
    // that are left unset follow as zero words.
    expectWire(loc, hex("00000054"
                        "00000000 00000001 00000000 00000002 00000000 00000003 00000000 00000004"
                        "00000018 00000001 00000000 0000000a 00000000 00000000 00000000"
                        "00000000 00000000"
                        "00000000 00000000 00000000"
                        "00000000"));
}

TEST(GoldenNeighbour, SubApplicationAndNeighbour)
{
    kiv_sub_app app{1, false, true, 100, 5, 46};
    // false and true become 0 and 1, 100 becomes 00000064 and 46 becomes 0000002e, each in a full
    // word.
    expectWire(app, hex("00000018 00000001 00000000 00000001 00000064 00000005 0000002e"));

    kiv_nghbr n{};
    n.change_mask = 0x10;
    n.netif_id = 2;
    n.chassis_name = udup("sw1");
    n.mtu = 1500;
    n.cos = 3;
    // Each begin() and end() pair of Wire frames one envelope, so the nested blocks appear in the
    // record's field order without hand-counted lengths.
    const QByteArray wire = Wire()
                                .begin()
                                .u32(0x10)
                                .u64(2)
                                .u64(0)
                                .begin().u32(0).u32(0).end()          // physical_addr
                                .u32(0).u32(0)                        // net_addr: no family
                                .str("sw1").nullString().nullString()
                                .u32(1500)
                                .begin().u64(0).u64(0).u32(0).end()   // sys_cap
                                .begin().u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).end() // phy_layer_info
                                .begin().u32(0).end()                 // vlan_info_tags
                                .begin().u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).end()
                                .u32(0)                               // ext_trust_support
                                .u32(3)                               // cos
                                .begin().u32(0).end()                 // spec_tlvs
                                .u32(0)                               // second_port_status
                                .begin().u32(0).end()                 // addresses
                                .begin().u32(0).end()                 // mgmt_addresses
                                .u32(0)                               // reserved
                                .end()
                                .bytes();
    expectWire(n, wire);
    // n owns the chassis name made by udup, which expectWire leaves alone.
    kiv::freeXdrRecord(n);
}

// ---- Sessions, flows and monitors ----

TEST(GoldenFlow, FlowAttributeArms)
{
    kiv_flow_attr attr{};
    attr.status = KIV_FLOW_STATUS_1;
    attr.vm_type = KIV_FLOW_RTP_COOKED;
    attr.rtp_cooked_interval = 5;
    // The cooked type writes one word more than the raw type, the interval 5, so its envelope is
    // 20 where the raw type's is 16.
    expectWire(attr, hex("00000014 00000001 00000002 00000005 00000004 00000000"));
    attr.vm_type = KIV_FLOW_RTP_RAW;
    expectWire(attr, hex("00000010 00000001 00000003 00000004 00000000"));
    attr.vm_type = static_cast<kiv_flow_stats_acquisition_type>(4);
    // Type 4 has no arm.
    expectRefused(attr, hex("00000010 00000001 00000004 00000004 00000000"));

    // A newer daemon's report info with a field more: skipped, the next record is intact.
    const QByteArray two = hex("00000014 00000000 00000009 00000003 00000000 cafebabe"
                               "00000010 00000000 0000000a 00000004 00000000");
    // The first envelope of 20 holds one word, cafebabe, past the fields the reader knows. The
    // envelope length lets the reader skip that word, so the second record starts on its own
    // envelope.
    kiv::CppXdrReader reader(two, false);
    kiv_vm_report_info first{}, second{};
    reader.handle(nullptr, first);
    reader.handle(nullptr, second);
    EXPECT_EQ(first.monitor_handle, 9u);
    EXPECT_EQ(first.seq_number, 3u);
    EXPECT_EQ(second.monitor_handle, 10u);
    EXPECT_EQ(second.seq_number, 4u);

    std::uint64_t handles[2] = {0x0200000000000001ull, 0x0200000000000002ull};
    kiv_flow_list flows{2, handles};
    // The count of 2 is followed by each handle as a high word and a low word.
    expectWire(flows, hex("00000014 00000002 02000000 00000001 02000000 00000002"));
}

// ---- Monitor statistics ----

namespace {

// Writes, inside one envelope, the same values that TcpReportWithoutTcpBlock puts in ip, in field
// order: the mask, DSCP value, count and mask, three TTL words, eight counters 100 to 107, and a
// trailing zero.
Wire& ipBlock(Wire& w, std::uint64_t mask)
{
    w.begin().u64(mask).u32(46).u32(1).u64(0x40).u32(64).u32(60).u32(64);
    for (int i = 0; i < 8; ++i)
        w.u64(100 + i);
    return w.u32(0).end();
}

} // namespace

TEST(GoldenStatistics, TcpReportWithoutTcpBlock)
{
    kiv_vm_stats_ip ip{};
    ip.mask = 0x3FFF;
    ip.dscp_in = 46;
    ip.dscp_num_in = 1;
    ip.dscp_mask_in = 0x40;
    ip.ttl_in = 64;
    ip.ttl_min_in = 60;
    ip.ttl_max_in = 64;
    // The table sets the counters in the order ipBlock writes 100 + i, so the order of its entries
    // must follow the wire order.
    std::uint64_t kiv_vm_stats_ip::*counters[] = {&kiv_vm_stats_ip::octets_in,        &kiv_vm_stats_ip::octets_out,
                                                  &kiv_vm_stats_ip::bit_rate_kbps_in, &kiv_vm_stats_ip::bit_rate_kbps_out,
                                                  &kiv_vm_stats_ip::pkt_count_in,     &kiv_vm_stats_ip::pkt_count_out,
                                                  &kiv_vm_stats_ip::pkt_rate_in,      &kiv_vm_stats_ip::pkt_rate_out};
    for (int i = 0; i < 8; ++i)
        ip.*counters[i] = 100 + i;
    kiv_vm_statistics stats{};
    stats.stats_type = KIV_VM_STATS_TYPE_FLOW_TCP;
    stats.flow = 1;
    stats.interval_start = 2;
    stats.interval_end = 3;
    // Only the IP block is set; the TCP block pointer stays null and is written as a zero presence
    // word.
    stats.u.flow_tcp.ip = &ip;

    Wire w;
    // Type 2, then the flow and the two interval ends as 64-bit values, then a zero word. The
    // arm's envelope then opens with presence 1 for the IP block.
    w.begin().u32(2).u64(1).u64(2).u64(3).u32(0);
    w.begin().u32(1);
    ipBlock(w, 0x3FFF);
    w.u32(0).u32(0).end(); // no TCP block, reserved
    // A zero word, then the end of the outer envelope.
    w.u32(0).end();
    expectWire(stats, w.bytes());

    stats.stats_type = static_cast<kiv_vm_stats_type>(4);
    // Type 4 has no arm, so the record ends after the common fields.
    expectRefused(stats, Wire().begin().u32(4).u64(1).u64(2).u64(3).u32(0).u32(0).end().bytes());
}

TEST(GoldenStatistics, RtpReportWithTwoSources)
{
    Wire w;
    w.begin().u32(3).u64(1).u64(2).u64(3).u32(1);
    // The IP presence word is 0, and 2 is the SSRC count.
    w.begin().u32(0).u32(2);                                   // flow_rtp: no IP block, two SSRCs
    w.begin().u32(1234).u32(0).u32(0).u32(0).u32(0).end();    // no RTP, no ES block
    // 5678 is followed by the word 1, which the decode reads as the outbound direction, and then
    // presence 1 for the RTP block.
    w.begin().u32(5678).u32(1).u32(1);                         // with an RTP block
    w.begin().u64(1).u32(2).u32(3).u32(96);
    for (int i = 0; i < 6; ++i)
        w.u64(i);
    // 255 is the largest value the uint8 field fraction_lost can hold.
    w.u32(255);                                                // fraction_lost
    w.u64(0).u64(0).u32(0).u32(0).u64(0).u32(0).u32(0).u32(0).u64(0).u32(0).u32(0).u32(0).u64(0).u32(0).u32(0);
    w.u64(0).u32(0).u64(0).u64(0).u32(0).end();
    w.u32(0).u32(0).end();
    w.u32(0).end();                                            // flow_rtp reserved
    w.u32(0).end();
    kiv_vm_statistics stats;
    ASSERT_TRUE(decode(w.bytes(), stats));
    ASSERT_EQ(stats.u.flow_rtp.num_ssrcs, 2u);
    EXPECT_EQ(stats.u.flow_rtp.ip, nullptr);
    EXPECT_EQ(stats.u.flow_rtp.ssrcs[0].ssrc, 1234u);
    EXPECT_EQ(stats.u.flow_rtp.ssrcs[0].rtp, nullptr);
    EXPECT_EQ(stats.u.flow_rtp.ssrcs[1].direction, KIV_FLOW_DIRECTION_OUTBOUND);
    ASSERT_NE(stats.u.flow_rtp.ssrcs[1].rtp, nullptr);
    EXPECT_EQ(stats.u.flow_rtp.ssrcs[1].rtp->payload_type, 96);
    EXPECT_EQ(stats.u.flow_rtp.ssrcs[1].rtp->fraction_lost, 255);
    // Encoding the decoded report again must give the vector back, including the absent blocks as
    // zero words.
    EXPECT_EQ(encode(stats), w.bytes());
    kiv::freeXdrRecord(stats);

    // The same report with fraction_lost 256.
    QByteArray bad = w.bytes();
    const QByteArray lost = hex("000000ff");
    // The first 000000ff in the vector is the fraction_lost word, because no value written before
    // it contains an ff byte.
    const int at = bad.indexOf(lost);
    ASSERT_GT(at, 0);
    bad.replace(at, 4, hex("00000100"));
    LogCapture log;
    EXPECT_FALSE(decode(bad, stats));
    // 256 does not fit the uint8, so the reader refuses the whole report.
    EXPECT_NE(log.text().find("XDR: Number too big to fit a uint8: 256"), std::string::npos);
}

// ---- Thresholds and metadata ----

TEST(GoldenMetadata, AttributesAndThresholds)
{
    kiv_md_attribute attr{};
    attr.id = 5;
    attr.value.datatype = KIV_DATA_TYPE_STRING;
    attr.signal = true;
    // The string variant with a null value is an inner envelope of 8 holding arm 0 and a zero
    // presence word; true follows as 1.
    expectWire(attr, hex("00000014 00000005 00000008 00000000 00000000 00000001"));

    // attr owns no block, so 1025 copies of it can share the vector without any freeing.
    std::vector<kiv_md_attribute> many(1025, attr);
    kiv_md_attribute_list list{1024, many.data()};
    EXPECT_TRUE(encodes(list));
    // One element past the limit of 1024 is refused by the writer.
    list.num_attrs = 1025;
    LogCapture log;
    EXPECT_FALSE(encodes(list));
    EXPECT_NE(log.text().find("XDR: array too big: 1025>1024"), std::string::npos);

    const QByteArray nullVariable = hex("00000018 00000000 00000000 00000001 00000000 00000002 00000001");
    kiv_threshold_attr threshold{nullptr, 1, 2, KIV_THRESHOLD_TYPE_SINGLE_EDGE};
    expectWire(threshold, nullVariable);
    kiv_threshold_attr back;
    ASSERT_TRUE(decode(nullVariable, back));
    EXPECT_EQ(back.threshold_variable, nullptr);
    // With the flag set, the null variable decodes to an allocated empty string rather than null.
    ASSERT_TRUE(decode(nullVariable, back, true));
    ASSERT_NE(back.threshold_variable, nullptr);
    EXPECT_STREQ(back.threshold_variable, "");
    EXPECT_EQ(back.second_value, 2u);
    kiv::freeXdrRecord(back);
}

// ---- Path trace ----

TEST(GoldenPathTrace, ProfileArmsAndCreation)
{
    kiv_hs_profile_conf profile{};
    profile.profile_type = KIV_HS_PROFILE_SYSTEM_MEMORY;
    profile.u.dummy = 9;
    // This profile writes its dummy 9 and a zero word inside an envelope of 12.
    expectWire(profile, hex("0000000c 00000004 00000009 00000000"));
    profile.profile_type = KIV_HS_PROFILE_VM_TCP;
    profile.u.vm_tcp.monitoring_interval_s = 5;
    // The VM TCP arm writes the interval 5 as two words, then two zero words.
    expectWire(profile, hex("00000014 00000000 00000008 00000005 00000000 00000000"));
    profile.profile_type = static_cast<kiv_hs_profile>(7);
    // Profile 7 has no arm.
    expectRefused(profile, hex("0000000c 00000007 00000000 00000000"));

    kiv_hs_creation_tuple t{};
    t.flow_handle = 0x0200000000000003ull;
    t.session_conf = {14, 50, 120, 15, 2, nullptr};
    t.profile_conf.profile_type = KIV_HS_PROFILE_HOP_DISCOVERY;
    // Hop discovery writes its type and two zero words. The requestor configuration block is
    // written even though nothing in it was set.
    expectWire(t, Wire()
                      .begin()
                      .u64(0x0200000000000003ull)
                      .begin().u32(14).u32(50).u32(120).u32(15).u32(2).u32(0).end()
                      .begin().u32(6).u32(0).u32(0).end()
                      .u32(0)
                      .begin().u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).end() // requestor_conf, always there
                      .end()
                      .bytes());
}

TEST(GoldenPathTrace, PrinterMasksPasswordNotUserId)
{
    kiv_hs_remote_initiator_conf conf{};
    conf.userid = udup("alice");
    conf.password = udup("hunter2");
    const std::string text = print(conf).toStdString();
    EXPECT_NE(text.find("userid = alice"), std::string::npos) << text;
    EXPECT_NE(text.find("password = ***"), std::string::npos) << text;
    // The password text must not appear anywhere in the printout, not only where the password
    // field is shown.
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    kiv::freeXdrRecord(conf);
}

// ---- Service discovery and registration ----

TEST(GoldenDiscovery, NetworkResourceArms)
{
    kiv_sd_netres_id id{};
    id.type = 0;
    id.u.ip = ipv4("10.0.0.1", 0);
    id.trans = 1;
    // Type 0 writes the address as family 2, port 0 and 0a000001, then trans 1 and a zero word.
    expectWire(id, hex("00000018 00000000 00000002 00000000 0a000001 00000001 00000000"));
    id.type = 2;
    id.u.named_instance = nullptr;
    // Type 2 writes the null named instance as a zero presence word.
    expectWire(id, hex("00000010 00000002 00000000 00000001 00000000"));
    id.type = 3;
    expectRefused(id, hex("00000010 00000003 00000000 00000001 00000000"));

    kiv_sd_query_result_list results{};
    // The result count is 32 bits, so the empty list is a single zero word in an envelope of 4.
    static_assert(sizeof(results.num_res) == 4, "the result count is 32 bits wide");
    expectWire(results, hex("00000004 00000000"));
}

TEST(GoldenRegistration, RequestWithEmptyLists)
{
    kiv_reg_request_srv_attr attr{};
    attr.request_handle = 1;
    // The handle 1 takes two words; each of the three empty lists is its own envelope of 4 holding
    // a count of 0.
    expectWire(attr, hex("00000034 00000000 00000000"
                         "00000004 00000000"
                         "00000004 00000000"
                         "00000004 00000000"
                         "00000000 00000001"
                         "00000000 00000000"
                         "00000000"));
}
