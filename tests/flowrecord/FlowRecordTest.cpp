// The NetFlow v9 and IPFIX record codec: golden messages written by hand, the refusals of each
// class, and decoding that ends cleanly on every malformed input.
#include "flowrecord/FlowRecord.h"

#include "OutputCapture.h"
#include "kiv.h"

#include <gtest/gtest.h>

#include <string>

using namespace kiv;

namespace {

// QByteArray::fromHex skips characters that are not hex digits, so the test data can group bytes
// with spaces.
QByteArray bytes(const char* hexText)
{
    return QByteArray::fromHex(hexText);
}

// The template of the golden message, fields added out of order on purpose.
NFv9::TemplateRecord goldenTemplate()
{
    // The template has two keys of 4 bytes, two of 2, one of 1, and three non-keys. Each add must
    // return FR_OK, and a failure names its type.
    NFv9::TemplateRecord t(400);
    for (auto [type, key] : {std::pair{8, true}, {12, true}, {7, true}, {11, true}, {195, false}, {1, false},
                             {37003, false}, {4, true}})
        EXPECT_EQ(t.addTemplateField(NFv9::TemplateField(uint16_t(type), key)), FR_OK) << type;
    // After ordering, the keys keep the order they were added in (8, 12, 7, 11, 4). The non-keys
    // follow by length: 195 of 1 byte, 37003 of 4, then 1 of 8, as in goldenMessage's template
    // set.
    t.orderFields();
    return t;
}

// Header (uptime and export time 0x11111111, 0x22222222), a template set of the eight fields in
// their ordered form, and a data set of one record.
const char* const goldenMessage = "0009 0002 11111111 22222222 00000001 00000000"
                                  "0000 0028 0190 0008"
                                  "   0008 0004 000c 0004 0007 0002 000b 0002 0004 0001 00c3 0001 908b 0004 0001 0008"
                                  "0190 001e 0a000001 0a000002 138c 138e 11 2e 01020304 0102030405060708";

// The values are added in yet another order. Addresses are raw bytes already in network order,
// while the other values are host-order numbers that encode writes big-endian, so port 5004
// becomes 138c. They fill 4+4+2+2+1+1+4+8 = 26 bytes, so with its 4-byte header the data set's
// length is 0x1e = 30.
NFv9::DataRecord goldenRecord(const NFv9::TemplateRecord& t)
{
    NFv9::DataRecord d(t);
    const char src[] = {10, 0, 0, 1};
    const char dst[] = {10, 0, 0, 2};
    const uint16_t srcPort = 5004, dstPort = 5006;
    const uint8_t protocol = 17, dscp = 46;
    const uint32_t rate = 0x01020304;
    const uint64_t octets = 0x0102030405060708ull;
    EXPECT_EQ(d.addDataField(1, &octets), FR_OK);
    EXPECT_EQ(d.addDataField(8, src), FR_OK);
    EXPECT_EQ(d.addDataField(12, dst), FR_OK);
    EXPECT_EQ(d.addDataField(7, &srcPort), FR_OK);
    EXPECT_EQ(d.addDataField(11, &dstPort), FR_OK);
    EXPECT_EQ(d.addDataField(4, &protocol), FR_OK);
    EXPECT_EQ(d.addDataField(195, &dscp), FR_OK);
    EXPECT_EQ(d.addDataField(37003, &rate), FR_OK);
    return d;
}

// msgSize defaults to the whole buffer; a larger value makes decode ask for bytes the buffer does
// not hold.
int decode(NFv9::Message& m, const QByteArray& data, int msgSize = -1)
{
    ByteReader reader(data);
    return m.decode(reader, msgSize < 0 ? data.size() : msgSize);
}

// getDataField refuses a size that differs from the stored length, so T must be exactly as wide as
// the field. On failure the type is reported and the zero-initialised value is returned.
template <class T>
T value(const NFv9::DataRecord& d, uint16_t type)
{
    T v{};
    EXPECT_EQ(d.getDataField(type, &v, sizeof v), FR_OK) << type;
    return v;
}

} // namespace

