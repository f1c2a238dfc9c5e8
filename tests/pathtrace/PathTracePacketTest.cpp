// Path-trace packets written by hand: the header's two length conventions, the address block,
// the metric-id requests and the metric tables' video-monitoring templates.
#include "flowrecord/FlowRecord.h"
#include "pathtrace/MetricTables.h"
#include "pathtrace/PathTracePacket.h"

#include "OutputCapture.h"
#include "log/Logger.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <vector>

using namespace kiv;

namespace {

// The path trace's warnings on standard output, where the tests read them.
class HopscanWarnings : public ::testing::Environment {
public:
    // Sends the hopscan logger's warnings to standard output once for the whole program, so
    // OutputCapture can match their text. The factory is static so it outlives SetUp.
    void SetUp() override
    {
        static DefaultLogBackendFactory factory;
        LoggerRepository::configure("server.services.hopscan", "stdout;warn", factory);
    }
};
::testing::Environment* const hopscanWarnings = ::testing::AddGlobalTestEnvironment(new HopscanWarnings);

// QByteArray::fromHex skips characters that are not hex digits, so the spaces in the test strings
// only separate fields for the reader.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// IPv6 if the text contains a colon, IPv4 otherwise; ports stay 0, and text that inet_pton rejects
// leaves the address bytes zero.
sockaddr_storage address(const char* text)
{
    sockaddr_storage s{};
    if (std::strchr(text, ':')) {
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a.sin6_addr);
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, text, &a.sin_addr);
    }
    return s;
}

// Decodes just the header at the start of packet; expected is the packet's total length and
// request selects which length convention is checked against it.
bool decodeHeader(const QByteArray& packet, int expected, bool request, uint8_t& type, uint32_t& session,
                  uint8_t& number)
{
    ByteReader reader(packet);
    return decodePacketHeader(expected, request, type, session, number, reader);
}

} // namespace

TEST(PathTracePacket, HeaderLengthsCountBodyInRequestsAndAllInResponses)
{
    QByteArray request;
    // The request header is written with body length 100, and with 100 bytes appended the packet
    // is 112 bytes after its 12-byte header, so decoding with expected 112 succeeds.
    encodePacketHeader(PT_SYSTEM_REQUEST, 0x01020304, 7, 100, request);
    EXPECT_EQ(request.toHex(), "01040064010203040007" "0000");
    request.append(100, 'x');
    uint8_t type = 0, number = 0;
    uint32_t session = 0;
    EXPECT_TRUE(decodeHeader(request, 112, true, type, session, number));
    EXPECT_EQ(type, PT_SYSTEM_REQUEST);
    EXPECT_EQ(session, 0x01020304u);
    EXPECT_EQ(number, 7);

    QByteArray response;
    // A response header holds the whole length, 112, and matches expected 112 directly.
    encodePacketHeader(PT_RESPONSE, 9, 1, 112, response);
    EXPECT_TRUE(decodeHeader(response, 112, false, type, session, number));

    kivtest::OutputCapture log;
    // Expected 111 for the request and 124 for the response both mismatch, and each logs the
    // length warning once, two in all.
    EXPECT_FALSE(decodeHeader(request, 111, true, type, session, number));
    EXPECT_FALSE(decodeHeader(response, 124, false, type, session, number));
    EXPECT_EQ(log.count("Unexpected payload length"), 2);
    EXPECT_FALSE(decodeHeader(hex("02040064010203040007"
                                  "0000"),
                              112, true, type, session, number));
    EXPECT_TRUE(log.contains("Unexpected version number: 2"));
    // Eleven bytes, one short of the 12-byte header, are refused as too short.
    EXPECT_FALSE(decodeHeader(hex("0104006401020304000700"), 112, true, type, session, number));
    EXPECT_TRUE(log.contains("Not enough bytes left in buffer to contain hs packet header"));
}

TEST(PathTracePacket, RequestTypesOfProfiles)
{
    // The index is the profile number 0 to 9, and each entry is the request type
    // requestTypeForProfile must return for it.
    const std::vector<uint8_t> types = {0, 0, 4, 4, 4, 6, 7, 7, 7, 0};
    for (int profile = 0; profile < int(types.size()); ++profile)
        EXPECT_EQ(requestTypeForProfile(profile), types[size_t(profile)]) << profile;
}

TEST(PathTracePacket, AddressBlocks)
{
    QByteArray out;
    // The block is a family byte, the raw address and a 16-bit timeout, as the truncated cases
    // below show field by field.
    EXPECT_EQ(encodeAddressBlock(address("10.0.0.1"), 30, out), 0);
    EXPECT_EQ(out.toHex(), "040a000001001e");
    out.clear();
    // The IPv6 block round-trips: the family, all 16 address bytes and the timeout 0x1234 come
    // back.
    EXPECT_EQ(encodeAddressBlock(address("2001:db8::9"), 0x1234, out), 0);
    EXPECT_EQ(out.toHex(), "0520010db8000000000000000000000009" "1234");
    ByteReader reader(out);
    sockaddr_storage got{};
    uint16_t timeout = 0;
    ASSERT_TRUE(decodeAddressBlock(got, timeout, reader));
    EXPECT_EQ(got.ss_family, AF_INET6);
    EXPECT_EQ(timeout, 0x1234);
    const sockaddr_storage expected = address("2001:db8::9");
    EXPECT_EQ(std::memcmp(&reinterpret_cast<sockaddr_in6&>(got).sin6_addr,
                          &reinterpret_cast<const sockaddr_in6&>(expected).sin6_addr, 16),
              0);

    kivtest::OutputCapture log;
    // A Unix-domain address is refused with -1 and leaves the output empty.
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    QByteArray none;
    EXPECT_EQ(encodeAddressBlock(unix, 30, none), -1);
    EXPECT_TRUE(none.isEmpty());
    EXPECT_TRUE(log.contains("Invalid initiator address family: 1"));
    struct Case {
        const char* bytes;
        const char* text;
    } bad[] = {
        {"", "failed decode addr_family"},
        {"07 0a000001 001e", "Invalid address family: 7"},
        {"04 0a0000", "failed decode initiator_ip_addr"},
        {"04 0a000001 00", "failed decode inactivity_timeout"},
    };
    // Each empty, invalid or truncated input fails and logs the field at which decoding stopped.
    for (const Case& c : bad) {
        ByteReader r(hex(c.bytes));
        EXPECT_FALSE(decodeAddressBlock(got, timeout, r)) << c.text;
        EXPECT_TRUE(log.contains(c.text)) << c.text;
    }
}

