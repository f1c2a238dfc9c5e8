// Video-monitoring request bodies written by hand and read back, and the requests a responder
// refuses.
#include "pathtrace/VmRequest.h"

#include "core/FiveTuple.h"
#include "OutputCapture.h"
#include "TestAddresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kiv;

namespace {

// A TCP video-monitoring profile with only the interval set.
kiv_hs_profile_conf_t tcpProfile(uint32_t interval)
{
    kiv_hs_profile_conf_t p{};
    p.profile_type = KIV_HS_PROFILE_VM_TCP;
    p.u.vm_tcp.monitoring_interval_s = interval;
    return p;
}

// The template's field types in order, for comparing whole templates at once.
std::vector<int> types(const NFv9::TemplateRecord& t)
{
    std::vector<int> out;
    for (const auto& f : t.fields())
        out.push_back(f.type());
    return out;
}

} // namespace

TEST(VmRequest, TcpRequestAsWrittenByHandAndReadBack)
{
    QByteArray body;
    NFv9::TemplateRecord sent;
    ASSERT_EQ(encodeVmRequest(testaddr::v4("10.0.0.1", 5000), testaddr::v4("10.0.0.2", 6000), tcpProfile(15), sent,
                              body),
              0);
    // XML the encoder writes for a 15 s TCP profile. The RTP test shows the same fixed parts
    // around its own interval and an added mrtp element.
    const QByteArray xml = "<vm><mpms><fls>100</fls><int>15</int><fto>2</fto><his>1</his></mpms><mcbr><cpr>20</cpr>"
                           "</mcbr><frcrd><frmnp>m1m2m3m4m5</frmnp></frcrd></vm>";
    // A four-byte family 4, two IPv4 addresses, ports 0x1388 = 5000 and 0x1770 = 6000, protocol 6
    // and two zero bytes, then the XML length as four hex digits, which is two bytes.
    const QByteArray head = QByteArray::fromHex("00000004 0a000001 0a000002 1388 1770 0006 0000")
        + QByteArray::fromHex(QByteArray::number(xml.size(), 16).rightJustified(4, '0'));
    // The NetFlow template follows the XML, so the body is longer than header plus XML.
    ASSERT_GT(body.size(), head.size() + xml.size());
    EXPECT_EQ(body.left(head.size()).toHex(), head.toHex());
    EXPECT_EQ(body.mid(head.size(), xml.size()), xml);
    EXPECT_EQ(types(sent), (std::vector<int>{8, 12, 7, 11, 4, 37012, 37011, 89, 195, 192, 61, 37003, 3, 37016, 37017,
                                             37013, 37000, 1, 2, 37004}));
    EXPECT_GE(sent.templateId(), 270);

    ByteReader reader(body);
    FiveTuple flow;
    uint32_t interval = 0;
    NFv9::TemplateRecord got;
    // Reading the same body back gives the tuple, the interval taken from the XML, and the
    // template with its id.
    ASSERT_TRUE(decodeVmRequest(reader, flow, interval, got));
    EXPECT_EQ(interval, 15u);
    EXPECT_EQ(flow.toString().toStdString(), "TCP 10.0.0.1:5000 - 10.0.0.2:6000");
    EXPECT_EQ(got.templateId(), sent.templateId());
    EXPECT_EQ(types(got), types(sent));
}

TEST(VmRequest, RtpRequestCarriesItsSettings)
{
    kiv_hs_profile_conf_t p{};
    p.profile_type = KIV_HS_PROFILE_VM_RTP;
    p.u.vm_rtp.monitoring_interval_s = 20;
    p.u.vm_rtp.min_sequence = 2;
    p.u.vm_rtp.max_dropout = 3;
    p.u.vm_rtp.max_reorder = 4;
    std::string clock = "3:8000";
    // clock_freq points into clock's buffer, so clock must outlive buildVmRequestXml and
    // encodeVmRequest.
    p.u.vm_rtp.clock_freq = reinterpret_cast<unsigned char*>(clock.data());
    QString xml;
    buildVmRequestXml(p, xml);
    EXPECT_EQ(xml.toStdString(), "<vm><mpms><fls>100</fls><int>20</int><fto>2</fto><his>1</his></mpms><mrtp>"
                                 "<msq>2</msq><mxd>3</mxd><mxr>4</mxr><clkr>3:8000</clkr><ssrcmx>20</ssrcmx></mrtp>"
                                 "<mcbr><cpr>20</cpr></mcbr><frcrd><frmnp>m1m2m3m4m5</frmnp></frcrd></vm>");
    QByteArray body;
    NFv9::TemplateRecord sent;
    ASSERT_EQ(encodeVmRequest(testaddr::v4("10.0.0.1", 5000), testaddr::v4("10.0.0.2", 6000), p, sent, body), 0);
    // Offset 16 is past the 4-byte family, two 4-byte addresses and two 2-byte ports, so these two
    // bytes are the protocol.
    EXPECT_EQ(body.mid(16, 2).toHex(), "0011") << "protocol 17";
    // The RTP template shares the TCP template's first 13 fields and then differs.
    EXPECT_EQ(types(sent), (std::vector<int>{8, 12, 7, 11, 4, 37012, 37011, 89, 195, 192, 61, 37003, 3, 37006, 37023,
                                             37019, 37014, 37017, 37021, 37013, 37000, 1, 2, 37004, 37007}));
}