// The buffer holds 15 bytes. Reading 2 + 4 + 8 bytes as big-endian numbers leaves one byte, which
// is too few for any 2-byte read, skip or copy.
TEST(ByteReader, ReadsBigEndianAndNeverMovesOnAShortRead)
{
    ByteReader r(bytes("0102 03040506 0708090a0b0c0d0e ff"));
    uint16_t a = 0;
    uint32_t b = 0;
    uint64_t c = 0;
    EXPECT_TRUE(r.readNumber(&a, 2));
    EXPECT_TRUE(r.readNumber(&b, 4));
    EXPECT_TRUE(r.readNumber(&c, 8));
    EXPECT_EQ(a, 0x0102);
    EXPECT_EQ(b, 0x03040506u);
    EXPECT_EQ(c, 0x0708090a0b0c0d0eull);
    EXPECT_FALSE(r.readNumber(&a, 2));
    EXPECT_FALSE(r.skip(2));
    char buf[2];
    EXPECT_FALSE(r.readBytes(buf, 2));
    EXPECT_EQ(r.position(), 14) << "failed reads leave the position";
    uint32_t odd = 7;
    // One byte remains, so a width-1 read succeeds; the check masks the value to its low byte.
    EXPECT_TRUE(r.readNumber(&odd, 1));
    EXPECT_EQ(odd & 0xFF, 0xFFu);

    ByteReader three(bytes("aabbcc"));
    uint32_t untouched = 5;
    EXPECT_TRUE(three.readNumber(&untouched, 3)) << "another width only advances";
    EXPECT_EQ(untouched, 5u);
    EXPECT_EQ(three.remaining(), 0);

    QByteArray out;
    // writeNumber appends the low width bytes big-endian: 8 + 2 + 1 bytes, then two zero bytes,
    // for 13 bytes or 26 hex digits in all.
    writeNumber(out, 0x0102030405060708ull, 8);
    writeNumber(out, 0x0a0b, 2);
    writeNumber(out, 0xff, 1);
    appendZeros(out, 2);
    EXPECT_EQ(out.toHex(), "01020304050607080a0bff0000");
}

TEST(FlowRecordCodec, TemplateIdsRunFrom270To65534ThenWrap)
{
    // The id counter is shared by the whole process, so the test walks it up to 65534 from
    // wherever earlier calls left it. Only the wrap is captured, and its message must appear
    // exactly once.
    uint16_t id = nextNFv9TemplateId();
    EXPECT_GE(id, 270);
    while (id != 65534)
        id = nextNFv9TemplateId();
    kivtest::OutputCapture log;
    EXPECT_EQ(nextNFv9TemplateId(), 270);
    EXPECT_EQ(nextNFv9TemplateId(), 271);
    EXPECT_EQ(log.count("NFv9 templateID has reach 2^16-1, will wrapped around to 270"), 1) << log.text();
}

