// The RSVP codec against messages written by hand from the layout tables: building, the header
// check, the object walk and the per-class checks.
#include "RsvpTestSupport.h"

#include "rsvp/RsvpObjects.h"
#include "rsvp/RsvpStack.h"

#include <gtest/gtest.h>

#include <climits>

using namespace kiv;
using namespace rsvptest;

namespace {

// For IPv4 and IPv6, compares only the port and the address bytes. For any other family, two
// storages match on the family alone, so two zeroed storages compare equal.
bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6&>(a), &y = reinterpret_cast<const sockaddr_in6&>(b);
        return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0;
    }
    if (a.ss_family == AF_INET) {
        const auto &x = reinterpret_cast<const sockaddr_in&>(a), &y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    return true;
}

// Compares the three addresses through sameAddress, so only their family, port and address count,
// plus the plain fields one by one.
void expectSameId(const rsvp_session_id& a, const rsvp_session_id& b)
{
    EXPECT_TRUE(sameAddress(a.sid_src_addr, b.sid_src_addr));
    EXPECT_TRUE(sameAddress(a.sid_dest_addr, b.sid_dest_addr));
    EXPECT_TRUE(sameAddress(a.sid_initiator, b.sid_initiator));
    EXPECT_EQ(a.sid_protocol, b.sid_protocol);
    EXPECT_EQ(a.sid_ctype, b.sid_ctype);
    EXPECT_EQ(a.sid_client_id, b.sid_client_id);
    EXPECT_EQ(a.sid_instance_id, b.sid_instance_id);
}

// Fills the nine-entry expectation table with pointers into objects, then walks the message.
// Callers that do not want the error code may leave it out; it then goes to a local.
int parsePath(const Bytes& m, rsvp_path_objects& objects, uint16_t* code = nullptr)
{
    rsvp_obj_expect table[9];
    rsvp_path_table(objects, table);
    uint16_t ignored = 0;
    return rsvp_sig_obj_parse("Path", table, m.data(), code ? code : &ignored);
}

// The checksum field (bytes 2 and 3) is zeroed before summing, so the old value does not feed the
// new one. The sum is stored high byte first. Use it after editing a header byte such as the type;
// otherwise the message fails the checksum check instead of the check under test.
Bytes withChecksum(Bytes m)
{
    m[2] = m[3] = 0;
    const uint16_t sum = naiveChecksum(m);
    m[2] = uint8_t(sum >> 8);
    m[3] = uint8_t(sum);
    return m;
}

// Each row is one message type, with the expected length for each SESSION form in the order
// golden::forms() returns them. A 0 marks a form that type is not built for: type 22 only has
// C-types 19 and 25.
TEST(RsvpBuildTest, EveryMessageOfEverySessionFormIsTheHandWrittenOne)
{
    LogCapture log;
    RecordingSenderReceiver sr;
    const sockaddr_storage dst4 = addr("192.0.2.10", 5004), dst6 = addr("2001:db8::10", 5004);
    const struct {
        uint8_t type;
        int lengths[4]; // SESSION C-types 1, 2, 19, 25; 0: not built for that form
    } rows[] = {{1, {172, 208, 180, 228}}, {5, {44, 80, 52, 100}}, {22, {0, 0, 40, 76}}};
    const auto forms = golden::forms();
    for (const auto& row : rows)
        for (size_t f = 0; f < forms.size(); ++f) {
            if (!row.lengths[f])
                continue;
            const golden::Form& form = forms[f];
            SCOPED_TRACE(testing::Message() << "type " << int(row.type) << " C-type " << int(form.ctype));
            const rsvp_session s = golden::session(form.ctype);
            // C-types 2 and 25 are the IPv6 forms, so their messages are sent to dst6.
            const bool v6 = form.ctype == 2 || form.ctype == 25;
            sr.sent.clear();
            // The last argument asks for a router alert. Only type 22 is sent without one, and the
            // recorded router-alert flag is checked against the same rule.
            ASSERT_TRUE(create_send_free_rsvp(s, s.id.sid_src_addr, v6 ? dst6 : dst4, row.type, row.type != 22));
            ASSERT_EQ(sr.sent.size(), 1u);
            // Type 1 is the full golden Path, type 5 carries SESSION, hop and template, and type
            // 22 carries SESSION and template.
            const Bytes expected = row.type == 1   ? golden::path(form)
                                   : row.type == 5 ? message(5, {form.session, form.hop, form.senderTemplate})
                                                   : message(22, {form.session, form.senderTemplate});
            EXPECT_EQ(int(expected.size()), row.lengths[f]);
            EXPECT_EQ(sr.sent[0].bytes, expected);
            EXPECT_EQ(sr.sent[0].routerAlert, row.type != 22);
            EXPECT_TRUE(sameAddress(sr.sent[0].source, s.id.sid_src_addr));
            EXPECT_TRUE(sameAddress(sr.sent[0].destination, v6 ? dst6 : dst4));
        }
    // An unknown SESSION C-type or message type sends nothing.
    sr.sent.clear();
    // A SESSION C-type of 3 and a message type of 3 are both refused before anything reaches the
    // socket layer.
    EXPECT_FALSE(create_send_free_rsvp(golden::session(3), dst4, dst4, 1, true));
    EXPECT_FALSE(create_send_free_rsvp(golden::session(1), dst4, dst4, 3, true));
    EXPECT_TRUE(sr.sent.empty());
    // A refusing socket layer is the builder's failure.
    sr.accept = false;
    // When the recorder refuses the datagram, create_send_free_rsvp reports false even though the
    // message was built.
    EXPECT_FALSE(create_send_free_rsvp(golden::session(1), dst4, dst4, 1, true));
}