// Each profile's request wraps a <sids> list of ids in its group tag, and profile 0 writes
// nothing. Decoding must return exactly the text between <sids> and </sids>, which is empty for
// profile 0 and still counts as success.
TEST(PathTracePacket, MetricIdRequests)
{
    struct Case {
        int profile;
        const char* text;
    } cases[] = {
        {2, "<SD><sids>s1s2s3s4s6s5s7s8s12</sids></SD>"},
        {3, "<SD><sids>s1s9s10</sids></SD>"},
        {4, "<SD><sids>s1s11</sids></SD>"},
        {5, "<AH><sids>h2h3h4h5h6h7h9h10h11h12h13h14h15h16h17h18h19h20h21</sids></AH>"},
        {6, "<SA><sids>a3</sids></SA>"},
        {7, "<SA><sids>a2</sids></SA>"},
        {8, "<SA><sids>a4</sids></SA>"},
        {0, ""},
    };
    for (const Case& c : cases) {
        QByteArray out;
        encodeMetricIdRequest(c.profile, out);
        EXPECT_EQ(out.toStdString(), c.text) << c.profile;
        ByteReader reader(out);
        QString ids;
        EXPECT_TRUE(decodeMetricIdRequest(reader, ids));
        const QString text = QString::fromLatin1(c.text);
        // section() cuts the id list out of the expected text to compare with the decoded ids.
        EXPECT_EQ(ids, text.section(QLatin1String("<sids>"), 1).section(QLatin1String("</sids>"), 0, 0)) << c.profile;
    }
    kivtest::OutputCapture log;
    QString ids;
    // A group without a sids element fails with an XML parsing message.
    ByteReader noList(QByteArray("<SD><x>s1</x></SD>"));
    EXPECT_FALSE(decodeMetricIdRequest(noList, ids));
    EXPECT_TRUE(log.contains("failed xml parsing"));
    ByteReader cut(QByteArray("<SD><sids"));
    EXPECT_FALSE(decodeMetricIdRequest(cut, ids)) << "the group's list is cut off";
    ids.clear();
    // Markup that is not well formed stops the scan and still reports success with no ids, even
    // though a valid group follows it.
    ByteReader broken(QByteArray("<x><y></x><SD><sids>s1</sids></SD>"));
    EXPECT_TRUE(decodeMetricIdRequest(broken, ids)) << "a malformed document ends the scan";
    EXPECT_TRUE(ids.isEmpty());
}

TEST(MetricTables, VideoMonitoringTemplatesInWireOrder)
{
    // Builds the template into a record with id 300 and returns its field types in wire order;
    // profiles 0 and 1 give the two layouts below.
    const auto order = [](int profile) {
        NFv9::TemplateRecord t(300);
        EXPECT_TRUE(buildVmTemplate(profile, t));
        std::vector<int> types;
        for (const auto& f : t.fields())
            types.push_back(f.type());
        return types;
    };
    EXPECT_EQ(order(0), (std::vector<int>{8, 12, 7, 11, 4, 37012, 37011, 89, 195, 192, 61, 37003, 3, 37016, 37017,
                                          37013, 37000, 1, 2, 37004}));
    EXPECT_EQ(order(1), (std::vector<int>{8, 12, 7, 11, 4, 37012, 37011, 89, 195, 192, 61, 37003, 3, 37006, 37023,
                                          37019, 37014, 37017, 37021, 37013, 37000, 1, 2, 37004, 37007}));
    // Lookups by id and by NFv9 type copy the whole table row, and an unknown id or an unknown
    // profile's table gives false.
    MetricDescriptor row{};
    ASSERT_TRUE(findMetricById(QStringLiteral("s9"), metricTableForProfile(3), row));
    EXPECT_STREQ(row.reportElement, "OneMinCPUUtilization");
    ASSERT_TRUE(findMetricByNFv9Type(metricTableForProfile(0), 37016, row));
    EXPECT_STREQ(row.id, "t2");
    EXPECT_EQ(row.valueType, 10);
    EXPECT_FALSE(findMetricById(QStringLiteral("s99"), metricTableForProfile(3), row));
    EXPECT_FALSE(findMetricById(QStringLiteral("s1"), metricTableForProfile(9), row));
    // The initiator variant of the hop-information table has a fourth row, and the plain table
    // ends after three.
    EXPECT_STREQ(hopInformationTable(true)[3].reportElement, "InitiatorEnabled");
    EXPECT_EQ(hopInformationTable(false)[3].valueType, metricTableEnd);
}