TEST(FlowRecordCodec, FieldSpecifiersAndTheirRefusals)
{
    kivtest::OutputCapture log;
    // 0x8005 with the enterprise bit requested cannot fit the 15 bits left for an id, so the field
    // holds FR_TOO_LARGE from construction on.
    const IPFIX::TemplateField wide(0x8005, KIV_DATA_TYPE_UINT32, true, 9);
    EXPECT_EQ(wide.error(), FR_TOO_LARGE);
    EXPECT_TRUE(log.contains("IPFIX::TemplateField::TemplateField: enterprise bit is set, the ieid must be no greater "
                             "than 15 bit in size"));
    IPFIX::TemplateRecord t(300);
    // addTemplateField refuses a field that carries an error and returns that same error.
    EXPECT_EQ(t.addTemplateField(wide), FR_TOO_LARGE);
    EXPECT_TRUE(log.contains("TemplateRecord::addTemplateField: invalid template field (error 5). addTemplateField "
                             "failed"));
    EXPECT_EQ(IPFIX::TemplateField(0x8005, KIV_DATA_TYPE_DOUBLE, true, 9).error(), FR_UNSUPPORTED)
        << "an unsupported type overrides the 5";
    EXPECT_TRUE(log.contains("IPFIX::TemplateField::TemplateField: dataType of (1) is currently unsupported. "));

    // Without an enterprise number the id goes out as it is, in 4 bytes.
    const IPFIX::TemplateField plain(0x8005, KIV_DATA_TYPE_UINT16, false, 9);
    EXPECT_EQ(plain.error(), FR_OK);
    EXPECT_EQ(t.addTemplateField(plain), FR_OK);
    EXPECT_EQ(t.addTemplateField(IPFIX::TemplateField(7, KIV_DATA_TYPE_STRING, true, 0x01020304)), FR_OK);
    // Type 7 is refused as a duplicate even though the first one carries an enterprise number and
    // this one does not: the record matches fields by id alone.
    EXPECT_EQ(t.addTemplateField(IPFIX::TemplateField(7, KIV_DATA_TYPE_UINT8, false, 0)), FR_DUPLICATE);
    EXPECT_TRUE(log.contains("TemplateRecord::addTemplateField: template field has been added previously. "
                             "addTemplateField failed"));
    // Template 300 with 2 fields takes a 4-byte record header and the plain specifier 8005 0002 of
    // 4 bytes. The enterprise specifier takes 8: its id gets the high bit (8007), its length is
    // ffff, and the 4-byte enterprise number follows.
    EXPECT_EQ(t.byteSize(), 4 + 4 + 8);
    QByteArray out;
    t.encode(out);
    EXPECT_EQ(out.toHex(), "012c0002" "80050002" "8007ffff01020304");

    // NFv9 fields come from a table. Type 5 has no entry, so it is unsupported, while 8, 37013 and
    // 37000 take their length and kind from the table.
    EXPECT_EQ(NFv9::TemplateField(5, false).error(), FR_UNSUPPORTED);
    EXPECT_TRUE(log.contains("getNFv9FieldInfo: Field type (5) is not a  currently supported NFv9 field. "
                             "getNFv9FieldInfo failed"));
    const NFv9::TemplateField address(8, true);
    EXPECT_EQ(address.length(), 4);
    EXPECT_EQ(address.kind(), NETWORK_ORDER_BYTES);
    EXPECT_EQ(NFv9::TemplateField(37013, false).kind(), NETWORK_ORDER_BYTES);
    EXPECT_EQ(NFv9::TemplateField(37000, false).length(), 8);
}

