// Response blocks written by hand from their layouts, read back into report elements and
// values, and the blocks an initiator refuses.
#include "pathtrace/ResponseBlocks.h"

#include "OutputCapture.h"
#include "RunTool.h"
#include "TestAddresses.h"

#include <QDateTime>
#include <QLocale>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QXmlStreamWriter>

#include <gtest/gtest.h>

#include <netinet/in.h>

using namespace kiv;

namespace {

// Looks up the metric descriptor for a short id such as "s9" in the given profile's metric table;
// the encode tests pair each collected value with the row it returns.
const MetricDescriptor* row(int profile, const char* id)
{
    return findMetricRow(QLatin1String(id), metricTableForProfile(profile));
}

// The result of reading one block; type starts at 0xFF so it is never mistaken for block type 0,
// which the empty video-monitoring block carries.
struct Decoded {
    bool ok = false;
    uint8_t type = 0xFF;
    QString report;
    QVariantList values;
};

// Reads only the first block in the buffer; the reader is local, so any bytes after that block are
// ignored.
Decoded decode(int profile, const QByteArray& blocks, const NFv9::TemplateRecord& t = NFv9::TemplateRecord())
{
    Decoded d;
    ByteReader reader(blocks);
    d.ok = decodeResponseBlock(profile, t, reader, d.type, d.report, d.values);
    return d;
}

// Wraps the fragment in a root element because a report is a run of sibling elements; when xmllint
// is not on the path the check passes without running, otherwise only an exit code of 0 counts as
// well-formed.
bool wellFormed(const QString& fragment)
{
    const QString xmllint = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
    if (xmllint.isEmpty())
        return true;
    QTemporaryFile file;
    if (!file.open())
        return false;
    file.write(("<report>" + fragment + "</report>").toUtf8());
    file.flush();
    return kivtest::runTool(xmllint, {QStringLiteral("--noout"), file.fileName()}, nullptr) == 0;
}

} // namespace

TEST(ResponseBlocks, MetricBlocksAndTheirBitmasks)
{
    // s1s9s10 with only s9 collected: count 3, support E0, collect 40, one byte.
    QByteArray cpu;
    ASSERT_TRUE(encodeMetricBlock(RB_SYSTEM, QStringLiteral("s1s9s10"), {{row(3, "s9"), 42}}, cpu));
    // Header: type 04, flags 01, then a big-endian content length that excludes the four header
    // bytes, here 4 for 03 e0 40 2a.
    EXPECT_EQ(cpu.toHex(), "04010004" "03e0402a");

    // Nine items take two bytes of each bitmask; item 8 is bit 7 of the second byte.
    QByteArray intf;
    ASSERT_TRUE(encodeMetricBlock(RB_SYSTEM, QStringLiteral("s1s2s3s4s6s5s7s8s12"),
                                  {{row(2, "s12"), 100}, {row(2, "s8"), 20000}}, intf));
    // Content length 0x0d = 13: count 09, support ff80, collect 0180 (items 7 and 8), then the
    // values in item order, 20000 for s8 before 100 for s12, not in the order they were passed.
    EXPECT_EQ(intf.toHex(), "0401000d" "09ff80" "0180" "00004e20" "00000064");
    const Decoded d = decode(2, intf);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.values.size(), 9);
    EXPECT_EQ(d.values[0].toInt(), -2) << "supported, not collected";
    EXPECT_EQ(d.values[8].toULongLong(), 100u) << "the list keeps the number as received";
    // s12 is reported as 1000000000 from the 100 received, while the value list keeps 100.
    EXPECT_TRUE(d.report.contains(QStringLiteral("<EgressIfSpeed>1000000000</EgressIfSpeed>"))) << d.report.toStdString();
    EXPECT_TRUE(d.report.contains(QStringLiteral("<IngressIfSpeed>20000</IngressIfSpeed>")));

    kivtest::OutputCapture log;
    QByteArray unknown;
    // An id missing from the table still counts as an item but sets no bit in either bitmask and
    // logs a message, giving count 01 with masks 00 00.
    ASSERT_TRUE(encodeMetricBlock(RB_SYSTEM, QStringLiteral("s99"), {}, unknown));
    EXPECT_EQ(unknown.toHex(), "04010003" "010000");
    EXPECT_TRUE(log.contains("Metric of type 4 not supported"));
    QByteArray two;
    ASSERT_TRUE(encodeMetricBlock(RB_SYSTEM, QStringLiteral("s1s2"), {}, two));
    // The count is the first content byte, right after the four-byte header.
    EXPECT_EQ(two.mid(4, 1).toHex(), "02");
    QByteArray many;
    // 256 items overflow the one-byte count, so encoding fails and leaves the output untouched.
    EXPECT_FALSE(encodeMetricBlock(RB_APPLICATION_HEALTH, QStringLiteral("h2").repeated(256), {}, many));
    EXPECT_TRUE(many.isEmpty()) << "a one-byte count cannot say 256";
}