TEST(RsvpBuildTest, TspecAndRefreshPeriodComeFromTheSessionAndTheStack)
{
    RecordingSenderReceiver sr;
    rsvp_session s = golden::session(1);
    s.sender_rate = INT32_MAX;   // +infinity
    s.sender_peak = INT32_MIN;   // -infinity
    s.sender_bucket = 1000;      // 1000.0f
    // rsvp_refresh_period_seconds is global stack state. It is set to 10 for this one send and put
    // back to 30, so later tests see the value the golden messages assume.
    rsvp_refresh_period_seconds = 10;
    ASSERT_TRUE(create_send_free_rsvp(s, s.id.sid_src_addr, addr("192.0.2.10"), 1, true));
    rsvp_refresh_period_seconds = 30;
    const Bytes tspec = hex({"0024 0c02 0000 0007 01 00 0006 7f 00 0005 7f800000 447a0000 ff800000 00000014 00000200"});
    // The TIME_VALUES object carries the 10-second period in milliseconds, matching how
    // rsvp_time_values_from_obj reads 30000 from the 30-second golden object.
    const Bytes expected = message(1, {golden::session1(), golden::hop4(), hex({"0008 0501 00002710"}),
                                       golden::template1(), tspec, golden::adspec()});
    EXPECT_EQ(sr.sent.at(0).bytes, expected);
}

TEST(RsvpBuildTest, DataObjectsArePaddedAndNeverWrapTheirLength)
{
    LogCapture log;
    RecordingSenderReceiver sr;
    const uint8_t abcde[] = {'a', 'b', 'c', 'd', 'e'};
    std::vector<uint8_t> object;
    // A 5-byte payload becomes a 16-byte object: 8 bytes of object and length headers, then the
    // data padded with zeros to a multiple of 4.
    ASSERT_TRUE(rsvp_build_data_object(RSVP_METADATA, abcde, 5, object));
    EXPECT_EQ(object, hex({"0010 ea01 0005 0000 6162636465 000000"}));
    // Zero length or null data succeeds but leaves the object empty, so a session without data
    // simply carries no such object.
    ASSERT_TRUE(rsvp_build_data_object(RSVP_METADATA, abcde, 0, object));
    EXPECT_TRUE(object.empty());
    ASSERT_TRUE(rsvp_build_data_object(RSVP_METADATA, nullptr, 5, object));
    EXPECT_TRUE(object.empty());

    // The transport object goes into Path and TransportNotify, the metadata object into Path.
    rsvp_session t = golden::session(19);
    ASSERT_TRUE(rsvp_build_data_object(RSVP_TRANSPORT_DATA, abcde, 4, t.transport_data));
    ASSERT_TRUE(rsvp_build_data_object(RSVP_METADATA, abcde, 5, t.metadata));
    const Bytes transportObject = hex({"000c e901 0004 0000 61626364"});
    const Bytes metadataObject = hex({"0010 ea01 0005 0000 6162636465 000000"});
    const sockaddr_storage dst = addr("192.0.2.10");
    // The same session sent as Path, TransportNotify and PathTear. The expected bytes show
    // PathTear carries neither data object, and TransportNotify carries only the transport object.
    ASSERT_TRUE(create_send_free_rsvp(t, t.id.sid_src_addr, dst, 1, true));
    ASSERT_TRUE(create_send_free_rsvp(t, t.id.sid_src_addr, dst, 22, false));
    ASSERT_TRUE(create_send_free_rsvp(t, t.id.sid_src_addr, dst, 5, true));
    const golden::Form form = golden::forms()[2];
    EXPECT_EQ(sr.sent.at(0).bytes, golden::path(form, {transportObject, metadataObject}));
    EXPECT_EQ(sr.sent.at(1).bytes, message(22, {form.session, form.senderTemplate, transportObject}));
    EXPECT_EQ(sr.sent.at(2).bytes, message(5, {form.session, form.hop, form.senderTemplate}));

    // 16-bit lengths: 65524 payload bytes make the largest object; one more is refused, and so
    // is a message that the objects would push past 65535.
    const std::vector<uint8_t> big(65525, 'x');
    // 65524 + 8 = 65532, already a multiple of 4. For 65525 bytes, padding to 65528 plus 8 gives
    // 65536, past the 16-bit length, so the call fails and also clears the object.
    ASSERT_TRUE(rsvp_build_data_object(RSVP_METADATA, big.data(), 65524, object));
    EXPECT_EQ(object.size(), 65532u);
    EXPECT_FALSE(rsvp_build_data_object(RSVP_METADATA, big.data(), 65525, object));
    EXPECT_TRUE(object.empty());
    rsvp_session s = golden::session(1);
    // 65353 bytes pad to 65356, plus 8 gives a 65364-byte object. Added to the 172-byte Path this
    // passes 65535, so the send is refused and nothing is recorded.
    ASSERT_TRUE(rsvp_build_data_object(RSVP_METADATA, big.data(), 65353, s.metadata)); // 172 + 65364 > 65535
    sr.sent.clear();
    EXPECT_FALSE(create_send_free_rsvp(s, s.id.sid_src_addr, dst, 1, true));
    EXPECT_TRUE(sr.sent.empty());
    // 65352 bytes give a 65360-byte object and a 65532-byte message, which fits.
    ASSERT_TRUE(rsvp_build_data_object(RSVP_METADATA, big.data(), 65352, s.metadata)); // 172 + 65360
    EXPECT_TRUE(create_send_free_rsvp(s, s.id.sid_src_addr, dst, 1, true));
    EXPECT_EQ(sr.sent.at(0).bytes.size(), 65532u);
}