TEST(FlowRecordCodec, RecordAndMessageRefusals)
{
    kivtest::OutputCapture log;
    // Template 300 holds fields 1, 3, 4 and 61, while d below gets values for 1, 3 and 4 only.
    NFv9::TemplateRecord t(300);
    for (uint16_t type : {1, 3, 4, 61})
        ASSERT_EQ(t.addTemplateField(NFv9::TemplateField(type, false)), FR_OK);
    const uint32_t four = 4;
    const uint64_t eight = 8;
    const uint8_t one = 1;

    NFv9::DataRecord orphan;
    EXPECT_EQ(orphan.addDataField(1, &eight), FR_NO_TEMPLATE);
    EXPECT_TRUE(log.contains("DataRecord::addDataField: Data record has been initialized with invalid template record. "
                             "AddDataField failed"));
    NFv9::DataRecord d(t);
    EXPECT_EQ(d.addDataField(2, &eight), FR_MISMATCH) << "type 2 is not in the template";
    EXPECT_TRUE(log.contains("DataRecord::addDataField: could not find the corresponding template field for this data "
                             "field. AddDataField failed"));
    EXPECT_EQ(d.addDataField(1, &eight), FR_OK);
    EXPECT_EQ(d.addDataField(1, &eight), FR_DUPLICATE);
    EXPECT_TRUE(log.contains("DataRecord::addDataField: add field has been added previously. AddDataField failed"));
    EXPECT_EQ(d.addDataField(3, &four), FR_OK);
    EXPECT_EQ(d.addDataField(4, &one), FR_OK);

    NFv9::Message m;
    // A template with no fields counts as empty and is refused with FR_NO_TEMPLATE.
    EXPECT_EQ(m.addTemplate(NFv9::TemplateRecord(301)), FR_NO_TEMPLATE);
    EXPECT_TRUE(log.contains("Message::addTemplate: attempt to add an empty template record. addTemplate failed"));
    EXPECT_EQ(m.addData(NFv9::DataRecord(t)), FR_EMPTY_DATA);
    EXPECT_TRUE(log.contains("Message::addData: attempt to add an empty data record. addData failed"));
    EXPECT_EQ(m.addData(d), FR_MISMATCH) << "3 values for 4 fields";
    EXPECT_TRUE(log.contains("Message::addData: data record doesn't match its template record. addData failed"));
    // None of the refused adds touched the header: it shows no records and a size of 20, which is
    // the header alone.
    EXPECT_EQ(m.header.count, 0);
    EXPECT_EQ(m.header.messageSize, 20);

    NFv9::TemplateRecord got;
    EXPECT_EQ(m.getTemplateRecord(0, 0, got), FR_NOT_FOUND);
    EXPECT_TRUE(log.contains("Message::getTemplateRecord: flowsetIndex (0) or recordIndex (0) out of range. "
                             "getTemplateRecord failed"));
    NFv9::DataRecord gotData;
    EXPECT_EQ(m.getDataRecord(1, 2, gotData), FR_NOT_FOUND);
    EXPECT_TRUE(log.contains("Message::getDataRecord: flowsetIndex (1) or recordIndex (2) out of range. "
                             "getDataRecord failed"));
    uint64_t v = 0;
    // Type 61 is in the template, but d holds no value for it.
    EXPECT_EQ(d.getDataField(61, &v, 1), FR_NOT_FOUND);
    EXPECT_TRUE(log.contains("DataRecord::getDataField: could not find the corresponding data field for given type. "
                             "getDataField failed"));
    EXPECT_EQ(d.getDataField(1, &v, 4), FR_NOT_FOUND) << "the caller's size differs from the stored 8 bytes";
    EXPECT_EQ(d.getDataField(1, &v, 8), FR_OK);
    EXPECT_EQ(v, 8u);
}

TEST(FlowRecordCodec, OrderFieldsPutsKeysFirstThenAscendingLengths)
{
    // These are the same fields as goldenTemplate, with 61 and 3 in place of 195 and 37003.
    NFv9::TemplateRecord t(300);
    for (auto [type, key] : {std::pair{8, true}, {12, true}, {7, true}, {11, true}, {61, false}, {1, false},
                             {3, false}, {4, true}})
        ASSERT_EQ(t.addTemplateField(NFv9::TemplateField(uint16_t(type), key)), FR_OK);
    const uint16_t before = t.byteSize();
    t.orderFields();
    std::vector<uint16_t> order;
    for (const auto& f : t.fields())
        order.push_back(f.type());
    // Keys 8, 12, 7, 11 and 4 stay in the order they were added. The non-keys follow in ascending
    // length, 61 first, then 3 of 4 bytes and 1 of 8, as the previous test stored them.
    EXPECT_EQ(order, (std::vector<uint16_t>{8, 12, 7, 11, 4, 61, 3, 1}));
    EXPECT_EQ(t.byteSize(), before);
    EXPECT_EQ(t.fieldCount(), 8);
}

TEST(FlowRecordCodec, NetFlowV9MessageEncodesAsWrittenByHand)
{
    const NFv9::TemplateRecord t = goldenTemplate();
    NFv9::Message m;
    ASSERT_EQ(m.addTemplate(t), FR_OK);
    ASSERT_EQ(m.addData(goldenRecord(t)), FR_OK);
    // count is one template record plus one data record. messageSize is 20 header bytes + 40 for
    // the template set (0x28) + 30 for the data set (0x1e) = 90.
    EXPECT_EQ(m.header.count, 2);
    EXPECT_EQ(m.header.messageSize, 90);
    m.header.uptime = 0x11111111;
    m.header.exportTime = 0x22222222;
    QByteArray out;
    m.encode(out);
    EXPECT_EQ(out.toHex(), bytes(goldenMessage).toHex());
}

