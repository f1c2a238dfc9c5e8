// Our NetFlow v9 and IPFIX messages as tshark reads them: wrapped in UDP by text2pcap, decoded
// with tshark -V, with our values and no malformed or warning note but those our own choices
// cause.
#include "metadata/MetadataService.h"
#include "flowrecord/FlowRecord.h"
#include "pathtrace/ResponseBlocks.h"
#include "pathtrace/VmRequest.h"

#include "TestAddresses.h"

#include "RunTool.h"
#include "kiv.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

using namespace kiv;

namespace {

// Two templates over every field type of the table, values 1, 2, 3 ... in field order.
QByteArray everyFieldMessage()
{
    const uint16_t types[] = {1,     2,     3,     4,     7,     8,     11,    12,    61,
                              89,    192,   195,   37000, 37003, 37004, 37006, 37007, 37011,
                              37012, 37013, 37014, 37016, 37017, 37019, 37021, 37023};
    NFv9::Message m;
    NFv9::TemplateRecord templates[2] = {NFv9::TemplateRecord(nextNFv9TemplateId()),
                                         NFv9::TemplateRecord(nextNFv9TemplateId())};
    for (size_t i = 0; i < std::size(types); ++i) {
        // Types 4, 7, 8, 11 and 12 go in as key fields and every other type as a plain field; even
        // indexes go to the first template and odd ones to the second, giving thirteen fields
        // each, which is why the test expects "Field Count: 13" twice.
        const bool key = types[i] == 4 || types[i] == 7 || types[i] == 8 || types[i] == 11 || types[i] == 12;
        EXPECT_EQ(templates[i % 2].addTemplateField(NFv9::TemplateField(types[i], key)), FR_OK) << types[i];
    }
    std::vector<NFv9::DataRecord> records;
    uint64_t next = 1;
    for (NFv9::TemplateRecord& t : templates) {
        // orderFields runs before the template is added and before its record is built, so values
        // follow the order it leaves, not the order of the types array. The test's expected
        // numbers, such as SrcPort 1 and Octets 10, depend on that order.
        t.orderFields();
        EXPECT_EQ(m.addTemplate(t), FR_OK);
        NFv9::DataRecord d(t);
        for (const auto& f : t.fields()) {
            if (f.kind() == NETWORK_ORDER_BYTES) {
                // Fields of network-order byte kind get an 8-byte buffer whose first four bytes
                // read 10.0.0.n for the current counter n. For example, next = 15 gives 10.0.0.15.
                char b[8] = {10, 0, 0, char(next), 0, 0, 0, char(next)};
                EXPECT_EQ(d.addDataField(f.type(), b), FR_OK);
            } else {
                EXPECT_EQ(d.addDataField(f.type(), &next), FR_OK) << "little-endian host: the low bytes first";
            }
            ++next;
        }
        records.push_back(d);
    }
    // Both templates are added before either data record, so tshark has seen each template when it
    // reaches the records. The header count of 4 the test expects matches two templates plus two
    // data records.
    for (const auto& d : records)
        EXPECT_EQ(m.addData(d), FR_OK);
    QByteArray out;
    m.encode(out);
    return out;
}

// A metadata block of every value type, without its 8-byte block header.
QByteArray everyTypeIpfixMessage()
{
    // Zero-initialised so that any member not set below is zero; each of the five attributes
    // carries a different value type.
    kiv_md_attribute_t attrs[5] = {};
    attrs[0].id = 1;
    attrs[0].value.datatype = KIV_DATA_TYPE_STRING;
    // Eight bytes; tshark shows them as "String_len_short: 8", the short variable-length form.
    attrs[0].value.u.strvalue = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("studio-3"));
    attrs[1].id = 2;
    attrs[1].value.datatype = KIV_DATA_TYPE_UINT32;
    // 70000 is 0x11170 and needs more than 16 bits; in network order it is expected as 00 01 11
    // 70.
    attrs[1].value.u.ulvalue = 70000;
    attrs[2].id = 3;
    attrs[2].value.datatype = KIV_DATA_TYPE_UINT64;
    // 5000000000 is 0x12A05F200 and exceeds 32 bits, so all eight bytes matter: 00 00 00 01 2a 05
    // f2 00.
    attrs[2].value.u.ullvalue = 5000000000ull;
    attrs[3].id = 4;
    attrs[3].value.datatype = KIV_DATA_TYPE_UINT16;
    // 258 is 0x0102, so the expected bytes 01 02 show the byte order.
    attrs[3].value.u.usvalue = 258;
    attrs[4].id = 5;
    attrs[4].value.datatype = KIV_DATA_TYPE_UINT8;
    attrs[4].value.u.ucvalue = 7;
    for (auto& a : attrs)
        a.signal = true;
    kiv_md_attribute_list_t list{5, attrs};
    QByteArray block;
    EXPECT_TRUE(MetadataService::encodeAttributes(list, block));
    // With the 8-byte header dropped, what remains is read by tshark as a whole IPFIX message:
    // Version 10, Length 92.
    return block.mid(8);
}

