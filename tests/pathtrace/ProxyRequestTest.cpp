// Proxy requests of a reverse trace: the string written by hand and read back, and the strings
// a responder refuses, out-of-range numbers included.
#include "pathtrace/ProxyRequest.h"

#include "core/FiveTuple.h"
#include "OutputCapture.h"
#include "TestAddresses.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

using namespace kiv;

namespace {

// Period 10, life 600, inactivity 30 and response time-out 5: the values written to <sesp> and
// expected back after parsing.
kiv_hs_session_conf_t timing()
{
    kiv_hs_session_conf_t s{};
    s.collect_period_s = 10;
    s.session_duration_s = 600;
    s.inactivity_timeout_s = 30;
    s.response_timeout_s = 5;
    return s;
}

// 10.0.0.1 is 167772161, 10.0.0.2 is 167772162.
QByteArray proxy(const char* tl, const char* tuple, const char* mp = "<mp t=\"HS_SYS_GETDATA\" l=\"0\"></mp>",
                 const char* sesp = "<sesp><freq>10</freq><life>600</life><iat>30</iat><rto>5</rto></sesp>")
{
    // Concatenates the target list, tuple element, mp element and sesp inside an <hss> root, in
    // that order. The defaults give an empty system-data mp and the timing() values, so each
    // refused case only replaces the part it breaks.
    return QByteArray("<hss ver=\"1\" type=\"proxy\" tr=\"false\">") + tl + tuple + mp + sesp + "</hss>";
}

// Exactly one IPv4 target, 10.0.0.9.
const char* const target = "<tl><hsrv4 l=\"8\">10.0.0.9</hsrv4></tl>";
const char* const reversed =
    "<fs type=\"in\"><sa4>167772162</sa4><da4>167772161</da4><sp>6000</sp><dp>5000</dp><pr>17</pr></fs>";

} // namespace

TEST(ProxyRequest, SystemProfileStringAsWrittenByHandAndReadBack)
{
    kiv_hs_profile_conf_t profile{};
    profile.profile_type = KIV_HS_PROFILE_SYSTEM_CPU;
    const FiveTuple flow(testaddr::v4("10.0.0.1", 5000), testaddr::v4("10.0.0.2", 6000), KIV_IP_PROTOCOL_UDP);
    NFv9::TemplateRecord unused;
    QByteArray out;
    // The encoder writes the reversed flow into both <ps> and <fs>, the system-CPU metric-id
    // request inside CDATA with l="29" (the 29 characters of that request), and the timings. The
    // template stays empty because the profile is not a video-monitoring one.
    kiv_hs_encode_proxy_request(testaddr::v4("10.0.0.9", 0), flow, profile, timing(), unused, out);
    const std::string tuple = "<sa4>167772162</sa4><da4>167772161</da4><sp>6000</sp><dp>5000</dp><pr>17</pr>";
    EXPECT_EQ(out.toStdString(),
              "<hss ver=\"1\" type=\"proxy\" tr=\"false\"><tl><hsrv4 l=\"8\">10.0.0.9</hsrv4></tl><ps type=\"in\">" + tuple
                  + "</ps><fs type=\"in\">" + tuple
                  + "</fs><mp t=\"HS_SYS_GETDATA\" l=\"29\"><![CDATA[<SD><sids>s1s9s10</sids></SD>]]></mp><sesp>"
                    "<freq>10</freq><life>600</life><iat>30</iat><rto>5</rto></sesp></hss>");
    EXPECT_EQ(unused.fieldCount(), 0) << "no template for a system profile";

    ByteReader reader(out);
    sockaddr_storage to{};
    FiveTuple got;
    kiv_hs_session_conf_t session{};
    QString type, inner;
    // Parsing returns the target, the flow still in its reversed direction, the mp type, the inner
    // request and all four timing values.
    ASSERT_TRUE(parseProxyRequest(reader, to, got, session, type, inner));
    EXPECT_EQ(got.toString().toStdString(), "UDP 10.0.0.2:6000 - 10.0.0.1:5000") << "the flow reversed";
    EXPECT_EQ(ntohl(reinterpret_cast<sockaddr_in&>(to).sin_addr.s_addr), 0x0a000009u);
    EXPECT_EQ(type.toStdString(), "HS_SYS_GETDATA");
    EXPECT_EQ(inner.toStdString(), "<SD><sids>s1s9s10</sids></SD>");
    EXPECT_EQ(session.collect_period_s, 10u);
    EXPECT_EQ(session.session_duration_s, 600u);
    EXPECT_EQ(session.inactivity_timeout_s, 30u);
    EXPECT_EQ(session.response_timeout_s, 5u);
}