TEST(FlowRecordCodec, NetFlowV9MessageDecodesAsWrittenByHand)
{
    NFv9::Message m;
    ASSERT_EQ(decode(m, bytes(goldenMessage)), FR_OK);
    EXPECT_EQ(m.header.uptime, 0x11111111u);
    EXPECT_EQ(m.header.exportTime, 0x22222222u);
    EXPECT_EQ(m.header.count, 2) << "as the wire carried it";
    NFv9::TemplateRecord t;
    ASSERT_EQ(m.getTemplateRecord(0, 0, t), FR_OK);
    EXPECT_EQ(t.templateId(), 400);
    EXPECT_EQ(t.fieldCount(), 8);
    NFv9::DataRecord d;
    ASSERT_EQ(m.getDataRecord(0, 0, d), FR_OK);
    EXPECT_EQ(value<uint64_t>(d, 1), 0x0102030405060708ull);
    EXPECT_EQ(value<uint16_t>(d, 7), 5004);
    EXPECT_EQ(value<uint8_t>(d, 195), 46);
    EXPECT_EQ(value<uint32_t>(d, 37003), 0x01020304u);
    char src[4];
    ASSERT_EQ(d.getDataField(8, src, 4), FR_OK);
    EXPECT_EQ(QByteArray(src, 4).toHex(), "0a000001") << "addresses stay in network order";
    // Encoding the decoded message must give the golden bytes again, so decode and encode agree on
    // every byte here.
    QByteArray again;
    m.encode(again);
    EXPECT_EQ(again.toHex(), bytes(goldenMessage).toHex());
}

// The template set of length 0x10 = 16 holds one record of two specifiers. The data set of length
// 0x12 = 18 is a 4-byte header and two records of 3 + 4 = 7 bytes, read with template 300, the
// first template, although the set says 301.
TEST(FlowRecordCodec, DecodingKeepsUnknownFieldsSkipsOptionSetsAndUsesTheFirstTemplate)
{
    // Template 300: a field type missing from the table (999, 3 bytes) and type 1 sent with 4
    // bytes; an option template set and an option data set; a data set with id 301.
    const QByteArray data = bytes("0009 0004 00000000 00000000 00000001 00000000"
                                  "0000 0010 012c 0002 03e7 0003 0001 0004"
                                  "0001 0008 aabbccdd"
                                  "0100 0006 eeff"
                                  "012d 0012 010203 0a0b0c0d 040506 0e0f1011");
    kivtest::OutputCapture log;
    NFv9::Message m;
    ASSERT_EQ(decode(m, data), FR_OK) << log.text();
    // An unknown type does not fail decode: the field is kept with its wire length and treated as
    // a host-order number.
    EXPECT_TRUE(log.contains("getNFv9FieldInfo: Field type (999) is not a  currently supported NFv9 field."));
    EXPECT_TRUE(log.contains("NFv9::TemplateField::decodeTemplateField: decoding an unsupported NFv9 field, default its "
                             "type to HOST_ORDER_NUMBER"));
    EXPECT_TRUE(log.contains("NFv9::TemplateField::decodeTemplateField: the decoded field size 4for type 1 is "
                             "unexpected. Expecting 8"));
    // Both option sets are skipped, each with its own message, so only the data set of 301
    // remains.
    EXPECT_EQ(log.count("Message::decode: Option template/data is not supported right now. Option template/data is "
                        "skipped"),
              2);
    ASSERT_EQ(m.dataSets.size(), 1u);
    EXPECT_EQ(m.dataSets[0].id, 301);
    ASSERT_EQ(m.dataSets[0].records.size(), 2u);
    const NFv9::DataRecord& second = m.dataSets[0].records[1];
    uint64_t wide = 0;
    EXPECT_EQ(second.getDataField(1, &wide, 8), FR_NOT_FOUND) << "the peer's 4 bytes never fill 8";
    EXPECT_EQ(value<uint32_t>(second, 1), 0x0e0f1011u);
    char odd[3] = {1, 1, 1};
    // The buffer starts as 1, 1, 1, so the check below shows the read wrote zeros rather than the
    // record's 040506.
    ASSERT_EQ(second.getDataField(999, odd, 3), FR_OK);
    EXPECT_EQ(QByteArray(odd, 3).toHex(), "000000") << "a 3-byte number is passed over";
    EXPECT_EQ(m.templateSets[0].records[0].fields()[0].kind(), HOST_ORDER_NUMBER);
}