TEST(VmRequest, RefusedRequests)
{
    // One capture collects the log of every case below, and each case's text is looked up in it.
    kivtest::OutputCapture log;
    QByteArray mixed;
    NFv9::TemplateRecord t;
    kiv_netaddr_t v6{};
    v6.ss_family = AF_INET6;
    // Mismatched address families are refused with -1 before anything is written.
    EXPECT_EQ(encodeVmRequest(testaddr::v4("10.0.0.1", 5000), v6, tcpProfile(15), t, mixed), -1);
    EXPECT_TRUE(mixed.isEmpty()) << "nothing of the body is written";

    // A flow header, then the XML length as two bytes, the XML itself, and any trailing bytes.
    const auto body = [](const char* flow, const QByteArray& xml, const QByteArray& rest = QByteArray()) {
        return QByteArray::fromHex(flow) + QByteArray::fromHex(QByteArray::number(xml.size(), 16).rightJustified(4, '0'))
            + xml + rest;
    };
    const char* tcp = "00000004 0a000001 0a000002 1388 1770 0006 0000";
    QByteArray good;
    NFv9::TemplateRecord sent;
    ASSERT_EQ(encodeVmRequest(testaddr::v4("10.0.0.1", 5000), testaddr::v4("10.0.0.2", 6000), tcpProfile(15), sent,
                              good),
              0);
    // Declares 0x0100 = 256 bytes of XML, but only the 5 bytes of "<vm/>" follow.
    QByteArray bogus = QByteArray::fromHex(tcp) + QByteArray::fromHex("0100") + "<vm/>";
    // Each case stops decoding at a different stage: family, short read, protocol, ports, XML
    // length, XML content, interval, and the trailing NetFlow message.
    struct Case {
        const char* name;
        QByteArray data;
        const char* text;
    } cases[] = {
        {"family 5", QByteArray::fromHex("00000005"), "IPV6 not supported yet"},
        {"short family", QByteArray::fromHex("0000"), "failed decode addr_family"},
        {"protocol 1", QByteArray::fromHex("00000004 0a000001 0a000002 1388 1770 0001 0000"), "unsupported VM profile"},
        {"cut in the ports", QByteArray::fromHex("00000004 0a000001 0a000002 13"), "failed decode src_port"},
        {"bogus xml length", bogus, "bogus xml length"},
        {"no int", body(tcp, "<vm><mpms><fls>100</fls></mpms></vm>"), "monitor interval not found"},
        {"empty int", body(tcp, "<vm><int></int></vm>"), "failed xml parsing"},
        {"one-second monitors", body(tcp, "<vm><int>1</int></vm>"), "monitor interval (1) should be at least 10s"},
        {"interval 17", body(tcp, "<vm><int>17</int></vm>"), "monitor interval (17)"},
        {"no NetFlow", body(tcp, "<vm><int>15</int></vm>", QByteArray::fromHex("0009")),
         "error in decoding netflow message. code (1)."},
    };
    for (const Case& c : cases) {
        ByteReader reader(c.data);
        FiveTuple flow;
        uint32_t interval = 0;
        NFv9::TemplateRecord got;
        EXPECT_FALSE(decodeVmRequest(reader, flow, interval, got)) << c.name;
        EXPECT_TRUE(log.contains(c.text)) << c.name << ": " << log.text();
    }
}
