// The codec's own rules: envelopes, strings, byte arrays, lists, narrow numbers,
// addresses, the printer, and what malformed input must never do.
#include "XdrTestSupport.h"

#include "xdr/Tuple.h"
#include "xdr/XdrRecord.h"

#include <gtest/gtest.h>

#include <memory>

using namespace xdrtest;

TEST(CppXdr, ErrorTextAndConstants)
{
    EXPECT_STREQ(kiv::CppXdrError().what(), "XDR error");
    EXPECT_EQ(kiv::CppXdr::nextMultipleOfFour(0), 0u);
    EXPECT_EQ(kiv::CppXdr::nextMultipleOfFour(5), 8u);
    EXPECT_STREQ(kiv::getKivType<kiv_blob>(), "kiv_blob_t");
    EXPECT_EQ(kiv::getKivType<kiv_blob>(), kiv::getKivType<kiv_blob>());
    EXPECT_STREQ(kiv::getKivType<std::uint64_t>(), "uint64_t");
    EXPECT_STREQ(kiv::getKivType<bool>(), "bool");
    EXPECT_STREQ(kiv::getKivType<char*>(), "string");
    EXPECT_STREQ(kiv::getKivType<unsigned char*>(), "unicode");
    EXPECT_STREQ(kiv::getKivType<kiv_netaddr_t>(), "kiv_netaddr_t");
    EXPECT_STREQ(kiv::getKivType<kiv_ip_protocol>(), "kiv_ip_protocol");
    EXPECT_STREQ(kiv::getKivType<event_subscripton_type>(), "event_subscription_type_t");
}

TEST(CppXdr, EnvelopeOfOlderAndNewerSenders)
{
    // Three 32-bit fields, but the envelope holds only two: the third decodes as 0.
    kiv_vm_creation_tuple shortTuple;
    ASSERT_TRUE(decode(Wire().begin().u64(7).u32(9).end().bytes(), shortTuple));
    EXPECT_EQ(shortTuple.flow_handle, 7u);
    EXPECT_EQ(shortTuple.flags, 9u);
    EXPECT_EQ(shortTuple.monitor_period_s, 0u);

    // Four bytes more than the fields: skipped, and the next record still decodes.
    const QByteArray two = Wire().begin().u64(7).u32(9).u32(11).u32(0xDEAD).end()
                               .begin().u64(8).u32(1).u32(2).end().bytes();
    kiv::CppXdrReader reader(two, false);
    kiv_vm_creation_tuple first{}, second{};
    reader.handle(nullptr, first);
    reader.handle(nullptr, second);
    EXPECT_EQ(first.monitor_period_s, 11u);
    EXPECT_EQ(second.flow_handle, 8u);
    EXPECT_EQ(second.monitor_period_s, 2u);
    EXPECT_EQ(reader.getPosition(), std::uint32_t(two.size()));

    // An envelope that claims more than there is.
    LogCapture log;
    kiv_vm_creation_tuple tooLong;
    EXPECT_FALSE(decode(hex("00000020 00000000 00000007"), tooLong));
    EXPECT_NE(log.text().find("XDR: Struct kiv_vm_creation_tuple_t bigger than the remaining bytes: 32>8"),
              std::string::npos);
}

TEST(CppXdr, HalfConsumedBytes)
{
    LogCapture log;
    kiv_vm_getstats_tuple t;
    // The u64 fits, then two bytes are left where the u32 should be.
    EXPECT_FALSE(decode(hex("0000000a 00000000 00000001 0000"), t));
    EXPECT_NE(log.text().find("XDR: Half consumed bytes remaining"), std::string::npos);
}