class FlowRecordTshark : public ::testing::Test {
protected:
    void SetUp() override
    {
        _tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
        _text2pcap = QStandardPaths::findExecutable(QStringLiteral("text2pcap"));
        // GTEST_SKIP in SetUp skips the test body, so a machine without the tools reports skipped
        // tests, not failures.
        if (_tshark.isEmpty() || _text2pcap.isEmpty())
            GTEST_SKIP() << "tshark or text2pcap is not installed (scripts/install-deps.sh installs them)";
    }

    // The payloads in UDP datagrams to the port, one pcap file; empty on failure.
    QString wrap(const QList<QByteArray>& payloads, int port)
    {
        // text2pcap reads lines of a six-digit hex offset followed by up to 16 hex bytes. Each
        // payload restarts at offset 000000, which text2pcap takes as the start of a new packet,
        // so each payload becomes its own datagram. For example, a 20-byte payload gives lines at
        // 000000 and 000010.
        QString text;
        for (const QByteArray& payload : payloads)
            for (int i = 0; i < payload.size(); i += 16)
                text += QStringLiteral("%1 %2\n")
                            .arg(i, 6, 16, QLatin1Char('0'))
                            .arg(QString::fromLatin1(payload.mid(i, 16).toHex(' ')));
        // The names carry only the port, so a second call with the same port in one test
        // overwrites the first call's files.
        const QString hexPath = _dir.filePath(QStringLiteral("%1.txt").arg(port));
        const QString pcap = _dir.filePath(QStringLiteral("%1.pcap").arg(port));
        QFile file(hexPath);
        if (!file.open(QIODevice::WriteOnly))
            return QString();
        file.write(text.toLatin1());
        file.close();
        QString err;
        // With -u, text2pcap wraps each packet in UDP with the given source and destination ports.
        // Using the same port for both lets tshark pick its NetFlow or IPFIX decoder by port.
        const QString ports = QStringLiteral("%1,%1").arg(port);
        if (kivtest::runTool(_text2pcap, {QStringLiteral("-u"), ports, hexPath, pcap}, nullptr, &err) != 0) {
            ADD_FAILURE() << err.toStdString();
            return QString();
        }
        return pcap;
    }
    QString tshark(const QStringList& args)
    {
        QString out, err;
        // A non-zero exit fails the test, but whatever was printed is still returned, so later
        // checks report the text.
        EXPECT_EQ(kivtest::runTool(_tshark, args, &out, &err), 0) << err.toStdString();
        return out;
    }
    // The expert notes of warning severity and above, and malformed notes.
    QString warnings(const QString& pcap)
    {
        // -Y keeps only frames that hold a malformed note or a note of warning severity or worse.
        // -V prints those frames in full, so an empty result means no such frame.
        return tshark({QStringLiteral("-r"), pcap, QStringLiteral("-V"), QStringLiteral("-Y"),
                       QStringLiteral("_ws.malformed || _ws.expert.severity >= warning")});
    }