TEST(RsvpBuildTest, PathErrCopiesTheOffendingPathsObjects)
{
    LogCapture log;
    RecordingSenderReceiver sr;
    const Bytes error4 = hex({"000c 0601 c000020a 00 0d c801"});
    const Bytes error6 = hex({"0018 0602 20010db8000000000000000000000010 00 0d c801"});
    const int lengths[] = {80, 116, 88, 136};
    int i = 0;
    // For each form, the golden Path is parsed back into a session id, a hop and a refresh period.
    // A PathErr is then sent from the session's destination to that hop, and its expected lengths
    // are 80, 116, 88 and 136 in form order.
    for (const golden::Form& form : golden::forms()) {
        SCOPED_TRACE(int(form.ctype));
        const Bytes path = golden::path(form);
        rsvp_path_objects o;
        ASSERT_EQ(parsePath(path, o), RSVP_PARSE_OK);
        rsvp_session_id id;
        ASSERT_TRUE(rsvp_session_id_from_obj(o.session, o.sender_template, id));
        expectSameId(id, golden::session(form.ctype).id);
        rsvp_hop hop;
        rsvp_hop_from_obj(o.hop, hop);
        EXPECT_TRUE(sameAddress(hop.address, golden::session(form.ctype).id.sid_src_addr.ss_family == AF_INET6
                                                  ? addr("2001:db8::1")
                                                  : addr("192.0.2.1")));
        EXPECT_EQ(rsvp_time_values_from_obj(o.time_values), 30000u);
        sockaddr_storage node = id.sid_dest_addr;
        // sin_port is at the same offset in sockaddr_in and sockaddr_in6, so this cast clears the
        // port for both families.
        reinterpret_cast<sockaddr_in&>(node).sin_port = 0;
        sr.sent.clear();
        ASSERT_TRUE(rsvp_sig_path_err_send(o.session, node, hop.address, o.sender_template, o.tspec, 13, 0xc801));
        const bool v6 = form.ctype == 2 || form.ctype == 25;
        const Bytes expected = message(3, {form.session, v6 ? error6 : error4, form.senderTemplate, golden::tspecZero()});
        EXPECT_EQ(sr.sent.at(0).bytes, expected);
        EXPECT_EQ(int(expected.size()), lengths[i++]);
        EXPECT_FALSE(sr.sent[0].routerAlert);
        EXPECT_TRUE(sameAddress(sr.sent[0].source, node));
        EXPECT_TRUE(sameAddress(sr.sent[0].destination, hop.address));
        // Read back, the ERROR_SPEC gives what was written.
        rsvp_error error;
        // The ERROR_SPEC is read right after the 8-byte common header and the SESSION object, the
        // position it has in the expected message.
        rsvp_error_from_obj(sr.sent[0].bytes.data() + 8 + form.session.size(), error);
        EXPECT_TRUE(sameAddress(error.node, node));
        EXPECT_EQ(error.code, 13);
        EXPECT_EQ(error.value, 0xc801);
    }
    const golden::Form form = golden::forms()[0];
    sr.sent.clear();
    // With a null TSpec, the PathErr carries no TSpec object at all.
    ASSERT_TRUE(rsvp_sig_path_err_send(form.session.data(), addr("192.0.2.10"), addr("192.0.2.1"),
                                       form.senderTemplate.data(), nullptr, 25, 20));
    EXPECT_EQ(sr.sent.at(0).bytes, message(3, {form.session, hex({"000c 0601 c000020a 00 19 0014"}), form.senderTemplate}));
    EXPECT_TRUE(log.has(4, "Sending PathError for error code: 25 error value: 20"));
    sr.sent.clear();
    // An all-zero hop address counts as a missing parameter. Nothing is sent, and one level-1 line
    // is logged.
    EXPECT_FALSE(rsvp_sig_path_err_send(form.session.data(), addr("192.0.2.10"), addr("0.0.0.0"),
                                        form.senderTemplate.data(), nullptr, 13, 1));
    EXPECT_TRUE(sr.sent.empty());
    EXPECT_TRUE(log.has(1, "Cannot send PathError: Required parameter missing"));
}