TEST(ResponseBlocks, HopInformationTunneledHopAndEmptyBlocks)
{
    QByteArray hop;
    encodeHopInfoBlock(testaddr::v4("10.0.0.7", 0), QStringLiteral("eth0"), false, RB_HOP_INFORMATION, hop);
    // Length 0x16 = 22: count 03, masks e0 e0, then three items each with a two-byte length; the
    // address item is family byte 04 plus four address bytes. Without the initiator flag the
    // interface name goes in the ingress slot and "None" in the egress slot.
    EXPECT_EQ(hop.toHex(), "09010016" "03e0e0" "0005040a000007" "000465746830" "00044e6f6e65");
    QByteArray last;
    encodeHopInfoBlock(testaddr::v4("10.0.0.7", 0), QStringLiteral("eth0"), true, RB_HOP_INFORMATION_INITIATOR, last);
    // With the initiator flag the name moves to the egress slot and a fourth one-byte item 01 is
    // added, so count 04, masks f0 f0 and length 0x17 = 23.
    EXPECT_EQ(last.toHex(), "0e010017" "04f0f0" "0005040a000007" "00044e6f6e65" "000465746830" "01");
    Decoded d = decode(5, last);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.report.toStdString(), "<ReachabilityAddress>10.0.0.7</ReachabilityAddress><IngressInterface>None"
                                      "</IngressInterface><EgressInterface>eth0</EgressInterface><InitiatorEnabled>1"
                                      "</InitiatorEnabled>");

    // Both names give content length 0x22 = 34: the hop byte 3, the byte 61 and a name field that
    // holds 32 bytes, so the 40-character name is cut to 32 on decode.
    for (const QString& name : {QString(32, QLatin1Char('a')), QString(40, QLatin1Char('b'))}) {
        QByteArray block;
        encodeTunneledHopBlock(3, 61, name, block);
        EXPECT_EQ(block.left(6).toHex(), "0d0100220" "33d");
        const Decoded t = decode(0, block);
        ASSERT_TRUE(t.ok);
        EXPECT_EQ(t.values, (QVariantList{3, name.left(32), 61}));
    }

    QByteArray empty;
    // With no values the block has no content whatever the template holds; its flags byte is 01,
    // unlike the 00 of a block with values.
    ASSERT_TRUE(kiv_hs_encode_response_vm_content(6, NFv9::TemplateRecord(300), {}, empty));
    EXPECT_EQ(empty.toHex(), "00010000");
    d = decode(0, empty);
    EXPECT_TRUE(d.ok);
    EXPECT_TRUE(d.report.isEmpty());
}