TEST(CppXdr, StringLimitsAndNullness)
{
    kiv_hs_report_tuple r{};
    std::string big(kiv::CppXdr::MAX_STRING, 'x');
    r.report = udup(big.c_str());
    const QByteArray bytes = encode(r);
    EXPECT_EQ(bytes.size(), 4 + 4 + 4 + 51200);
    kiv_hs_report_tuple back;
    ASSERT_TRUE(decode(bytes, back));
    EXPECT_EQ(ustr(back.report), big);
    kiv::freeXdrRecord(back);
    kiv::freeXdrRecord(r);

    std::string tooBig(kiv::CppXdr::MAX_STRING + 1, 'y');
    r.report = udup(tooBig.c_str());
    {
        LogCapture log;
        EXPECT_FALSE(encodes(r));
        EXPECT_NE(log.text().find("XDR: String too big: 51201>51200"), std::string::npos);
    }
    kiv::freeXdrRecord(r);
    {
        LogCapture log;
        EXPECT_FALSE(decode(hex("0000000c 00000001 0000c801 00000000"), back));
        EXPECT_NE(log.text().find("XDR: String report too big: 51201>51200"), std::string::npos);
    }

    // Null and empty differ on the wire; the reader's flag turns null into empty.
    EXPECT_EQ(encode(r), hex("00000004 00000000"));
    r.report = udup("");
    EXPECT_EQ(encode(r), hex("00000008 00000001 00000000"));
    kiv::freeXdrRecord(r);
    ASSERT_TRUE(decode(hex("00000004 00000000"), back));
    EXPECT_EQ(back.report, nullptr);
    ASSERT_TRUE(decode(hex("00000004 00000000"), back, true));
    ASSERT_NE(back.report, nullptr);
    EXPECT_EQ(back.report[0], 0);
    kiv::freeXdrRecord(back);
    ASSERT_TRUE(decode(hex("00000008 00000001 00000000"), back));
    ASSERT_NE(back.report, nullptr);
    EXPECT_EQ(back.report[0], 0);
    kiv::freeXdrRecord(back);
}

TEST(CppXdr, ByteArrayLimits)
{
    kiv_blob blob{};
    std::vector<unsigned char> bytes(kiv::CppXdr::MAX_BYTES + 1, 0xAB);
    blob.value = bytes.data();
    blob.value_len = kiv::CppXdr::MAX_BYTES;
    EXPECT_EQ(encode(blob).size(), 4 + 4 + 204800);
    blob.value_len = kiv::CppXdr::MAX_BYTES + 1;
    LogCapture log;
    EXPECT_FALSE(encodes(blob));
    EXPECT_NE(log.text().find("XDR: Byte array too big: 204801>204800"), std::string::npos);

    kiv_blob back;
    LogCapture log2;
    EXPECT_FALSE(decode(hex("00000004 00032001"), back));
    EXPECT_NE(log2.text().find("XDR: Byte array value too big: 204801>204800"), std::string::npos);
    EXPECT_EQ(back.value_len, 0u);
    // The record ends right after the length word.
    LogCapture log3;
    EXPECT_FALSE(decode(hex("00000004 00000003"), back));
    EXPECT_NE(log3.text().find("XDR: Trying to read bytes (value) past the end of the chunk"), std::string::npos);
    // A zero length leaves the pointer null.
    ASSERT_TRUE(decode(hex("00000004 00000000"), back));
    EXPECT_EQ(back.value, nullptr);
}

TEST(CppXdr, ListLimits)
{
    kiv_flow_list list{};
    std::vector<std::uint64_t> handles(1025, 5);
    list.handles = handles.data();
    list.num_handles = 1024;
    const QByteArray bytes = encode(list);
    EXPECT_EQ(bytes.size(), 4 + 4 + 1024 * 8);
    kiv_flow_list back;
    ASSERT_TRUE(decode(bytes, back));
    EXPECT_EQ(back.num_handles, 1024u);
    EXPECT_EQ(back.handles[1023], 5u);
    kiv::freeXdrRecord(back);

    list.num_handles = 1025;
    {
        LogCapture log;
        EXPECT_FALSE(encodes(list));
        EXPECT_NE(log.text().find("XDR: array too big: 1025>1024"), std::string::npos);
    }
    {
        LogCapture log;
        kiv::CppXdrSizer sizer;
        EXPECT_THROW(sizer.handle(nullptr, list), kiv::CppXdrError);
        kiv::CppXdrToString printer;
        EXPECT_THROW(printer.handle(nullptr, list), kiv::CppXdrError);
    }
    {
        LogCapture log;
        EXPECT_FALSE(decode(hex("00000004 00000401"), back));
        EXPECT_NE(log.text().find("XDR: array too big: 1025>1024"), std::string::npos);
        EXPECT_EQ(back.num_handles, 0u);
    }
}