TEST(FlowRecordCodec, MalformedMessagesFailWithOneAndNeverOverread)
{
    // header announces one record in a 20-byte header. templ is a 12-byte template set holding
    // template 300 with field 7 of 2 bytes.
    const char* header = "0009 0001 00000000 00000000 00000001 00000000";
    const char* templ = "0000 000c 012c 0001 0007 0002";
    // Each case breaks one length or order. They cover set lengths of 2 or 0 below the 4-byte set
    // header, a set of 16 with only 12 bytes left, and two specifiers counted where one fits. They
    // also cover data before any template, templates whose fields add up to 0 bytes, a 3-byte data
    // body holding a 2-byte record and a 1-byte rest, and type 4 listed twice so the decoded
    // record does not match its template.
    struct Case {
        const char* name;
        QByteArray data;
        const char* log;
    } cases[] = {
        {"19 bytes", bytes("0009 0001 00000000 00000000 00000001 000000"),
         "the remaining buffer (19) is smaller than message header size (20). decodeMsgHeader failed"},
        {"version 10", bytes("000a 0001 00000000 00000000 00000001 00000000"), "version number (10) is not 9."},
        {"set length 2", bytes(header) + bytes("0000 0002"), "set length (2) does not fit"},
        {"set length 0 of an option set", bytes(header) + bytes("0001 0000 0000"), "set length (0) does not fit"},
        {"set past the message", bytes(header) + bytes("0000 0010 012c 0001 0004 0001"), "set length (16)"},
        {"truncated set header", bytes(header) + bytes("00"), "smaller than flowset header size (4)"},
        {"specifiers past their set", bytes(header) + bytes("0000 000c 012c 0002 0004 0001 0007 0002"),
         "smaller than template record size (4)"},
        {"data before any template", bytes(header) + bytes("012c 0005 11"),
         "could not find the template record to to decode the data record"},
        {"template of 0 bytes", bytes(header) + bytes("0000 000c 012c 0001 03e7 0000 012c 0006 0000"),
         "hold no byte"},
        {"template without fields", bytes(header) + bytes("0000 0008 012c 0000 012c 0006 0000"), "hold no byte"},
        {"record cut by its set", bytes(header) + bytes(templ) + bytes("012c 0007 1122 33"),
         "smaller than data field size (2)"},
        {"repeated field type", bytes(header) + bytes("0000 0010 012c 0002 0004 0001 0004 0001 012c 0006 1122"),
         "mismatched field size for decoded data record"},
    };
    // Every case gets its own capture and message, so the expected fragment must come from that
    // case alone.
    for (const Case& c : cases) {
        kivtest::OutputCapture log;
        NFv9::Message m;
        EXPECT_EQ(decode(m, c.data), FR_DECODE_FAILED) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name << ": " << log.text();
    }
    kivtest::OutputCapture log;
    NFv9::Message m;
    // The buffer holds only the 20-byte header, but msgSize asks for 21.
    EXPECT_EQ(decode(m, bytes(header), 21), FR_DECODE_FAILED);
    EXPECT_TRUE(log.contains("Message::decode: buffer does not contains enough byte to decode 21byte"));
}