TEST(RsvpHeaderCheckTest, DropsWhatTheCommonHeaderRefusesAndDispatchesTheRest)
{
    ReceiveRecorder recorder;
    const Bytes path = golden::path(golden::forms()[0]);
    // The version is made bad and the length made too short. The expected line names the version,
    // so the version check must come before the length check.
    Bytes badVersion = path;
    badVersion[0] = 0x20;
    badVersion[7] = 7;
    Bytes short7 = path;
    short7[7] = 7;
    Bytes zeroSum = path;
    // A zero checksum field is refused like any wrong sum, not treated as "no checksum".
    zeroSum[2] = zeroSum[3] = 0;
    Bytes unknownType = path;
    unknownType[1] = 2;
    // The checksum is recomputed after the type change, so the drop is due to the unknown type
    // alone.
    unknownType = withChecksum(unknownType);
    const Bytes tear = message(5, {golden::session1(), golden::hop4(), golden::template1()});
    const struct {
        const char* name;
        Bytes bytes;
        int received;
        bool handled;
        const char* log;
    } rows[] = {
        {"bad version before the length", badVersion, 172, false, "RSVP Message: bad version 2"},
        {"length 7", short7, 172, false, "RSVP Message: bad RSVP length 7"},
        {"longer than received", path, 171, false, "RSVP Message: bad RSVP length 172"},
        {"three bytes", path, 3, false, "RSVP Message: bad RSVP length 3"},
        {"zero checksum field", zeroSum, 172, false, "RSVP Message: bad checksum "},
        {"unknown type", unknownType, 172, false, "Received UNKNOWN RSVP message 2 from 192.0.2.1 length: 172"},
        {"Path", path, 172, true, nullptr},
        {"bytes behind the length are not the message's", path, 180, true, nullptr},
        {"PathTear", tear, 44, true, nullptr},
        {"PathErr", withChecksum([&] { Bytes b = tear; b[1] = 3; return b; }()), 44, true, nullptr},
        {"TransportNotify", message(22, {golden::session19(), golden::template14()}), 40, true, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        received().clear();
        Bytes buffer = row.bytes;
        // The buffer is at least row.received bytes long, so a received length larger than the
        // message (180 against 172) reads only zero padding. The header's own length then decides
        // how much is the message.
        buffer.resize(size_t(std::max(row.received, int(buffer.size()))));
        EXPECT_EQ(handle_rsvp_packet(buffer.data(), row.received, addr("192.0.2.1"), 64), row.handled);
        EXPECT_EQ(received().size(), row.handled ? 1u : 0u);
        if (row.handled) {
            EXPECT_EQ(received()[0].ttl, 64);
            EXPECT_TRUE(sameAddress(received()[0].sender, addr("192.0.2.1")));
        } else {
            EXPECT_TRUE(log.has(3, row.log)) << log.all();
            // Each dropped message must log exactly one line, at level 3.
            EXPECT_EQ(log.lines().size(), 1u) << log.all();
        }
    }
}

TEST(RsvpParseTest, ResultsCodesAndKeptObjects)
{
    const golden::Form f = golden::forms()[0];
    // tv12 is a TIME_VALUES of length 12, which the object check refuses. In the last row that
    // leaves class 5 missing.
    const Bytes tv12 = hex({"000c 0501 00007530 00000000"});
    const Bytes unknown200 = hex({"0008 c801 00000000"});
    Bytes tspecC1 = golden::tspecZero();
    // Byte 3 is the object's C-type. With C-type 1, the TSpec becomes invalid and gives the 3073
    // code in its row.
    tspecC1[3] = 1;
    const Bytes session2 = hex({"000c 0101 c000020b 11 00 138c"});
    const std::vector<Bytes> base{f.session, f.hop, golden::timeValues30000(), f.senderTemplate};
    // Appends extra objects after the four the Path table requires, so each row tests only its
    // tail.
    auto with = [&](std::vector<Bytes> extra) {
        std::vector<Bytes> all = base;
        all.insert(all.end(), extra.begin(), extra.end());
        return message(1, all);
    };
    const struct {
        const char* name;
        Bytes bytes;
        int result;
        uint16_t code;
        const char* log;
    } rows[] = {
        {"every object valid", golden::path(f), RSVP_PARSE_OK, 0, nullptr},
        {"1 stray byte", with({hex({"00"})}), RSVP_PARSE_OK, 0, nullptr},
        {"3 stray bytes", with({hex({"000000"})}), RSVP_PARSE_OK, 0, nullptr},
        {"unknown class", with({unknown200}), RSVP_PARSE_UNKNOWN_OBJECT, 0xc801,
         "Path message has unknown object of class_t (200/1)"},
        {"unknown then invalid", with({unknown200, tspecC1}), RSVP_PARSE_INVALID_OBJECT, 3073,
         "Path message has invalid object of class_t (12/1)"},
        {"object length 2 before a missing object", message(1, {f.session, hex({"0002 0501"})}),
         RSVP_PARSE_BAD_LENGTH, 0, "Path message has bad RSVP object length 2"},
        {"object longer than the rest", with({hex({"0010 c801 00000000"})}), RSVP_PARSE_BAD_LENGTH, 0,
         "Path message has bad RSVP object length 16"},
        {"invalid TIME_VALUES is never kept", message(1, {f.session, f.hop, tv12, f.senderTemplate}),
         RSVP_PARSE_MISSING_OBJECT, 0x0501, "Required object 5 missing in Path message."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        rsvp_path_objects o;
        // Starting from 0xffff shows whether the parser wrote a code. For bad-length rows the code
        // is not checked.
        uint16_t code = 0xffff;
        EXPECT_EQ(parsePath(row.bytes, o, &code), row.result);
        if (row.result != RSVP_PARSE_BAD_LENGTH) {
            EXPECT_EQ(code, row.code);
        }
        if (row.log) {
            EXPECT_TRUE(log.has(3, row.log)) << log.all();
        }
    }

    // A later object of a class replaces an earlier one.
    const Bytes twice = message(1, {f.session, session2, f.hop, golden::timeValues30000(), f.senderTemplate});
    rsvp_path_objects o;
    ASSERT_EQ(parsePath(twice, o), RSVP_PARSE_OK);
    // The kept SESSION pointer is the second one: 8 bytes of header plus the 12-byte first
    // SESSION. With no TSpec in the message, tspec stays null.
    EXPECT_EQ(o.session, twice.data() + 8 + 12);
    EXPECT_EQ(o.tspec, nullptr);

    // The other tables: required objects of each message.
    const Bytes tn = message(22, {golden::session19(), golden::template14()});
    rsvp_transport_notify_objects t;
    rsvp_obj_expect tnTable[4];
    rsvp_transport_notify_table(t, tnTable);
    uint16_t code = 0;
    // The TransportNotify table requires more than SESSION and SENDER_TEMPLATE, so this pair is
    // reported as missing an object.
    EXPECT_EQ(rsvp_sig_obj_parse("Transport Notify", tnTable, tn.data(), &code), RSVP_PARSE_MISSING_OBJECT);
    const Bytes tear = message(5, {golden::session1(), golden::hop4(), golden::template1()});
    rsvp_path_tear_objects pt;
    rsvp_obj_expect ptTable[4];
    rsvp_path_tear_table(pt, ptTable);
    EXPECT_EQ(rsvp_sig_obj_parse("Path tear", ptTable, tear.data(), &code), RSVP_PARSE_OK);
    // The PathTear's hop is found at 8 + 12 = 20, right after the 12-byte SESSION.
    EXPECT_EQ(pt.hop, tear.data() + 20);
    rsvp_path_err_objects pe;
    rsvp_obj_expect peTable[5];
    rsvp_path_err_table(pe, peTable);
    // The same PathTear bytes lack an object that the PathErr table requires.
    EXPECT_EQ(rsvp_sig_obj_parse("Path error", peTable, tear.data(), &code), RSVP_PARSE_MISSING_OBJECT);

    // Each object valid on its own, but the IPv4 template cannot carry the IPv6 session's sender:
    // the session id is refused rather than read past the template.
    const Bytes mixed = message(1, {golden::session2(), golden::hop6(), golden::timeValues30000(), golden::template1()});
    ASSERT_EQ(parsePath(mixed, o), RSVP_PARSE_OK);
    // The message is copied into an allocation of exactly its size, and the parsed pointers are
    // rebased by their offsets. Any read past the template then runs off the end of the buffer.
    const std::unique_ptr<uint8_t[]> exact(new uint8_t[mixed.size()]);
    std::memcpy(exact.get(), mixed.data(), mixed.size());
    rsvp_session_id id;
    EXPECT_FALSE(rsvp_session_id_from_obj(exact.get() + (o.session - mixed.data()), exact.get() + (o.sender_template - mixed.data()), id));
    // A SENDER_TEMPLATE alone with no template is also refused.
    EXPECT_FALSE(rsvp_session_id_from_obj(golden::template14().data(), nullptr, id));
}

TEST(RsvpParseTest, ReceivedMessagesAreNamedInTheirLines)
{
    // Each handler given a message of its type that lacks its SENDER_TEMPLATE (class 11).
    const struct {
        const char* name;
        void (*receive)(const uint8_t*, const sockaddr_storage&, uint8_t);
        Bytes bytes;
        const char* log;
    } rows[] = {
        {"PathErr", rsvp_sig_path_err_receive, message(3, {golden::session1(), hex({"000c 0601 c000020a 00 19 0014"})}),
         "Required object 11 missing in Path error message."},
        {"PathTear", rsvp_sig_path_tear_receive, message(5, {golden::session1(), golden::hop4()}),
         "Required object 11 missing in Path tear message."},
        {"TransportNotify", rsvp_sig_transport_notify_receive, message(22, {golden::session19()}),
         "Required object 11 missing in Transport Notify message."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        // Each receive handler reports the missing SENDER_TEMPLATE in a level-3 line naming its
        // own message type.
        row.receive(row.bytes.data(), addr("192.0.2.1"), 64);
        EXPECT_TRUE(log.has(3, row.log)) << log.all();
    }
}

TEST(RsvpObjectCheckTest, PerClassRules)
{
    const char* tspecHead = "0024 0c02 0000 0007 01 00 0006 7f 00 0005";
    // Builds a TSpec from a fixed head and trailer, varying only the rate, depth and peak words
    // that each row names.
    auto tspec = [&](const char* rate, const char* depth, const char* peak) {
        return hex({tspecHead, rate, depth, peak, "00000014 00000200"});
    };
    // Each copy of the golden ADSPEC changes one byte so that it breaks just the rule its row
    // names.
    Bytes adspecV1 = golden::adspec();
    adspecV1[5] = 1;
    Bytes adspecLong = golden::adspec();
    adspecLong[7] = 20;
    Bytes adspecService2 = golden::adspec();
    adspecService2[8] = 2;
    Bytes adspecFragment7 = golden::adspec();
    adspecFragment7[11] = 7;
    const struct {
        const char* name;
        Bytes object;
        int expected;
    } rows[] = {
        {"SESSION protocol 0 port 5000", hex({"000c 0101 c000020a 00 00 1388"}), RSVP_OBJECT_INVALID},
        {"SESSION protocol 0 port 0", hex({"000c 0101 c000020a 00 00 0000"}), RSVP_OBJECT_VALID},
        {"SESSION protocol 17 port 0", hex({"000c 0101 c000020a 11 00 0000"}), RSVP_OBJECT_VALID},
        {"SESSION protocol 6 port 0", hex({"000c 0101 c000020a 06 00 0000"}), RSVP_OBJECT_VALID},
        {"SESSION protocol 50 port 0", hex({"000c 0101 c000020a 32 00 0000"}), RSVP_OBJECT_INVALID},
        {"SESSION protocol 50 port 1", hex({"000c 0101 c000020a 32 00 0001"}), RSVP_OBJECT_VALID},
        {"SESSION C-type 25", golden::session25(), RSVP_OBJECT_VALID},
        {"SESSION C-type 19 with the length of 25", hex({"002c 0113"}), RSVP_OBJECT_INVALID},
        {"SESSION C-type 3", hex({"000c 0103 c000020a 11 00 0000"}), RSVP_OBJECT_INVALID},
        {"RSVP_HOP 0.0.0.0", hex({"000c 0301 00000000 00000000"}), RSVP_OBJECT_INVALID},
        {"RSVP_HOP 255.255.255.255", hex({"000c 0301 ffffffff 00000000"}), RSVP_OBJECT_INVALID},
        {"RSVP_HOP ::", hex({"0018 0302 00000000000000000000000000000000 00000000"}), RSVP_OBJECT_INVALID},
        {"RSVP_HOP IPv6", golden::hop6(), RSVP_OBJECT_VALID},
        {"RSVP_HOP C-type 1 of length 24", hex({"0018 0301 c0000201 00000000 0000000000000000 00000000"}), RSVP_OBJECT_INVALID},
        {"TIME_VALUES period 0", hex({"0008 0501 00000000"}), RSVP_OBJECT_VALID},
        {"TIME_VALUES length 12", hex({"000c 0501 00007530 00000000"}), RSVP_OBJECT_INVALID},
        {"ERROR_SPEC IPv6", hex({"0018 0602 20010db8000000000000000000000010 00 0d c801"}), RSVP_OBJECT_VALID},
        {"ERROR_SPEC C-type 3", hex({"000c 0603 c000020a 00 0d c801"}), RSVP_OBJECT_INVALID},
        {"SENDER_TEMPLATE C-type 14 length 12", golden::template14(), RSVP_OBJECT_VALID},
        {"SENDER_TEMPLATE C-type 14 length 24", hex({"0018 0b0e 20010db8000000000000000000000001 0102 1770"}), RSVP_OBJECT_INVALID},
        {"SENDER_TEMPLATE C-type 18", golden::template18(), RSVP_OBJECT_VALID},
        {"TSpec", golden::tspecZero(), RSVP_OBJECT_VALID},
        {"TSpec rate +infinity", tspec("7f800000", "00000000", "00000000"), RSVP_OBJECT_INVALID},
        {"TSpec rate negative", tspec("bf800000", "00000000", "00000000"), RSVP_OBJECT_INVALID},
        {"TSpec depth +infinity", tspec("00000000", "7f800000", "00000000"), RSVP_OBJECT_INVALID},
        {"TSpec peak +infinity", tspec("00000000", "00000000", "7f800000"), RSVP_OBJECT_VALID},
        {"TSpec peak negative", tspec("00000000", "00000000", "80000001"), RSVP_OBJECT_INVALID},
        {"TSpec parameter length 4", hex({"0024 0c02 0000 0007 01 00 0006 7f 00 0004 00000000 00000000 00000000 00000014 00000200"}), RSVP_OBJECT_INVALID},
        {"TSpec C-type 1", hex({"0024 0c01 0000 0007 01 00 0006 7f 00 0005 00000000 00000000 00000000 00000014 00000200"}), RSVP_OBJECT_INVALID},
        {"TSpec of 4 bytes", hex({"0004 0c02"}), RSVP_OBJECT_INVALID},
        {"TSpec overall length 0", hex({"0008 0c02 0000 0000"}), RSVP_OBJECT_VALID},
        {"TSpec overall length past the object", hex({"0024 0c02 0000 0008 01 00 0006 7f 00 0005 00000000 00000000 00000000 00000014 00000200"}), RSVP_OBJECT_INVALID},
        {"TSpec fragment past the overall length", hex({"0024 0c02 0000 0007 01 00 0007 7f 00 0005 00000000 00000000 00000000 00000014 00000200"}), RSVP_OBJECT_INVALID},
        {"TSpec service 1 fragment too short for its parameter", hex({"000c 0c02 0000 0001 01 00 0000"}), RSVP_OBJECT_INVALID},
        {"TSpec qualitative", hex({"0014 0c02 0000 0003 06 00 0002 80 00 0001 00000000"}), RSVP_OBJECT_VALID},
        {"TSpec qualitative with a bad header", hex({"0014 0c02 0000 0003 06 00 0002 80 00 0002 00000000"}), RSVP_OBJECT_INVALID},
        {"TSpec unknown service skipped", hex({"0010 0c02 0000 0002 09 00 0001 00000000"}), RSVP_OBJECT_VALID},
        {"ADSPEC", golden::adspec(), RSVP_OBJECT_VALID},
        {"ADSPEC of 8 bytes", hex({"0008 0d02 0000 0000"}), RSVP_OBJECT_INVALID},
        {"ADSPEC C-type 1", hex({"000c 0d01 0000 0001 01 00 0008"}), RSVP_OBJECT_INVALID},
        {"ADSPEC version 1", adspecV1, RSVP_OBJECT_INVALID},
        {"ADSPEC overall length past the object", adspecLong, RSVP_OBJECT_INVALID},
        {"ADSPEC first service 2", adspecService2, RSVP_OBJECT_INVALID},
        {"ADSPEC first fragment length 7", adspecFragment7, RSVP_OBJECT_INVALID},
        {"transport data", hex({"0010 e901 0005 0000 6162636465 000000"}), RSVP_OBJECT_VALID},
        {"metadata, empty", hex({"0008 ea01 0000 0000"}), RSVP_OBJECT_VALID},
        {"data length beyond the object", hex({"0010 e901 0009 0000 6162636465 000000"}), RSVP_OBJECT_INVALID},
        {"data object length not a multiple of 4", hex({"000e ea01 0005 0000 6162636465 00"}), RSVP_OBJECT_INVALID},
        {"data object of 4 bytes", hex({"0004 ea01"}), RSVP_OBJECT_INVALID},
        {"data object C-type 2", hex({"0008 ea02 0000 0000"}), RSVP_OBJECT_INVALID},
        {"class 200", hex({"0008 c801 00000000"}), RSVP_OBJECT_UNKNOWN},
    };
    // One capture spans every row, because the log lines checked after the loop come from several
    // rows.
    LogCapture log;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The object sits at the end of its own allocation, so ASan sees any read past it.
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[row.object.size()]);
        std::memcpy(exact.get(), row.object.data(), row.object.size());
        EXPECT_EQ(rsvp_valid_object(exact.get()), row.expected);
    }
    // These level-1 lines pin the messages specific rows must produce, such as the expected and
    // actual SESSION sizes for the C-type 19 object with the length of 25.
    EXPECT_TRUE(log.has(1, "Bad session object port"));
    EXPECT_TRUE(log.has(1, "TSpec too small"));
    EXPECT_TRUE(log.has(1, "Bad Intserv TSpec rate"));
    EXPECT_TRUE(log.has(1, "Invalid adsepc version 1"));
    EXPECT_TRUE(log.has(1, "ADSPEC General Params: Invalid service ID 2"));
    EXPECT_TRUE(log.has(1, "ADSPEC General Params: Invalid length 7"));
    EXPECT_TRUE(log.has(1, "rsvp_valid_session: object-len: 44"));
    EXPECT_TRUE(log.has(1, "exp-size: 20"));
}

TEST(RsvpDatagramTest, IpHeaderOfRawIpv4Datagrams)
{
    // Fills the IPv4 header fields the reader uses: version and header length in byte 0, total
    // length in bytes 2–3, TTL 255 in byte 8, protocol 46 in byte 9 and the source at byte 12. For
    // example, 0x45 gives a 20-byte header, 0x46 a 24-byte one, 0x44 16 bytes and 0x4f 60 bytes.
    auto datagram = [](int size, int total, uint8_t versionIhl = 0x45) {
        Bytes d(size_t(size), 0);
        d[0] = versionIhl;
        d[2] = uint8_t(total >> 8);
        d[3] = uint8_t(total);
        d[8] = 255;
        d[9] = 46;
        const uint8_t source[] = {192, 0, 2, 1};
        std::memcpy(d.data() + 12, source, 4);
        return d;
    };
    const struct {
        const char* name;
        Bytes bytes;
        int messageOffset; // -1: dropped
        const char* log;
    } rows[] = {
        {"19 bytes", datagram(19, 19), -1, "Reading IP header: incorrect length"},
        {"27 bytes", datagram(27, 27), -1, "Reading RSVP header: incorrect length"},
        {"28 bytes", datagram(28, 28), 20, nullptr},
        {"total length 100, 96 read", datagram(96, 100), -1,
         "Reading IP header: packet length mismatch (received 96 expected 100)"},
        {"header length 16", datagram(40, 40, 0x44), -1, "Reading RSVP header: incorrect length"},
        {"header with router alert", datagram(32, 32, 0x46), 24, nullptr},
        {"header length beyond the data", datagram(60, 60, 0x4f), -1, "Reading RSVP header: incorrect length"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        const uint8_t* message = nullptr;
        int length = 0;
        sockaddr_storage sender{};
        uint8_t ttl = 0;
        const bool ok = rsvp_handle_incoming_ipv4_packet(row.bytes.data(), int(row.bytes.size()), &message, &length, &sender, &ttl);
        // On success, message points into the input at the end of the IP header, and length is the
        // rest of the datagram.
        EXPECT_EQ(ok, row.messageOffset >= 0);
        if (ok) {
            EXPECT_EQ(message, row.bytes.data() + row.messageOffset);
            EXPECT_EQ(length, int(row.bytes.size()) - row.messageOffset);
            EXPECT_TRUE(sameAddress(sender, addr("192.0.2.1")));
            EXPECT_EQ(ttl, 255);
        } else {
            EXPECT_TRUE(log.has(1, row.log)) << log.all();
        }
    }
}

TEST(RsvpLogTest, LinesNameTheirPlaceAndRespectTheLevel)
{
    LogCapture log;
    // At log level 3, the level-3 bad-version line is kept and the level-4 "Sending PathError"
    // line is filtered, leaving exactly one line. The level is put back to 255 for later tests.
    rsvp_ep_api_set_log_level(3);
    EXPECT_FALSE(handle_rsvp_packet(hex({"20"}).data(), 1, addr("192.0.2.1"), 1));
    RecordingSenderReceiver sr;
    const Bytes session = golden::session1(), senderTemplate = golden::template1();
    rsvp_sig_path_err_send(session.data(), addr("192.0.2.1"), addr("192.0.2.2"), senderTemplate.data(), nullptr, 1, 2);
    rsvp_ep_api_set_log_level(255);
    ASSERT_EQ(log.lines().size(), 1u) << log.all();
    // Each line starts with its level, then the name of the function that wrote it.
    EXPECT_EQ(log.lines()[0].rfind("3 handle_rsvp_packet:", 0), 0u) << log.all();
    EXPECT_TRUE(log.has(3, "RSVP Message: bad version 2"));
}

} // namespace