TEST(ResponseBlocks, VideoMonitoringValuesAgainstTheRequestsTemplate)
{
    NFv9::TemplateRecord t(300);
    ASSERT_TRUE(buildVmTemplate(1, t));
    const MetricDescriptor* rtp = metricTableForProfile(1);
    CollectedValues values;
    // Every row of the profile-1 table gets 7, then one more row for NFv9 field 37021 is appended,
    // so that field appears twice before both copies are set to 1234.
    for (const MetricDescriptor* r = rtp; r->valueType != metricTableEnd; ++r)
        values.push_back({r, 7});
    values.push_back({findMetricRowByNFv9Type(rtp, 37021), 1234});
    values.erase(values.begin() + 4); // the sampling start: not collected, so 0
    for (auto& v : values)
        if (v.first->fieldType == 37021)
            v.second = 1234;
    QByteArray block;
    ASSERT_TRUE(kiv_hs_encode_response_vm_content(17, t, values, block));
    EXPECT_EQ(block.left(2).toHex(), "0000");
    const Decoded d = decode(1, block, t);
    ASSERT_TRUE(d.ok);
    // The 1234 sent for field 37021 is reported as 12.
    EXPECT_TRUE(d.report.contains(QStringLiteral("<RTPLossPercent>12</RTPLossPercent>"))) << d.report.toStdString();
    EXPECT_TRUE(d.report.contains(QStringLiteral("<FlowSamplingStartTimestamp>*00:00:00.000 UTC Thu Jan 01 1970"
                                                 "</FlowSamplingStartTimestamp>")));
    // The protocol is reported from the first argument of the encoder, not from the collected
    // values.
    EXPECT_TRUE(d.report.contains(QStringLiteral("<IPProtocol>17</IPProtocol>")));
    EXPECT_TRUE(d.report.contains(QStringLiteral("<IPByteCount>7</IPByteCount>")));
    // The decoded list holds 25 values.
    EXPECT_EQ(d.values.size(), 25);
    EXPECT_EQ(d.values[0].toInt(), 0) << "the key addresses and ports stand as 0";
}

TEST(ResponseBlocks, RefusedBlocksAndTextsKeptWellFormed)
{
    // Each case pairs a malformed block with the log text its refusal must produce.
    struct Case {
        const char* name;
        int profile;
        const char* hex;
        const char* text;
    } cases[] = {
        {"short header", 2, "0401", "Not enough bytes left in buffer to contain block header"},
        {"type 16", 2, "10010001 00", "Invalid/Unsupported block type: 16"},
        {"trace route", 2, "0f010001 00", "Currently not supporting TraceRoute decoding"},
        {"content past the packet", 2, "04010009 03e0", "Not enough bytes left in buffer to contain the block content"},
        {"system block for application health", 5, "04010003 010000",
         "Block_type in response does not match the HS request"},
        {"more items than the table", 3, "04010003 04f000", "number mismatch between metric-table and block"},
        {"short bitmasks", 2, "04010002 09ff", "failed decode support/collect bitmasks"},
        {"text past its block", 0, "0901000b 03e0e0 0005040a000007 00", "failed decode 1 item"},
        {"address of length 9", 0, "0901000d 03e0e0 0009040a00000700000000", "address of length 9 and family 4"},
        {"address family 7", 0, "0901000a 03e0e0 0005070a000007", "address of length 5 and family 7"},
        {"short tunneled hop", 0, "0d010002 0102", "not enough length for vorp hop name"},
    };
    for (const Case& c : cases) {
        kivtest::OutputCapture log;
        // Every case must fail, and its own message must appear in the captured log.
        EXPECT_FALSE(decode(c.profile, QByteArray::fromHex(c.hex)).ok) << c.name;
        EXPECT_TRUE(log.contains(c.text)) << c.name << ": " << log.text();
    }

    // Each block is read within its length and the next starts right behind it.
    const QByteArray twoBlocks = QByteArray::fromHex("09010018 03e0e0 0005040a000007 000465746830 00044e6f6e65 ffff"
                                                     "0c010000");
    // The first block declares 0x18 = 24 content bytes, but its three items fill only 22, leaving
    // the two ffff bytes; the second read succeeds only if the reader skips them and lands on the
    // empty proxy-ack block.
    ByteReader reader(twoBlocks);
    uint8_t type = 0;
    QString report;
    QVariantList values;
    EXPECT_TRUE(decodeResponseBlock(0, NFv9::TemplateRecord(), reader, type, report, values));
    EXPECT_TRUE(decodeResponseBlock(0, NFv9::TemplateRecord(), reader, type, report, values));
    EXPECT_EQ(type, RB_PROXY_ACK);

    // A peer's interface name with control bytes and markup still gives a well-formed report.
    QByteArray hop;
    // The name holds control bytes, markup characters and DEL; the report must parse as XML and
    // the 0x01 byte must not pass through.
    encodeHopInfoBlock(testaddr::v4("10.0.0.7", 0), QString::fromLatin1("e\x01<th>&\x1f\x7f"), false,
                       RB_HOP_INFORMATION, hop);
    const Decoded d = decode(0, hop);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(wellFormed(d.report)) << d.report.toStdString();
    EXPECT_FALSE(d.report.contains(QChar(1)));
}