TEST(FlowRecordCodec, DecodedRecordsSurviveCopiesAndLaterTemplates)
{
    // Template, data, then another template set: the data records must not point into the
    // list of template sets that grew after them, nor into a message that is gone.
    const QByteArray data = bytes("0009 0003 00000000 00000000 00000001 00000000"
                                  "0000 000c 012c 0001 0003 0004"
                                  "012c 0008 01020304"
                                  "0000 000c 012d 0001 003d 0001");
    NFv9::Message copy;
    {
        auto m = std::make_unique<NFv9::Message>();
        ASSERT_EQ(decode(*m, data), FR_OK);
        // The copy is taken inside a block, so the decoded message is destroyed before its records
        // are read from the copy.
        copy = *m;
    }
    ASSERT_EQ(copy.templateSets.size(), 2u);
    ASSERT_EQ(copy.dataSets.size(), 1u);
    const NFv9::DataRecord& d = copy.dataSets[0].records[0];
    EXPECT_EQ(value<uint32_t>(d, 3), 0x01020304u);
    ASSERT_NE(d.templateRecord(), nullptr);
    EXPECT_EQ(d.templateRecord()->templateId(), 300);
    QByteArray out;
    copy.encode(out);
    // Templates go first: the header and first template set (bytes 0 to 31), then the second
    // template set (the last 12 bytes), then the 8-byte data set from byte 32.
    EXPECT_EQ(out.toHex(), (data.left(32) + data.right(12) + data.mid(32, 8)).toHex()) << "templates go first";
}

TEST(FlowRecordCodec, StringsTakeOneOrThreeLengthBytesAndLengthsNeverWrap)
{
    // Each string value gets a length prefix: one byte for 254, and three bytes for 300 (ff, then
    // 012c).
    IPFIX::TemplateRecord t(300);
    for (uint16_t id : {1, 2, 3, 4})
        ASSERT_EQ(t.addTemplateField(IPFIX::TemplateField(id, KIV_DATA_TYPE_STRING, false, 0)), FR_OK);
    IPFIX::DataRecord d(t);
    const std::string s300(300, 'a'), s254(254, 'b'), s40k(40000, 'c'), s65536(65536, 'd');
    ASSERT_EQ(d.addDataField(1, s300.c_str()), FR_OK);
    EXPECT_EQ(d.byteSize(), 303);
    ASSERT_EQ(d.addDataField(2, s254.c_str()), FR_OK);
    // 254 bytes plus the length byte fe add 255 to the earlier 303.
    EXPECT_EQ(d.byteSize(), 303 + 255);
    QByteArray out;
    d.encode(out);
    EXPECT_EQ(out.left(3).toHex(), "ff012c");
    EXPECT_EQ(out.mid(303, 1).toHex(), "fe");
    EXPECT_EQ(out.size(), 303 + 255 + 0 + 0) << "fields without a value are not there yet";

    kivtest::OutputCapture log;
    EXPECT_EQ(d.addDataField(3, s65536.c_str()), FR_TOO_LARGE);
    EXPECT_TRUE(log.contains("DataRecord::addDataField: string field too large"));
    ASSERT_EQ(d.addDataField(3, s40k.c_str()), FR_OK);
    // The record already holds 303 + 255 + 40003 = 40561 bytes, and another 40003 would make it
    // 80564.
    EXPECT_EQ(d.addDataField(4, s40k.c_str()), FR_TOO_LARGE) << "the record would pass 65535 bytes";
    EXPECT_TRUE(log.contains("DataRecord::addDataField: the data record would pass 65535 bytes"));
    EXPECT_EQ(d.addDataField(4, nullptr), FR_OK) << "a null text is empty";

    // A set of 8190 enterprise specifiers is 65528 bytes; the message would pass 65535.
    IPFIX::TemplateRecord big(256);
    // 8190 specifiers of 8 bytes each (id, length, enterprise number) make 65520; adding the
    // 4-byte set and record headers gives 65528. With the 16-byte message header the total is
    // 65544.
    for (uint16_t id = 1; id <= 8190; ++id)
        ASSERT_EQ(big.addTemplateField(IPFIX::TemplateField(id, KIV_DATA_TYPE_UINT8, true, 1)), FR_OK);
    IPFIX::Message m(0);
    EXPECT_EQ(m.addTemplate(big), FR_TOO_LARGE);
    EXPECT_TRUE(log.contains("IPFIX::Header: the message length would pass 65535 bytes"));
    // The refused template leaves the header as it was: 16 bytes and no set.
    EXPECT_EQ(m.header.length, 16);
    EXPECT_EQ(m.header.setCount, 0);
}