    // Holds every hex and pcap file; QTemporaryDir removes the directory when the fixture is
    // destroyed.
    QTemporaryDir _dir;
    QString _tshark;
    QString _text2pcap;
};

} // namespace

TEST_F(FlowRecordTshark, NetFlowV9OfEveryFieldType)
{
    const QString pcap = wrap({everyFieldMessage()}, 2055);
    ASSERT_FALSE(pcap.isEmpty());
    // Without -Y, all frames are printed in full, so field lines and expert notes appear in the
    // order of the packet.
    const QString text = tshark({QStringLiteral("-r"), pcap, QStringLiteral("-V")});
    for (const char* line : {"Version: 9", "Count: 4", "FlowSequence: 1", "SourceId: 0", "[Template Frame: 1]", "SrcPort: 1", "DstPort: 2", "IP TTL: 4",
                             "Flows: 6", "Octets: 10", "Protocol: EMCON (14)", "SrcAddr: 10.0.0.15",
                             "DstAddr: 10.0.0.16", "DSCP: 18", "Byte Rate: 20", "Transport Packets Lost: 23",
                             "Packets: 25"})
        EXPECT_TRUE(text.contains(QLatin1String(line))) << line << "\n" << text.toStdString();
    EXPECT_EQ(text.count(QStringLiteral("Field Count: 13")), 2);
    EXPECT_FALSE(text.contains(QStringLiteral("Malformed Packet"))) << text.toStdString();

    // tshark reads three of our 8-byte counters of the 37000 range with another width; each
    // of those values carries the one warning, and nothing else does.
    const QStringList lines = text.split(QLatin1Char('\n'));
    QStringList warned;
    // After an expert line come further bracketed lines; the first line past them is the field the
    // note belongs to. Its text before the colon is the field's name, so a line like "Media Bytes:
    // …" yields "Media Bytes".
    for (int i = 0; i < lines.size(); ++i) {
        if (!lines[i].contains(QStringLiteral("[Expert Info")))
            continue;
        EXPECT_TRUE(lines[i].contains(QStringLiteral("(Warning/Malformed): Trying to fetch an unsigned integer with "
                                                     "length 8")))
            << lines[i].toStdString();
        int next = i + 1;
        while (next < lines.size() && lines[next].trimmed().startsWith(QLatin1Char('[')))
            ++next;
        if (next < lines.size())
            warned << lines[next].trimmed().section(QLatin1Char(':'), 0, 0);
    }
    EXPECT_EQ(warned, (QStringList{QStringLiteral("Packets Dropped"), QStringLiteral("Media Bytes"),
                                   QStringLiteral("Media Packets")}));
    // The filtered output names the protocol once per matching frame, so a count of 1 means only
    // the single data frame is flagged.
    EXPECT_EQ(warnings(pcap).count(QStringLiteral("Cisco NetFlow/IPFIX")), 1) << "the frame with those three";
}

TEST_F(FlowRecordTshark, IpfixMetadataBlockOfEveryValueType)
{
    const QString pcap = wrap({everyTypeIpfixMessage()}, 4739);
    ASSERT_FALSE(pcap.isEmpty());
    const QString text = tshark({QStringLiteral("-r"), pcap, QStringLiteral("-V")});
    for (const char* line : {"Version: 10", "Length: 92", "FlowSequence: 1", "Observation Domain Id: 0",
                             "Template Id: 300", "Field Count: 5", "Length: 65535",
                             "Type 1: Value (hex bytes): 73 74 75 64 69 6f 2d 33", "String_len_short: 8",
                             "Type 2: Value (hex bytes): 00 01 11 70",
                             "Type 3: Value (hex bytes): 00 00 00 01 2a 05 f2 00", "Type 4: Value (hex bytes): 01 02",
                             "Type 5: Value (hex bytes): 07"})
        EXPECT_TRUE(text.contains(QLatin1String(line))) << line << "\n" << text.toStdString();
    // The five attributes each show this marker once, so the count must equal the attribute count.
    EXPECT_EQ(text.count(QStringLiteral("(32473)")), 5);
    EXPECT_FALSE(text.contains(QStringLiteral("Expert Info"))) << text.toStdString();
    // The filtered output must be empty as well as free of expert lines, so no frame is marked
    // malformed.
    EXPECT_EQ(warnings(pcap), QString());
}