// The report texts are written without QXmlStreamWriter and QLocale, for speed; they must stay
// what those wrote: every byte an interface name can hold, and times across the NTP range.
TEST(ResponseBlocks, ReportTextsAsTheXmlWriterAndTheLocaleWroteThem)
{
    // Builds a hop-information block by hand with an arbitrary byte string as the ingress
    // interface, so bytes the encoder would never emit can be tried.
    const auto hopNamed = [](const QByteArray& name) {
        QByteArray content = QByteArray::fromHex("03e0e0" "0005040a000007");
        content += char(name.size() >> 8);
        content += char(name.size());
        content += name + QByteArray::fromHex("00044e6f6e65");
        QByteArray block = QByteArray::fromHex("0901");
        block += char(content.size() >> 8);
        block += char(content.size());
        return block + content;
    };
    // Markup, whitespace, high Latin-1 bytes and every single byte from 1 to 255; byte 0 is not
    // tried.
    std::vector<QByteArray> names{"a<b>&\"c'd", "\t\n\r x", QByteArray("\x7f\x80\xa0\xff", 4)};
    for (int byte = 1; byte < 256; ++byte)
        names.push_back(QByteArray(1, char(byte)));
    for (const QByteArray& name : names) {
        QString expected;
        QXmlStreamWriter writer(&expected);
        writer.writeTextElement(QStringLiteral("ReachabilityAddress"), QStringLiteral("10.0.0.7"));
        // The expected text runs the name through xmlSafeText first and then QXmlStreamWriter's
        // own escaping; the decoder's output must match character for character.
        writer.writeTextElement(QStringLiteral("IngressInterface"), xmlSafeText(QString::fromLatin1(name)));
        writer.writeTextElement(QStringLiteral("EgressInterface"), QStringLiteral("None"));
        const Decoded d = decode(0, hopNamed(name));
        ASSERT_TRUE(d.ok) << name.toHex().toStdString();
        EXPECT_EQ(d.report, expected) << name.toHex().toStdString();
    }

    // Seconds between the NTP epoch (1900) and the Unix epoch (1970).
    const uint32_t ntpToUnix = 2208988800u;
    const uint32_t times[] = {0, 1000, ntpToUnix, ntpToUnix + 951782400u /* 2000-02-29 */, ntpToUnix + 86399u,
                              ntpToUnix + 1709251199u /* 2024-02-29 23:59:59 */, 0xFFFFFFFFu, ntpToUnix - 1};
    for (uint32_t ntp : times) {
        QByteArray block;
        // The seconds sit in the upper 32 bits of the 64-bit NTP value, with a zero fraction; of
        // h2h3 only h3 is collected.
        ASSERT_TRUE(encodeMetricBlock(RB_APPLICATION_HEALTH, QStringLiteral("h2h3"), {{row(5, "h3"), uint64_t(ntp) << 32}}, block));
        const Decoded d = decode(5, block);
        ASSERT_TRUE(d.ok);
        // An NTP time of 0 is shown as the Unix epoch. Other times are subtracted in 32-bit
        // unsigned arithmetic, so times before 1970 wrap: 1000 becomes 2085979496 and ntpToUnix -
        // 1 becomes 4294967295, both dates after 2030.
        const qint64 unix = ntp == 0 ? 0 : qint64(uint32_t(ntp - ntpToUnix));
        // The C locale keeps the day and month names in English, as the report writes them.
        const QString expected = QLocale::c().toString(QDateTime::fromSecsSinceEpoch(unix, Qt::UTC),
                                                       QStringLiteral("'*'hh:mm:ss.zzz 'UTC' ddd MMM dd yyyy"));
        EXPECT_EQ(d.report, QStringLiteral("<TimeLastRequestReceived>%1</TimeLastRequestReceived>").arg(expected)) << ntp;
    }
}