TEST(CppXdr, FreePassWalksAnyCount)
{
    // A count above the limit that a decode never produces: the free pass still walks it.
    kiv_string_list list{};
    list.num_strings = 1100;
    list.strings = static_cast<unsigned char**>(calloc(1100, sizeof(unsigned char*)));
    list.strings[0] = udup("a");
    list.strings[1099] = udup("z");
    kiv::CppXdrDtor dtor;
    dtor.handle(nullptr, list);
    EXPECT_EQ(list.strings, nullptr); // and ASan sees no leak
}

TEST(CppXdr, NarrowNumbersAndBooleans)
{
    struct Case {
        const char* wire;
        bool ok;
        const char* log;
    };
    // kiv_vlan_info_tag: app_type u8, vlan_id u16, reserved slot.
    const Case cases[] = {
        {"0000000c 000000ff 0000ffff 00000000", true, nullptr},
        {"0000000c 00000100 00000001 00000000", false, "XDR: Number too big to fit a uint8: 256"},
        {"0000000c 00000001 00010000 00000000", false, "XDR: Number too big to fit a uint16: 65536"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        kiv_vlan_info_tag tag;
        EXPECT_EQ(decode(hex(c.wire), tag), c.ok) << c.wire;
        if (c.log) {
            EXPECT_NE(log.text().find(c.log), std::string::npos) << c.wire;
        }
    }
    // Signed narrow values and a bool received as 7.
    kiv::Tuple<short, signed char, bool> t;
    kiv::CppXdrReader reader(hex("ffff8000 ffffff80 00000007"), false);
    reader.handle(nullptr, t);
    EXPECT_EQ(t.m0, -32768);
    EXPECT_EQ(t.m1, -128);
    EXPECT_TRUE(t.m2);
    LogCapture log;
    kiv::Tuple<signed char> small;
    kiv::CppXdrReader bad(hex("ffffff7f"), false);
    EXPECT_THROW(bad.handle(nullptr, small), kiv::CppXdrError);
    EXPECT_NE(log.text().find("XDR: Number too big to fit a int8: -129"), std::string::npos);
}

TEST(CppXdr, NetworkAddresses)
{
    kiv_hs_reverse_target_conf conf{};
    conf.proxy_addr = ipv6("2001:db8::1", 0);
    EXPECT_EQ(encode(conf), hex("00000018 0000000a 00000000 20010db8 00000000 00000000 00000001"));
    const QString text = print(conf);
    EXPECT_EQ(text.indexOf(QLatin1String("addr_port")), -1) << text.toStdString();
    EXPECT_NE(text.indexOf(QLatin1String("addr = 0x20010db8000000000000000000000001")), -1);

    conf.proxy_addr = ipv4("192.0.2.7", 1699);
    const QByteArray v4 = encode(conf);
    EXPECT_EQ(v4, hex("0000000c 00000002 000006a3 c0000207"));
    EXPECT_NE(print(conf).indexOf(QLatin1String("addr_port = 1699")), -1);
    kiv_hs_reverse_target_conf back;
    ASSERT_TRUE(decode(v4, back));
    EXPECT_EQ(0, std::memcmp(&back.proxy_addr, &conf.proxy_addr, sizeof(sockaddr_in)));

    // The unspecified family is the family and port only; unknown families are refused.
    conf.proxy_addr = kiv_netaddr_t{};
    EXPECT_EQ(encode(conf), hex("00000008 00000000 00000000"));
    conf.proxy_addr.ss_family = AF_UNIX;
    EXPECT_FALSE(encodes(conf));
    EXPECT_FALSE(decode(hex("00000008 00000001 00000000"), back));
}

TEST(CppXdr, PrinterFormat)
{
    kiv_hs_statusevent e{};
    e.hs_handle = 0x10;
    e.activity = KIV_HS_ACTIVITY_STATUS_FAILED;
    EXPECT_EQ(print(e).toStdString(),
              "kiv_hs_statusevent_t = {\n"
              "    hs_handle = 16\n"
              "    activity = 2\n"
              "    status_string = <NULL>\n"
              "}");
    kiv::CppXdrToString indented(QStringLiteral("  "));
    indented.handle("ev", e);
    EXPECT_EQ(indented.getString().left(9).toStdString(), "  ev = {\n");

    kiv_string_list list{};
    unsigned char* strings[2] = {udup("one"), udup("two")};
    list.strings = strings;
    list.num_strings = 2;
    EXPECT_EQ(print(list).toStdString(),
              "kiv_string_list_t = {\n"
              "    strings = [\n"
              "        uchar_t* = one\n"
              "        uchar_t* = two\n"
              "}");
    free(strings[0]);
    free(strings[1]);
}

TEST(CppXdr, UnknownUnionArm)
{
    kiv_variant v{};
    v.datatype = static_cast<kiv_data_type>(9);
    EXPECT_FALSE(encodes(v));
    kiv::CppXdrSizer sizer;
    EXPECT_THROW(sizer.handle(nullptr, v), kiv::CppXdrError);
    kiv::CppXdrToString printer;
    EXPECT_THROW(printer.handle(nullptr, v), kiv::CppXdrError);
    kiv::CppXdrDtor dtor;
    EXPECT_NO_THROW(dtor.handle(nullptr, v));
    kiv_variant back;
    EXPECT_FALSE(decode(hex("00000008 00000009 00000000"), back));
}

TEST(CppXdr, ReservedSlot)
{
    // A newer sender's reserved extension is read and dropped.
    kiv_hs_report_info info;
    ASSERT_TRUE(decode(hex("00000018 00000000 00000005 00000003 00000001 00000002 abcd0000"), info));
    EXPECT_EQ(info.hs_handle, 5u);
    EXPECT_EQ(info.seq_number, 3u);
    EXPECT_EQ(info.reserved, nullptr);
    int marker = 0;
    info.reserved = &marker; // never followed: written as absent
    EXPECT_EQ(encode(info), hex("00000010 00000000 00000005 00000003 00000000"));
}

TEST(CppXdr, SizerMatchesWriter)
{
    kiv_device_info d{};
    d.sysname = udup("host");
    d.model_name = udup("m");
    kiv::CppXdrSizer sizer;
    sizer.handle(nullptr, d);
    EXPECT_EQ(sizer.getSize(), std::uint64_t(encode(d).size()));
    kiv::freeXdrRecord(d);
}

TEST(CppXdr, WriterAppendsRecordsAndSteps)
{
    // Whole records (sized, then written in one piece) and single steps follow one another.
    kiv_device_info d{};
    d.sysname = udup("host");
    kiv_vm_creation_tuple t{7, 9, 11};
    kiv::CppXdrWriter writer;
    writer.handle(nullptr, d);
    std::uint32_t word = 0xA1B2C3D4;
    writer.handle(kiv::CppXdr::DONT_PRINT, word);
    writer.handle(nullptr, t);
    EXPECT_EQ(writer.getOutput(), encode(d) + hex("a1b2c3d4") + encode(t));

    // A record that cannot be written leaves what came before it as it was.
    kiv_hs_report_tuple tooBig{};
    std::string text(kiv::CppXdr::MAX_STRING + 1, 'z');
    tooBig.report = udup(text.c_str());
    {
        LogCapture log;
        EXPECT_THROW(writer.handle(nullptr, tooBig), kiv::CppXdrError);
    }
    EXPECT_EQ(writer.getOutput(), encode(d) + hex("a1b2c3d4") + encode(t));
    kiv::freeXdrRecord(tooBig);
    kiv::freeXdrRecord(d);
}

TEST(CppXdr, WriterPastTheLengthsItKeeps)
{
    // The writer's record path measures each string once, for as many strings as it keeps;
    // a record with more strings than that gives the bytes of the steps one by one, and a
    // string too big after them is still refused.
    kiv_string_list list{};
    list.num_strings = 70;
    list.strings = static_cast<unsigned char**>(calloc(list.num_strings + 1, sizeof(unsigned char*)));
    for (std::size_t i = 0; i < list.num_strings; ++i)
        list.strings[i] = i % 9 == 4 ? nullptr : udup(std::string(i % 7, char('a' + i % 26)).c_str());
    const QByteArray bytes = encode(list);
    kiv::CppXdrWriter steps;
    steps.CppXdr::handle(nullptr, list); // the virtual steps
    EXPECT_EQ(bytes, steps.getOutput());
    EXPECT_EQ(kiv::encodeXdr(list), bytes);
    kiv_string_list back;
    ASSERT_TRUE(kiv::decodeXdr(bytes, back));
    ASSERT_EQ(back.num_strings, list.num_strings);
    for (std::size_t i = 0; i < list.num_strings; ++i)
        EXPECT_EQ(back.strings[i] == nullptr ? std::string("<null>") : ustr(back.strings[i]),
                  list.strings[i] == nullptr ? std::string("<null>") : ustr(list.strings[i]));
    kiv::freeXdrRecord(back);

    const std::string tooBig(kiv::CppXdr::MAX_STRING + 1, 'q');
    list.strings[list.num_strings++] = udup(tooBig.c_str());
    LogCapture log;
    EXPECT_TRUE(kiv::encodeXdr(list).isEmpty());
    EXPECT_NE(log.text().find("XDR: String too big: 51201>51200"), std::string::npos);
    kiv::freeXdrRecord(list);
}

TEST(CppXdr, ReaderInPlaceAndItsCopies)
{
    // A reader that reads the caller's bytes in place, and copies of it taken inside a
    // record, go on from where the original stood; so do copies of a reader that holds its
    // own share of the bytes, after the caller's array has gone.
    const QByteArray two = Wire().begin().u64(7).u32(9).u32(11).end().begin().u64(8).u32(1).u32(2).end().bytes();
    kiv::CppXdrReader inPlace(two, false, kiv::CppXdrReader::InPlace());
    kiv_vm_creation_tuple first{};
    inPlace.handle(nullptr, first);
    EXPECT_EQ(first.monitor_period_s, 11u);
    inPlace.beginShrinkable("second");
    kiv::CppXdrReader copy(inPlace);
    kiv::CppXdrReader assigned(hex("00000000"), false);
    assigned = inPlace;
    for (kiv::CppXdrReader* reader : {&inPlace, &copy, &assigned}) {
        std::uint64_t flow = 0;
        std::uint32_t a = 0, b = 0, past = 5;
        reader->handle(nullptr, flow);
        reader->handle(nullptr, a);
        reader->handle(nullptr, b);
        reader->handle(nullptr, past); // the record is used up: zero
        reader->endShrinkable();
        EXPECT_EQ(flow, 8u);
        EXPECT_EQ(b, 2u);
        EXPECT_EQ(past, 0u);
        EXPECT_EQ(reader->getPosition(), std::uint32_t(two.size()));
    }

    std::unique_ptr<kiv::CppXdrReader> owning;
    {
        const QByteArray gone = Wire().begin().u64(3).u32(4).u32(5).end().bytes();
        kiv::CppXdrReader original(gone, false);
        original.beginShrinkable("t");
        owning = std::make_unique<kiv::CppXdrReader>(original);
    }
    std::uint64_t flow = 0;
    std::uint32_t flags = 0;
    owning->handle(nullptr, flow);
    owning->handle(nullptr, flags);
    EXPECT_EQ(flow, 3u);
    EXPECT_EQ(flags, 4u);
}

TEST(Tuple, TypeNameAndMembers)
{
    using FlowCreation = kiv::Tuple<std::uint64_t, kiv_netaddr_t, kiv_netaddr_t, kiv_ip_protocol, kiv_flow_attr, bool>;
    EXPECT_STREQ(kiv::getKivType<FlowCreation>(),
                 "Tuple<uint64_t,kiv_netaddr_t,kiv_netaddr_t,kiv_ip_protocol,kiv_flow_attr_t,bool>");
    EXPECT_EQ(kiv::getKivType<FlowCreation>(), kiv::getKivType<FlowCreation>());
    using Targeted = kiv::Tuple<std::uint64_t, kiv_hs_session_conf, kiv_hs_profile_conf, kiv_hs_reverse_target_conf>;
    EXPECT_STREQ(kiv::getKivType<Targeted>(),
                 "Tuple<uint64_t,kiv_hs_session_conf_t,kiv_hs_profile_conf_t,kiv_hs_reverse_target_conf_t>");
    EXPECT_EQ(kiv::internKivTypeName("Tuple<uint64_t,kiv_hs_session_conf_t,kiv_hs_profile_conf_t,kiv_hs_reverse_target_conf_t>"),
              kiv::getKivType<Targeted>());

    // The empty form is all zero; members travel one after another without an envelope.
    FlowCreation empty;
    EXPECT_EQ(empty.m0, 0u);
    EXPECT_FALSE(empty.m5);
    EXPECT_EQ(empty.m1.ss_family, 0);
    kiv_flow_attr attr{};
    FlowCreation t(0x11, ipv4("10.0.0.1", 5004), ipv4("10.0.0.2", 5006), KIV_IP_PROTOCOL_UDP, attr, true);
    const QByteArray bytes = encode(t);
    EXPECT_EQ(bytes, hex("00000000 00000011"
                         "00000002 0000138c 0a000001"
                         "00000002 0000138e 0a000002"
                         "00000011"
                         "00000010 00000000 00000000 00000004 00000000"
                         "00000001"));
    FlowCreation back;
    kiv::CppXdrReader reader(bytes, false);
    reader.handle(nullptr, back);
    EXPECT_EQ(back.m0, 0x11u);
    EXPECT_EQ(back.m3, KIV_IP_PROTOCOL_UDP);
    EXPECT_TRUE(back.m5);
    kiv::freeXdrRecord(back);
}

TEST(CppXdrBadInput, CountsAndLengthsBeyondTheRecord)
{
    {
        // 1024 neighbours announced, no byte of them present: refused before any allocation.
        LogCapture log;
        kiv_nghbr_list list;
        EXPECT_FALSE(decode(hex("00000004 00000400"), list));
        EXPECT_NE(log.text().find("XDR: array nghbrs bigger than the remaining bytes: 4096>0"), std::string::npos);
    }
    {
        // Two handles announced, one present.
        LogCapture log;
        kiv_flow_list flows;
        EXPECT_FALSE(decode(hex("0000000c 00000002 00000000 00000001"), flows));
        EXPECT_NE(log.text().find("XDR: array handles bigger than the remaining bytes: 16>8"), std::string::npos);
    }
    // A string of 100 bytes with 4 present.
    kiv_hs_report_tuple report;
    EXPECT_FALSE(decode(hex("0000000c 00000001 00000064 41414141"), report));
    EXPECT_EQ(report.report, nullptr);
    // A list nested in a record cannot borrow bytes from the records after it.
    kiv_sd_types_event ev;
    EXPECT_FALSE(decode(hex("00000018 00000000 00000001 00000004 00000002 00000001 00000000"), ev));
}