// A video-monitoring request's template message and a response's data message, two datagrams
// of one exporter: tshark matches the record to the template.
TEST_F(FlowRecordTshark, VideoMonitoringTemplateThenData)
{
    kiv_hs_profile_conf_t profile{};
    profile.profile_type = KIV_HS_PROFILE_VM_TCP;
    profile.u.vm_tcp.monitoring_interval_s = 15;
    QByteArray request;
    NFv9::TemplateRecord t;
    ASSERT_EQ(encodeVmRequest(testaddr::v4("10.0.0.1", 5000), testaddr::v4("10.0.0.2", 6000), profile, t, request), 0);
    // Bytes 20 and 21 hold a big-endian length for the XML part that starts at byte 22, and the
    // template message follows it. For example, bytes 0x01 0x2C give 300, so the message starts at
    // byte 322.
    const int xmlLength = (uchar(request[20]) << 8) | uchar(request[21]);
    const QByteArray templateMessage = request.mid(22 + xmlLength);

    CollectedValues values;
    const MetricDescriptor* tcp = metricTableForProfile(0);
    const std::pair<int, uint64_t> collected[] = {{8, 0x0a000001},  {12, 0x0a000002}, {7, 5000}, {11, 6000},
                                                  {4, 6},           {1, 1001},        {2, 1002}, {3, 1003},
                                                  {61, 1},          {89, 64},         {192, 63}, {195, 46}};
    // Each type is looked up in the profile's table up to its metricTableEnd sentinel. A type with
    // no descriptor adds nothing, and a type listed twice would add two values.
    for (auto [type, value] : collected) {
        for (const MetricDescriptor* r = tcp; r->valueType != metricTableEnd; ++r)
            if (r->fieldType == type)
                values.push_back({r, value});
    }
    QByteArray block;
    ASSERT_TRUE(kiv_hs_encode_response_vm_content(6, t, values, block));
    // The response block's first 4 bytes are dropped so that the second datagram is the NetFlow
    // message alone. The template goes first, so tshark can link the record to frame 1.
    const QString pcap = wrap({templateMessage, block.mid(4)}, 2055);
    ASSERT_FALSE(pcap.isEmpty());
    const QString text = tshark({QStringLiteral("-r"), pcap, QStringLiteral("-V")});
    // Only the text after "Frame 2:" is checked, so a match inside the template frame cannot pass
    // the checks.
    const QString data = text.section(QStringLiteral("Frame 2:"), 1);
    for (const char* line : {"[Template Frame: 1]", "SrcAddr: 10.0.0.1", "DstAddr: 10.0.0.2", "SrcPort: 5000",
                             "DstPort: 6000", "Protocol: TCP (6)", "Octets: 1001", "Packets: 1002", "Flows: 1003",
                             "Direction: Egress (1)", "IP TTL: 63", "DSCP: 46", "= ForwardingStatus: Forward (1)"})
        EXPECT_TRUE(data.contains(QLatin1String(line))) << line << "\n" << data.toStdString();
    EXPECT_EQ(tshark({QStringLiteral("-r"), pcap, QStringLiteral("-Y"), QStringLiteral("_ws.expert.severity >= error")}),
              QString());
    // The only notes: our fixed sequence number 1 in both datagrams, and the two 8-byte
    // counters of the 37000 range that tshark reads with another width.
    const QString notes = tshark({QStringLiteral("-r"), pcap, QStringLiteral("-T"), QStringLiteral("fields"),
                                  QStringLiteral("-e"), QStringLiteral("_ws.expert.message")})
                              .simplified();
    EXPECT_EQ(notes, QStringLiteral("Unexpected flow sequence for domain ID 0 (expected 2, got 1),Trying to fetch an "
                                    "unsigned integer with length 8,Trying to fetch an unsigned integer with length 8"));
}