TEST(ProxyRequest, VideoMonitoringProfileBuildsTheReverseTemplate)
{
    kiv_hs_profile_conf_t profile{};
    profile.profile_type = KIV_HS_PROFILE_VM_TCP;
    profile.u.vm_tcp.monitoring_interval_s = 15;
    const FiveTuple flow(testaddr::v4("10.0.0.1", 5000), testaddr::v4("10.0.0.2", 6000), KIV_IP_PROTOCOL_TCP);
    NFv9::TemplateRecord templateRecord(300);
    QByteArray out;
    // For a video-monitoring profile the encoder fills the template passed in, with 20 fields
    // here, and writes an HS_DP_GET payload that carries the monitoring interval 15.
    kiv_hs_encode_proxy_request(testaddr::v4("10.0.0.9", 0), flow, profile, timing(), templateRecord, out);
    EXPECT_TRUE(out.contains("<mp t=\"HS_DP_GET\""));
    EXPECT_TRUE(out.contains("<![CDATA[<vm><mpms><fls>100</fls><int>15</int>"));
    EXPECT_EQ(templateRecord.fieldCount(), 20);
}

TEST(ProxyRequest, RefusedStrings)
{
    // Numbers are range-checked per field: 4294967296 is 2^32, one past 32 bits; 65536 is one past
    // a port; 273 is past a byte; and -1 is not accepted as a number at all.
    struct Case {
        const char* name;
        QByteArray text;
        const char* log;
    } cases[] = {
        {"ill-formed", "<hss><tl>", "Hopscan: could not parse proxy request string: "},
        {"no sesp", proxy(target, reversed, "<mp t=\"\" l=\"0\"></mp>", ""),
         "Hopscan: proxy request string is missing elements"},
        {"two targets", proxy("<tl><hsrv4>10.0.0.9</hsrv4><hsrv4>10.0.0.8</hsrv4></tl>", reversed),
         "\"tl\" element should contain exactly 1 \"hsrv4\" element"},
        {"type not in", proxy(target, "<fs type=\"in6\"><sa4>1</sa4></fs>"),
         "\"fs\" element should contain a type attribute set to \"in\" (IPv4 support only)"},
        {"tuple incomplete", proxy(target, "<ps type=\"in\"><sa4>1</sa4><da4>2</da4></ps>"),
         "\"ps\" element should contain the flow 5-tuple"},
        {"address past 32 bits",
         proxy(target, "<fs type=\"in\"><sa4>4294967296</sa4><da4>1</da4><sp>1</sp><dp>1</dp><pr>17</pr></fs>"),
         "\"sa4\" holds no number in range [0,4294967295]"},
        {"port 65536", proxy(target, "<fs type=\"in\"><sa4>1</sa4><da4>1</da4><sp>65536</sp><dp>1</dp><pr>17</pr></fs>"),
         "\"sp\" holds no number in range [0,65535]"},
        {"protocol 273",
         proxy(target, "<fs type=\"in\"><sa4>1</sa4><da4>1</da4><sp>1</sp><dp>1</dp><pr>273</pr></fs>"),
         "\"pr\" holds no number in range [0,255]"},
        {"negative port", proxy(target, "<fs type=\"in\"><sa4>1</sa4><da4>1</da4><sp>-1</sp><dp>1</dp><pr>6</pr></fs>"),
         "\"sp\" holds no number"},
        {"no mp type", proxy(target, reversed, "<mp l=\"0\"></mp>"),
         "Hopscan: proxy request string has no type attribute in the \"mp\" element"},
        {"sesp incomplete", proxy(target, reversed, "<mp t=\"\" l=\"0\"></mp>", "<sesp><freq>10</freq></sesp>"),
         "Hopscan: proxy request string is missing sub-elements of \"sesp\""},
        {"period past 32 bits",
         proxy(target, reversed, "<mp t=\"\" l=\"0\"></mp>",
               "<sesp><freq>4294967296</freq><life>600</life><iat>30</iat><rto>5</rto></sesp>"),
         "\"freq\" holds no number in range [0,4294967295]"},
        {"target not IPv4", proxy("<tl><hsrv4>host</hsrv4></tl>", reversed), "does not hold an IPv4 address"},
    };
    // Each case must be refused and log its own text; a fresh capture per case keeps one case's
    // log from satisfying the next one's check.
    for (const Case& c : cases) {
        kivtest::OutputCapture log;
        ByteReader reader(c.text);
        sockaddr_storage to{};
        FiveTuple flow;
        kiv_hs_session_conf_t session{};
        QString type, inner;
        EXPECT_FALSE(parseProxyRequest(reader, to, flow, session, type, inner)) << c.name;
        EXPECT_TRUE(log.contains(c.log)) << c.name << ": " << log.text();
    }
    // Only "fs": accepted, and used.
    ByteReader reader(proxy(target, reversed));
    sockaddr_storage to{};
    FiveTuple flow;
    kiv_hs_session_conf_t session{};
    QString type, inner;
    EXPECT_TRUE(parseProxyRequest(reader, to, flow, session, type, inner));
    EXPECT_EQ(flow.toString().toStdString(), "UDP 10.0.0.2:6000 - 10.0.0.1:5000");
}
