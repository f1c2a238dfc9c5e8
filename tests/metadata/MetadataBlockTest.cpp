// The metadata block byte by byte, written by hand: header, IPFIX message, one template and
// one data record of the flagged attributes in ascending id order.
#include "metadata/MetadataService.h"

#include "OutputCapture.h"

#include <QDateTime>
#include <QtEndian>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kiv;

namespace {

// One input attribute: number is used for the integer types, text only for strings, and signal is
// its flag.
struct Attr {
    uint32_t id;
    kiv_data_type type;
    uint64_t number;
    const char* text;
    bool signal;
};

// The block's bytes with the export time (bytes 12 to 15) set to 0; empty when it fails.
QByteArray block(const std::vector<Attr>& attrs)
{
    // Each entry is zeroed first, so union bytes outside the chosen member are always zero.
    std::vector<kiv_md_attribute_t> list(attrs.size());
    for (size_t i = 0; i < attrs.size(); ++i) {
        kiv_md_attribute_t& a = list[i];
        a = kiv_md_attribute_t{};
        a.id = attrs[i].id;
        a.signal = attrs[i].signal;
        a.value.datatype = attrs[i].type;
        switch (attrs[i].type) {
        case KIV_DATA_TYPE_STRING:
            // The C struct takes a non-const pointer, so the test text is cast to it.
            a.value.u.strvalue = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(attrs[i].text));
            break;
        case KIV_DATA_TYPE_UINT32:
            a.value.u.ulvalue = uint32_t(attrs[i].number);
            break;
        case KIV_DATA_TYPE_UINT64:
            a.value.u.ullvalue = attrs[i].number;
            break;
        case KIV_DATA_TYPE_UINT16:
            a.value.u.usvalue = uint16_t(attrs[i].number);
            break;
        // UINT8 and any other type not listed above take the low byte of number.
        default:
            a.value.u.ucvalue = uint8_t(attrs[i].number);
            break;
        }
    }
    // The list borrows the vector's storage, which lives until block() returns.
    const kiv_md_attribute_list_t l{list.size(), list.data()};
    QByteArray out;
    if (!MetadataService::encodeAttributes(l, out))
        return QByteArray();
    if (out.size() >= 16)
        out.replace(12, 4, QByteArray(4, '\0'));
    return out;
}

QByteArray hex(const char* text)
{
    // fromHex skips characters that are not hex digits, so the spaces in the expected strings only
    // group the bytes.
    return QByteArray::fromHex(text);
}

} // namespace

TEST(MetadataBlock, OneFlaggedByteIsA45ByteBlock)
{
    // Taken before encoding, so the export time must lie between this and the time read after
    // encoding.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    std::vector<kiv_md_attribute_t> one(1);
    one[0] = kiv_md_attribute_t{};
    one[0].id = 5;
    one[0].signal = true;
    one[0].value.datatype = KIV_DATA_TYPE_UINT8;
    one[0].value.u.ucvalue = 7;
    QByteArray raw;
    ASSERT_TRUE(MetadataService::encodeAttributes(kiv_md_attribute_list_t{1, one.data()}, raw));
    ASSERT_EQ(raw.size(), 45);
    const uint32_t exportTime = qFromBigEndian<quint32>(raw.constData() + 12);
    EXPECT_GE(exportTime, uint32_t(before));
    EXPECT_LE(exportTime, uint32_t(QDateTime::currentSecsSinceEpoch()));

    // Comparing with toHex(' ') makes a mismatch print byte by byte.
    EXPECT_EQ(block({{5, KIV_DATA_TYPE_UINT8, 7, nullptr, true}}).toHex(' '),
              hex("4D 44 01 02 01 00 00 00"
                  "00 0A 00 25 00000000 00 00 00 01 00 00 00 00"
                  "00 02 00 10 01 2C 00 01 80 05 00 01 00 00 7E D9"
                  "01 2C 00 05 07")
                  .toHex(' '));
}

TEST(MetadataBlock, ValuesOfEveryTypeInAscendingIdOrder)
{
    // 300 characters is longer than a single length byte can hold; by the count below it takes a
    // three-byte length prefix, 303 value bytes in all.
    const std::string s300(300, 'x');
    // Flagged 9, 3, 5 (given as the service passes them: sorted), unflagged 4 left out.
    const QByteArray b = block({{3, KIV_DATA_TYPE_UINT64, 258, nullptr, true},
                                {4, KIV_DATA_TYPE_UINT32, 1, nullptr, false},
                                {5, KIV_DATA_TYPE_UINT16, 258, nullptr, true},
                                {9, KIV_DATA_TYPE_STRING, 0, s300.c_str(), true}});
    // n = 3 specifiers, D = 8 + 2 + 303 value bytes: L = 28 + 24 + 313 = 365 (0x16d), the data
    // set 4 + 313 = 317 (0x13d).
    ASSERT_EQ(b.size(), 8 + 365);
    EXPECT_EQ(b.mid(8, 4).toHex(), "000a016d");
    EXPECT_EQ(b.mid(24, 32).toHex(), hex("0002 0020 012c 0003"
                                         "8003 0008 00007ed9"
                                         "8005 0002 00007ed9"
                                         "8009 ffff 00007ed9")
                                         .toHex());
    EXPECT_EQ(b.mid(56, 4).toHex(), "012c013d");
    // The 13 bytes are the 8-byte value 258, the 2-byte value 258 and the string's length prefix;
    // the characters follow from offset 73, which is 60 + 13.
    EXPECT_EQ(b.mid(60, 13).toHex(), hex("0000000000000102 0102 ff012c").toHex());
    EXPECT_EQ(b.mid(73), QByteArray::fromStdString(s300));

    // An empty text still gets a length byte of zero and no characters, so the block ends in 00.
    EXPECT_EQ(block({{1, KIV_DATA_TYPE_STRING, 0, "", true}}).right(1).toHex(), "00");
    EXPECT_EQ(block({{1, KIV_DATA_TYPE_STRING, 0, nullptr, true}}).right(1).toHex(), "00") << "a null text is empty";
}

TEST(MetadataBlock, IdsThatDoNotFitFail)
{
    // The capture collects the log for the whole test, so each later check also sees earlier
    // lines.
    kivtest::OutputCapture log;
    // Each case that cannot be encoded gives an empty block and one log line naming the reason.
    EXPECT_TRUE(block({{40000, KIV_DATA_TYPE_UINT8, 1, nullptr, true}}).isEmpty());
    EXPECT_TRUE(log.contains("Metadata attributes couldn't be encoded using IPFIX (error:5)")) << log.text();
    EXPECT_TRUE(block({{1, KIV_DATA_TYPE_UINT8, 1, nullptr, true}, {65537, KIV_DATA_TYPE_UINT8, 1, nullptr, true}})
                    .isEmpty());
    EXPECT_TRUE(log.contains("Metadata attributes couldn't be encoded using IPFIX (error:6)"));
    const std::string s65536(65536, 'y');
    EXPECT_TRUE(block({{1, KIV_DATA_TYPE_STRING, 0, s65536.c_str(), true}}).isEmpty());
    EXPECT_TRUE(log.contains("DataRecord::addDataField: string field too large"));
    EXPECT_TRUE(block({{1, KIV_DATA_TYPE_UINT8, 1, nullptr, false}}).isEmpty()) << "nothing flagged";
    EXPECT_TRUE(log.contains("Metadata attributes couldn't be encoded using IPFIX (error:2)"));
}
