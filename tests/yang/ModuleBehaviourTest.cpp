// What the product's modules add to the framework: constants, restrictions, the trials of their
// choices and unions in XML, the stored indexes of the data-stream form, and the refusal to write
// objects that would not read back.
#include "TestSupport.h"
#include "yang/HopscanEndpoint.h"
#include "yang/KivClients.h"
#include "yang/KivPresence.h"
#include "yang/YangXml.h"
#include "yang/ZephlaneFlows.h"
#include "yang/ZephlaneNotifications.h"
#include "yang/ZephlaneSessions.h"
#include "yang/ZephlaneThresholds.h"

#include <functional>
#include <initializer_list>

namespace {

// Adjacent string literals join this prefix to each module name to form the namespaces used below.
#define ORVAN "urn:orvan:params:xml:ns:yang:"
#define XML_DECL "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"

// Reads a document; answers the logged error, empty on success.
template <class T>
QString xmlError(const QString& ns, const char* element, const QByteArray& xml, T& object)
{
    // The capture must exist before the read so that it collects whatever the reader logs. A
    // failed read with an empty log still yields a non-empty text, so callers can test emptiness
    // alone.
    LogCapture log;
    const bool ok = kiv::xml2yang(ns, element, xml, object);
    const QString text = log.take().trimmed();
    return ok ? QString() : (text.isEmpty() ? QStringLiteral("failed") : text);
}

// Reads the data-stream form; answers the reader's error, empty on success.
template <class T>
QString streamError(const QByteArray& bytes, T& object)
{
    // Constructed from a const array, the stream is read-only over the given bytes.
    QDataStream in(bytes);
    kiv::YangStreamReader reader(in);
    try {
        // Reader errors arrive as exceptions whose text is returned for comparison. A read that
        // ends without one but leaves the stream in a bad state is reported by status code, for
        // example "status 1" for ReadPastEnd.
        reader.readYangBase("", object);
    } catch (const kiv::YangReaderError& e) {
        return QString::fromUtf8(e.what());
    }
    return in.status() == QDataStream::Ok ? QString() : QStringLiteral("status %1").arg(int(in.status()));
}

using RtpElement = pm::IpFlowStatGrouping::FlowType::Rtp::RtpStatElement;
using Stat8 = zb::ZbUint8Pr::value_type;
using Stat32 = zb::ZbUint32Pr::value_type;
using Stat64 = zb::ZbUint64Pr::value_type;
using HsStat32 = hsbase::HsUint32Pr::value_type;

// Gives every statistic a valid value: 1 for the 8-bit ones, 2 for the 32-bit ones, 3 for the
// 64-bit ones. With withCsrc false, csrc stays unset and is the only missing member, which the
// refusal and stream tests rely on.
void fillRtp(pm::RtpStatGrouping& g, bool withCsrc)
{
    const Stat8 s8(quint8(1));
    const Stat32 s32(quint32(2));
    const Stat64 s64(quint64(3));
    g.setCsrcCount(s8);
    if (withCsrc)
        g.setCsrc(s32);
    g.setPayloadType(s8);
    // The setters are overloaded (copy and move): the loops name the one they take.
    using Set64 = bool (pm::RtpStatGrouping::*)(const Stat64&);
    using Set32 = bool (pm::RtpStatGrouping::*)(const Stat32&);
    // Each member pointer is applied to g through .* with the shared 64-bit value, one counter
    // after another.
    for (Set64 set : std::initializer_list<Set64>{&pm::RtpStatGrouping::setPktCount, &pm::RtpStatGrouping::setPktExpectedCount,
                     &pm::RtpStatGrouping::setOctetsCount, &pm::RtpStatGrouping::setBitRateKbps,
                     &pm::RtpStatGrouping::setPktRate, &pm::RtpStatGrouping::setLostPktCount,
                     &pm::RtpStatGrouping::setOutoforderPktCount, &pm::RtpStatGrouping::setLostEventCount,
                     &pm::RtpStatGrouping::setJitterCount, &pm::RtpStatGrouping::setRttCount,
                     &pm::RtpStatGrouping::setOwdCount, &pm::RtpStatGrouping::setDiscardedPktCount,
                     &pm::RtpStatGrouping::setDuplicatedPktCount, &pm::RtpStatGrouping::setPostRepairPktLossCount})
        (g.*set)(s64);
    // The same pattern, for the microsecond and millisecond statistics that take 32-bit values.
    for (Set32 set : std::initializer_list<Set32>{&pm::RtpStatGrouping::setJitterContinuousUs, &pm::RtpStatGrouping::setJitterUs,
                     &pm::RtpStatGrouping::setJitterMinUs, &pm::RtpStatGrouping::setJitterMaxUs,
                     &pm::RtpStatGrouping::setRttAvgMs, &pm::RtpStatGrouping::setRttMinMs,
                     &pm::RtpStatGrouping::setRttMaxMs, &pm::RtpStatGrouping::setOwdAvgMs,
                     &pm::RtpStatGrouping::setOwdMinMs, &pm::RtpStatGrouping::setOwdMaxMs})
        (g.*set)(s32);
    // Like csrc-count and payload-type, these take 8-bit values; the mutation test uses 256 to go
    // one past that range.
    g.setFractionLost(s8);
    g.setDiscardedPktRate(s8);
}

TEST(ModuleBehaviourTest, ModuleAndClassConstants)
{
    // Each pair holds a constant and its expected text. Within one RPC, input and output share a
    // namespace made of the module namespace, a colon and the RPC name. Containers outside RPCs
    // carry the bare module namespace.
    const std::pair<QString, QString> texts[] = {
        {kc::description, "This module defines a list of client applications (northbound and eastbound) connected "
                          "to KIV.In addition it describes the notifications sent when a client connects "
                          "ordisconnects from KIV or when the client properties change."},
        {kc::Clients::ClientElement::Sessions::namespaceUri, ORVAN "kiv-clients"},
        {sub::RpcSubscribe::Input::namespaceUri, ORVAN "zephlane-notifications:subscribe"},
        {sub::RpcUnsubscribe::Input::namespaceUri, ORVAN "zephlane-notifications:unsubscribe"},
        {sub::RpcSubscribe::Input::name, "input"},
        {pm::RpcCreateMonitor::Input::MonitorDescriptor::namespaceUri,
         ORVAN "zephlane-performance-monitoring:create-monitor"},
        {pm::RpcCreateMonitor::Output::namespaceUri, ORVAN "zephlane-performance-monitoring:create-monitor"},
        {pm::RpcDeleteMonitor::Input::namespaceUri, ORVAN "zephlane-performance-monitoring:delete-monitor"},
        {pm::Monitors::MonElement::MonitorDescriptor::namespaceUri, ORVAN "zephlane-performance-monitoring"},
        {zth::RpcCreateThreshold::Output::namespaceUri, ORVAN "zephlane-thresholds:create-threshold"},
        {zth::RpcDeleteThreshold::Input::namespaceUri, ORVAN "zephlane-thresholds:delete-threshold"},
        {hsep::RpcCreateHopscanSession::Output::namespaceUri, ORVAN "hopscan-endpoint:create-hopscan-session"},
        {hsep::RpcDeleteHopscanSession::Input::namespaceUri, ORVAN "hopscan-endpoint:delete-hopscan-session"},
        {hsep::Hopscan::Session::HsConfig::namespaceUri, ORVAN "hopscan-endpoint"},
        {hsbase::HsProfileConfGrouping::HsProfileConf::ProfileType::VmRtp::ClockRateMap::moduleName, "hopscan-base"},
        {hsbase::HsRequestReportSingleGrouping::HSReportPerRequest::name, "HSReportPerRequest"},
        {kp::KivPresent::name, "kiv-present"},
        {zf::revision, "2012-12-04"},
        {zs::revision, "2012-08-28"},
        {sub::revision, "2012-08-02"},
        {pm::revision, "2013-05-07"},
        {zth::revision, "2013-03-04"},
        {hsbase::revision, "2013-03-04"},
        {hsep::revision, "2012-12-06"},
        {kc::revision, "2013-04-17"},
        {kp::revision, "2013-03-11"},
        {hsep::description, "This modules define Hopscan configuration and reporting in the context of endpoint. "
                            "The module reuse the YANG constructs defined in hopscan-base module"},
    };
    for (const auto& t : texts)
        EXPECT_EQ(t.first, t.second);

    // Names compare exactly; the two profile tables order their cases differently.
    hsbase::HsCollectStatusEnum status;
    // Parsing needs the exact spelling: SUCCESS gives 1, the lower-case form fails, and 4 lies
    // outside the enumeration.
    ASSERT_TRUE(hsbase::fromStringHsCollectStatusEnum(QStringLiteral("SUCCESS"), status));
    EXPECT_EQ(int(status), 1);
    EXPECT_FALSE(hsbase::fromStringHsCollectStatusEnum(QStringLiteral("success"), status));
    EXPECT_FALSE(hsbase::HsCollectStatusEnumPr::check(hsbase::HsCollectStatusEnum(4)));
    QString name;
    using ReportProfile = hsbase::HsHopReportGrouping::ProfileType;
    using ConfProfile = hsbase::HsProfileConfGrouping::HsProfileConf::ProfileType;
    // The value 3 names sys-cpu in the report enumeration but sys-mem in the configuration one, so
    // values cannot be carried between the two by number. 6 is valid only in the configuration
    // enumeration.
    ASSERT_TRUE(ReportProfile::toStringProfileTypeEnum(ReportProfile::ProfileTypeEnum(3), name));
    EXPECT_EQ(name, "sys-cpu");
    ASSERT_TRUE(ConfProfile::toStringProfileTypeEnum(ConfProfile::ProfileTypeEnum(3), name));
    EXPECT_EQ(name, "sys-mem");
    EXPECT_FALSE(ReportProfile::ProfileTypeEnumPr::check(ReportProfile::ProfileTypeEnum(6)));
    EXPECT_TRUE(ConfProfile::ProfileTypeEnumPr::check(ConfProfile::ProfileTypeEnum(6)));
}

TEST(ModuleBehaviourTest, RestrictedSettersOfTheModules)
{
    using Iface = kp::ManagementAddressesGrouping::ManagementAddresses::Interface;
    using Addr = kiv::Union<QString, QString>;
    // Each list goes to setIpAddresses whole. One bad or empty entry rejects the list, and an
    // empty list is accepted. Interface names such as eth0 are not addresses.
    const std::pair<QList<Addr>, bool> lists[] = {
        {{Addr(QStringLiteral("10.0.0.1")), Addr(QStringLiteral("fe80::1"))}, true},
        {{Addr(QStringLiteral("10.0.0.256"))}, false},
        {{}, true},
        {{Addr(QStringLiteral("10.0.0.1")), Addr()}, false},
        {{Addr(QStringLiteral("1.2.3"))}, false},
        {{Addr(QStringLiteral("::1"))}, true},
        {{Addr(QStringLiteral("g::h"))}, false},
        {{Addr(QStringLiteral("1:2:3::4::5"))}, false},
        {{Addr(QStringLiteral("eth0"))}, false},
    };
    for (const auto& l : lists) {
        // A fresh interface for every case, so an earlier accepted list cannot colour the next
        // verdict.
        Iface iface;
        EXPECT_EQ(iface.setIpAddresses(l.first), l.second) << l.first.size();
    }
    Iface iface;
    // Colon-separated pairs, or the empty string, are accepted; the same digits without colons are
    // not.
    EXPECT_TRUE(iface.setHardwareAddress(QStringLiteral("00:1a:2B:3c:4d:5e")));
    EXPECT_TRUE(iface.setHardwareAddress(QStringLiteral("")));
    EXPECT_FALSE(iface.setHardwareAddress(QStringLiteral("001a2b3c4d5e")));

    using Time = hsbase::HsNtpTimePr::value_type;
    // The text alternative needs a leading asterisk and two-digit hours. It accepts a dot or a
    // comma before the fraction and must end after the year. The enumeration alternative accepts
    // NotSupported but not 2, and an empty union fails.
    const std::pair<Time, bool> times[] = {
        {Time(QStringLiteral("*08:15:30.123 PST Mon Mar 04 2013")), true},
        {Time(QStringLiteral("*08:15:30,123 PST Mon Mar 04 2013")), true},
        {Time(QStringLiteral("08:15:30.123 PST Mon Mar 04 2013")), false},
        {Time(QStringLiteral("*8:15:30.123 PST Mon Mar 04 2013")), false},
        {Time(QStringLiteral("*08:15:30.123 PST Mon Mar 04 2013 x")), false},
        {Time(hsbase::HsCollectFailEnum::NotSupported), true},
        {Time(hsbase::HsCollectFailEnum(2)), false},
        {Time(), false},
    };
    for (const auto& t : times)
        EXPECT_EQ(hsbase::HsNtpTimePr::check(t.first), t.second) << t.first.index();

    hsbase::VmTcpMetricsGrouping::VMTCPMetrics tcp;
    using Bool = hsbase::HsBooleanPr::value_type;
    // Each alternative of the union passes when its value is in range: a bool, a
    // collection-failure reason, or a value of the second enumeration. Value 4 of that enumeration
    // is refused.
    EXPECT_TRUE(tcp.setLossofMeasurementConfidence(Bool(true)));
    EXPECT_TRUE(tcp.setLossofMeasurementConfidence(Bool(hsbase::HsCollectFailEnum::NotCollected)));
    EXPECT_TRUE(tcp.setLossofMeasurementConfidence(Bool(hsbase::Hsbase1Enum::False)));
    EXPECT_FALSE(tcp.setLossofMeasurementConfidence(Bool(hsbase::Hsbase1Enum(4))));
    // A refused setter leaves the member untouched, so after trying an empty value the getter
    // still reports empty.
    EXPECT_FALSE(tcp.setIPDSCP(hsbase::HsUint8Pr::value_type()));
    EXPECT_TRUE(tcp.getIPDSCP().empty());
    // 2^40 does not fit in 32 bits, so this checks that the full 64-bit range reaches the member.
    EXPECT_TRUE(tcp.setIPByteCount(hsbase::HsUint64Pr::value_type(quint64(1) << 40)));
    hsbase::AppHealthMetricsGrouping::AppHealthMetrics app;
    // A host name is refused here because the member takes the ip-address union, not host.
    EXPECT_FALSE(app.setInitiatorofLastRequest(inet::IpAddressPr::value_type(QStringLiteral("host.example"))));

    zf::MetadataGrouping::Metadata::Attribute attribute;
    // Base64 is value 11. The refused 12 leaves that earlier value in place, as the getter then
    // shows.
    EXPECT_TRUE(attribute.setDatatype(zf::MetadataGrouping::Metadata::Attribute::Attribute1Enum::Base64));
    EXPECT_FALSE(attribute.setDatatype(zf::MetadataGrouping::Metadata::Attribute::Attribute1Enum(12)));
    EXPECT_EQ(int(attribute.getDatatype()), 11);
    hsbase::HsRequestReportGrouping request;
    EXPECT_FALSE(request.setRequestStatus(hsbase::HsRequestReportGrouping::HsRequestReportGrouping1Enum(1)));
    pm::MonitorDescriptorRpcGrouping::MonitorType rpcType;
    using RpcType = pm::MonitorDescriptorRpcGrouping::MonitorType;
    // The selector and the union alternative are checked together. Selector 2 with Flow fails,
    // FlowId with FlowId passes, and 3 with FlowId fails.
    EXPECT_FALSE(rpcType.setMonitorType(RpcType::MonitorTypeEnum(2), RpcType::MonitorTypeUnion(RpcType::Flow())));
    EXPECT_TRUE(rpcType.setMonitorType(RpcType::MonitorTypeEnum::FlowId, RpcType::MonitorTypeUnion(RpcType::FlowId())));
    EXPECT_FALSE(rpcType.setMonitorType(RpcType::MonitorTypeEnum(3), RpcType::MonitorTypeUnion(RpcType::FlowId())));
    pm::MonitorDescriptorGrouping descriptor;
    using Interval = pm::MonitorDescriptorGrouping::MonitorDescriptorGrouping1UnionPr::value_type;
    // Zero is an accepted interval; only the empty union is refused.
    EXPECT_TRUE(descriptor.setMonitorInterval(Interval(quint32(0))));
    EXPECT_FALSE(descriptor.setMonitorInterval(Interval()));
}

// make builds an object locally and passes it to its callback, so the object lives only while the
// checks run. streamRefuses says whether the data-stream writer throws. message is the text that
// every refusing writer must give.
struct Refusal {
    const char* what;
    std::function<void(std::function<void(const kiv::YangBase&)>)> make;
    bool streamRefuses;
    const char* message;
};

// Objects a producer can build but a reader would refuse (or read differently): the writers
// refuse them instead of sending them.
TEST(ModuleBehaviourTest, WritersRefuseWhatWouldNotReadBack)
{
    const Refusal refusals[] = {
        {"a statistic never set",
         [](auto use) {
             // Every statistic except csrc is set, so the writer stops at csrc.
             pm::RtpStatGrouping g;
             fillRtp(g, false);
             use(g);
         },
         true, "Cannot write csrc: its value is missing or invalid"},
        {"a threshold configuration without a case",
         [](auto use) {
             // Only the variable is set, leaving the threshold-type choice without a case.
             zth::ThresholdConfigGrouping g;
             g.setVariable(QStringLiteral("jitter"));
             use(g);
         },
         true, "Cannot write choice threshold-type without a case"},
        {"a report entry whose interval times were never set",
         [](auto use) {
             // Only stat-type is set, so the entry's interval times stay empty and the writer
             // fails on the first of them.
             pm::ReportsGrouping::Reports::ReportElement e;
             pm::StatisticsGrouping::StatType::HostStatistics host;
             pm::StatisticsGrouping::StatType type;
             type.setStatType(pm::StatisticsGrouping::StatType::StatTypeEnum::Host,
                              pm::StatisticsGrouping::StatType::StatTypeUnion(host));
             e.getStatisticsGrouping().setStatType(type);
             use(e);
         },
         true, "Cannot write interval-start-time: its value is missing or invalid"},
        {"an rtp case without streams", // no element in XML, so no case would be found
         [](auto use) {
             pm::IpFlowStatGrouping::FlowType type;
             // The rtp case is selected with an empty stream list. The data-stream writer still
             // writes this, so streamRefuses is false and only the XML writer refuses.
             type.setFlowType(pm::IpFlowStatGrouping::FlowType::FlowTypeEnum::Rtp,
                              pm::IpFlowStatGrouping::FlowType::FlowTypeUnion(pm::IpFlowStatGrouping::FlowType::Rtp()));
             pm::IpFlowStatGrouping g;
             g.setFlowType(type);
             g.setIpStatistics(pm::IpFlowStatGrouping::IpStatistics());
             use(type);
         },
         false, "Cannot write case rtp: it has no element in XML"},
        {"a host monitor without system-wide",
         [](auto use) {
             pm::NotifMonitorDescrGrouping::MonitorType type;
             pm::NotifMonitorDescrGrouping::MonitorType::Host host;
             // With system-wide false the host case has nothing to put in XML. The XML writer
             // refuses it, while the stream form still writes it.
             host.setSystemWide(false);
             type.setMonitorType(pm::NotifMonitorDescrGrouping::MonitorType::MonitorTypeEnum::Host,
                                 pm::NotifMonitorDescrGrouping::MonitorType::MonitorTypeUnion(host));
             use(type);
         },
         false, "Cannot write case host: it has no element in XML"},
        {"a hop-discovery profile whose flag is false",
         [](auto use) {
             using PT = hsbase::HsProfileConfGrouping::HsProfileConf::ProfileType;
             PT::HopDiscovery hop;
             // The false flag leaves the hop-discovery case empty in XML, so only the XML writer
             // refuses, with the same message pattern as the two cases above.
             hop.setHopDiscovery(false);
             PT type;
             type.setProfileType(PT::ProfileTypeEnum::HopDiscovery, PT::ProfileTypeUnion(hop));
             hsbase::HsProfileConfGrouping::HsProfileConf conf;
             conf.setProfileType(type);
             use(conf);
         },
         false, "Cannot write case hop-discovery: it has no element in XML"},
    };
    // Every object goes through both writers. The stream writer's verdict must match
    // streamRefuses, and the XML writer must refuse in every case with the same message.
    for (const Refusal& r : refusals) {
        r.make([&](const kiv::YangBase& object) {
            // The object with an element of its own, as a document writer gets it.
            QByteArray before("kept");
            // Appending to bytes that already hold data lets the catch block check that a refused
            // write added nothing, i.e. the writer throws before emitting any output.
            QDataStream out(&before, QIODevice::WriteOnly | QIODevice::Append);
            try {
                kiv::yang2stream(object, out);
                EXPECT_FALSE(r.streamRefuses) << r.what;
            } catch (const kiv::YangWriterError& e) {
                EXPECT_TRUE(r.streamRefuses) << r.what;
                EXPECT_STREQ(e.what(), r.message) << r.what;
                EXPECT_EQ(before, "kept") << "a refused object leaves the stream as it was";
            }
            try {
                // Any output here is a failure: it would be a document that a reader refuses or
                // reads differently.
                const QByteArray xml = kiv::yang2xml(pm::namespaceUri, "x", object);
                ADD_FAILURE() << r.what << " written: " << xml.constData();
            } catch (const kiv::YangWriterError& e) {
                EXPECT_STREQ(e.what(), r.message) << r.what;
            }
            // Equality and the log form still take the object.
            EXPECT_TRUE(object == object);
            EXPECT_FALSE(rawStreamBytes(object).isEmpty());
        });
    }
}

// Document fragments swapped into a correct document: what the trials of the modules make of them.
struct Mutation {
    // Must occur in the document. QByteArray::replace swaps every occurrence, so a fragment is
    // chosen to appear once.
    const char* from;
    const char* to;
    const char* error; // empty: reads
};

// A complete report entry with one rtp stream that reads as written. Every statistic is present,
// so a single mutation isolates one failure. The elementary-stream statistics all use the NOT
// SUPPORTED text in place of numbers.
const char* const rtpReport =
    XML_DECL "<report-element xmlns=\"" ORVAN "zephlane-performance-monitoring\"><seq-number>1</seq-number>"
             "<interval-start-time>2013-05-07T10:15:00Z</interval-start-time>"
             "<interval-end-time>2013-05-07T10:16:00Z</interval-end-time><loss-of-confidence>false</loss-of-confidence>"
             "<ip-statistics><dscp-in>46</dscp-in><dscp-num-in>1</dscp-num-in><dscp-mask-in>1</dscp-mask-in>"
             "<ttl-in>64</ttl-in><ttl-min-in>64</ttl-min-in><ttl-max-in>64</ttl-max-in><octets-in>1</octets-in>"
             "<bit-rate-kbps-in>1</bit-rate-kbps-in><pkt-count-in>1</pkt-count-in><pkt-rate-in>1</pkt-rate-in>"
             "<octets-out>1</octets-out><bit-rate-kbps-out>1</bit-rate-kbps-out><pkt-count-out>1</pkt-count-out>"
             "<pkt-rate-out>1</pkt-rate-out></ip-statistics>"
             "<rtp-stat-element><ssrc>5</ssrc><direction>INBOUND</direction><rtp-statistics>"
             "<csrc-count>0</csrc-count><csrc>0</csrc><payload-type>96</payload-type><pkt-count>1</pkt-count>"
             "<pkt-expected-count>1</pkt-expected-count><octets-count>1</octets-count><bit-rate-kbps>1</bit-rate-kbps>"
             "<pkt-rate>1</pkt-rate><lost-pkt-count>0</lost-pkt-count><fraction-lost>0</fraction-lost>"
             "<outoforder-pkt-count>0</outoforder-pkt-count><lost-event-count>0</lost-event-count>"
             "<jitter-continuous-us>1</jitter-continuous-us><jitter-us>1</jitter-us><jitter-count>1</jitter-count>"
             "<jitter-min-us>1</jitter-min-us><jitter-max-us>1</jitter-max-us><rtt-avg-ms>1</rtt-avg-ms>"
             "<rtt-count>1</rtt-count><rtt-min-ms>1</rtt-min-ms><rtt-max-ms>1</rtt-max-ms><owd-avg-ms>1</owd-avg-ms>"
             "<owd-count>1</owd-count><owd-min-ms>1</owd-min-ms><owd-max-ms>1</owd-max-ms>"
             "<discarded-pkt-count>0</discarded-pkt-count><discarded-pkt-rate>0</discarded-pkt-rate>"
             "<duplicated-pkt-count>0</duplicated-pkt-count><post-repair-pkt-loss-count>0</post-repair-pkt-loss-count>"
             "</rtp-statistics><elementary-stream-statistics><frame-count>NOT SUPPORTED</frame-count>"
             "<frame-rate>NOT SUPPORTED</frame-rate><frame-idr-count>NOT SUPPORTED</frame-idr-count>"
             "<frame-gdr-count>NOT SUPPORTED</frame-gdr-count><frame-lost-count>NOT SUPPORTED</frame-lost-count>"
             "<frame-discarded-count>NOT SUPPORTED</frame-discarded-count>"
             "<frame-repaired-count>NOT SUPPORTED</frame-repaired-count>"
             "<frame-max-jitter-ms>NOT SUPPORTED</frame-max-jitter-ms><intra-request>NOT SUPPORTED</intra-request>"
             "<picture-loss>NOT SUPPORTED</picture-loss><video-refresh-request>NOT SUPPORTED</video-refresh-request>"
             "</elementary-stream-statistics></rtp-stat-element></report-element>\n";

// Flags a case whose from text is absent, since the swap would then leave the document unchanged
// and the case would test nothing. The case with all three texts empty stands for the document as
// written.
QByteArray mutate(const char* document, const Mutation& m)
{
    QByteArray xml(document);
    EXPECT_TRUE(xml.contains(m.from)) << m.from;
    return xml.replace(m.from, m.to);
}

TEST(ModuleBehaviourTest, PerformanceReportTrials)
{
    // Removing csrc fails just like a bad direction, while the NOT COLLECTED text is accepted in
    // place of its number. A fraction-lost of 256 is one past its 8-bit range.
    const Mutation cases[] = {
        {"", "", ""},
        // The only stream entry fails, the rtp case consumes nothing, no case of flow-type fits.
        {"<direction>INBOUND</direction>", "<direction>inbound</direction>", "NULL"},
        {"<csrc>0</csrc>", "", "NULL"},
        {"<csrc>0</csrc>", "<csrc>NOT COLLECTED</csrc>", ""},
        {"<fraction-lost>0</fraction-lost>", "<fraction-lost>256</fraction-lost>", "NULL"},
        // Everything below stat-type is read inside the trial of its case.
        {"<dscp-in>46</dscp-in>", "<dscp-in>lots</dscp-in>", "NULL"},
        // Outside the trials a member fails under its own name.
        {"<interval-start-time>2013-05-07T10:15:00Z</interval-start-time>",
         "<interval-start-time>2013-05-07 10:15:00</interval-start-time>",
         "Invalid YANG content for interval-start-time"},
    };
    // A fresh entry for every case, so data left by an earlier read cannot affect the next
    // verdict.
    for (const Mutation& m : cases) {
        pm::ReportsGrouping::Reports::ReportElement e;
        const QString error = xmlError(pm::namespaceUri, "report-element", mutate(rtpReport, m), e);
        // An empty expectation means the read must succeed. Otherwise only the end of the logged
        // text is compared, as the log may carry text before the reader's message.
        EXPECT_TRUE(*m.error ? error.endsWith(QString::fromUtf8(m.error)) : error.isEmpty())
            << m.to << ": " << error.toStdString();
    }
    pm::ReportsGrouping::Reports::ReportElement e;
    // The NOT COLLECTED document is read again so the chosen cases can be followed down to csrc.
    // Stat-type must be ip-flow, flow-type rtp, with exactly one stream whose csrc holds the
    // enumeration alternative.
    ASSERT_EQ(xmlError(pm::namespaceUri, "report-element", mutate(rtpReport, {"<csrc>0</csrc>", "<csrc>NOT COLLECTED</csrc>", ""}), e), "");
    pm::StatisticsGrouping::StatType::StatTypeEnum statType;
    pm::StatisticsGrouping::StatType::StatTypeUnion stats;
    e.getStatisticsGrouping().getStatType().getStatType(statType, stats);
    ASSERT_EQ(statType, pm::StatisticsGrouping::StatType::StatTypeEnum::IpFlow);
    pm::IpFlowStatGrouping::FlowType::FlowTypeEnum flowType;
    pm::IpFlowStatGrouping::FlowType::FlowTypeUnion flows;
    stats.getPtr<pm::StatisticsGrouping::StatType::IpFlow>()->getIpFlowStatGrouping().getFlowType().getFlowType(flowType, flows);
    ASSERT_TRUE(flows.is<pm::IpFlowStatGrouping::FlowType::Rtp>());
    const QList<RtpElement> streams = flows.getPtr<pm::IpFlowStatGrouping::FlowType::Rtp>()->getRtpStatElements();
    ASSERT_EQ(streams.size(), 1);
    const auto& csrc = streams[0].getRtpStatistics().getRtpStatGrouping().getCsrc();
    ASSERT_TRUE(csrc.is<zb::ZbCollectFailEnum>());
    EXPECT_EQ(*csrc.getPtr<zb::ZbCollectFailEnum>(), zb::ZbCollectFailEnum::NotCollected);
}

TEST(ModuleBehaviourTest, MonitorAndThresholdTrials)
{
    // A valid create-monitor input whose monitor descriptor has an interval of 60 and a host
    // statistics type.
    const char* const input = XML_DECL "<input xmlns=\"" ORVAN "zephlane-performance-monitoring:create-monitor\">"
                                       "<monitor-descriptor><monitor-interval>60</monitor-interval>"
                                       "<host-stats-type>NETWORK STATISTICS</host-stats-type></monitor-descriptor></input>\n";
    // monitor-interval is read outside the choice, so a bad value fails under its own name. The
    // last case swaps the host element for flow-id and stats-type, which also reads.
    const Mutation cases[] = {
        {"", "", ""},
        {"<monitor-interval>60</monitor-interval>", "<monitor-interval>session wide</monitor-interval>",
         "Invalid YANG content for monitor-interval"},
        // The enum error stays inside the case's trial.
        {"NETWORK STATISTICS", "NETWORK", "NULL"},
        {"<host-stats-type>NETWORK STATISTICS</host-stats-type>", "<flow-id>4</flow-id><stats-type>rtp</stats-type>", ""},
    };
    for (const Mutation& m : cases) {
        pm::RpcCreateMonitor::Input in;
        const QString error = xmlError(pm::RpcCreateMonitor::namespaceUri, "input", mutate(input, m), in);
        EXPECT_TRUE(*m.error ? error.endsWith(QString::fromUtf8(m.error)) : error.isEmpty())
            << m.to << ": " << error.toStdString();
    }
    // In the module's own namespace the RPC payload is refused.
    pm::RpcCreateMonitor::Input in;
    // The input element must carry the RPC's namespace, the module namespace plus :create-monitor;
    // the bare module namespace is refused.
    EXPECT_TRUE(xmlError(pm::namespaceUri, "input", QByteArray(input), in).contains("Invalid XML namespace for element input"));

    // A condition whose range element should select the Range case of threshold-type, as the
    // selector check below confirms.
    const char* const condition = XML_DECL "<threshold-condition xmlns=\"" ORVAN "zephlane-thresholds\">"
                                           "<threshold-id>1</threshold-id><monitor-id>2</monitor-id><range><low-val>3</low-val>"
                                           "<high-val>4</high-val></range><variable>v</variable><status>cleared</status>"
                                           "</threshold-condition>\n";
    zth::ThresholdConditions::ThresholdCondition c;
    ASSERT_EQ(xmlError(zth::namespaceUri, "threshold-condition", QByteArray(condition), c), "");
    using TT = zth::ThresholdConfigGrouping::ThresholdType;
    TT::ThresholdTypeEnum selector;
    TT::ThresholdTypeUnion cases2;
    c.getThresholdConfigGrouping().getThresholdType().getThresholdType(selector, cases2);
    EXPECT_EQ(selector, TT::ThresholdTypeEnum::Range);
    // status is read outside the choice and its names compare exactly, so Cleared fails with a
    // message naming both the enum and the text.
    EXPECT_EQ(xmlError(zth::namespaceUri, "threshold-condition",
                       mutate(condition, {"<status>cleared</status>", "<status>Cleared</status>", ""}), c)
                  .endsWith("Invalid value for enum status: Cleared"),
              true);
}

TEST(ModuleBehaviourTest, HopscanTrials)
{
    using Profile = hsbase::HsProfileConfGrouping::HsProfileConf;
    // A profile configuration whose only content is the empty sys-mem element.
    const char* const conf = XML_DECL "<hs-profile-conf xmlns=\"" ORVAN "hopscan-base\"><sys-mem/></hs-profile-conf>\n";
    // Without any case element the configuration still reads. The vm-tcp and sys-power elements
    // are not taken by any case, so they stay in place and are reported as unread at the end of
    // hs-profile-conf.
    const Mutation cases[] = {
        {"", "", ""},
        {"<sys-mem/>", "", ""},
        {"<sys-mem/>", "<vm-tcp/>", "Unread XML elements at the end of hs-profile-conf starting with: vm-tcp"},
        {"<sys-mem/>", "<sys-power/>", "Unread XML elements at the end of hs-profile-conf starting with: sys-power"},
    };
    for (const Mutation& m : cases) {
        Profile p;
        const QString error = xmlError(hsbase::namespaceUri, "hs-profile-conf", mutate(conf, m), p);
        EXPECT_TRUE(*m.error ? error.endsWith(QString::fromUtf8(m.error)) : error.isEmpty())
            << m.to << ": " << error.toStdString();
    }
    Profile p;
    ASSERT_EQ(xmlError(hsbase::namespaceUri, "hs-profile-conf", QByteArray(conf), p), "");
    Profile::ProfileType type;
    // getProfileType answers whether the choice was read, and the assert requires that it was.
    ASSERT_TRUE(p.getProfileType(type));
    Profile::ProfileType::ProfileTypeEnum selector;
    Profile::ProfileType::ProfileTypeUnion alternatives;
    type.getProfileType(selector, alternatives);
    // sys-mem is read as selector 3, the value the configuration enumeration formats as sys-mem in
    // the constants test.
    EXPECT_EQ(int(selector), 3);

    // The boolean statistic: true and false first, then the reasons, then the four texts.
    const char* const tcp = XML_DECL "<VMTCPMetrics xmlns=\"" ORVAN "hopscan-base\">"
                                     "<FlowSamplingStartTimestamp>NOT SUPPORTED</FlowSamplingStartTimestamp>"
                                     "<LossofMeasurementConfidence>X</LossofMeasurementConfidence>"
                                     "<MediaStopEventOccurred>0</MediaStopEventOccurred><IPPacketDropCount>0</IPPacketDropCount>"
                                     "<IPByteCount>0</IPByteCount><IPPacketCount>0</IPPacketCount><IPByteRate>0</IPByteRate>"
                                     "<PacketDropReason>0</PacketDropReason><IPDSCP>0</IPDSCP><IPTTL>0</IPTTL>"
                                     "<FlowCounter>0</FlowCounter><FlowDirection>0</FlowDirection><IPProtocol>0</IPProtocol>"
                                     "<MediaByteCount>0</MediaByteCount><TCPConnectRoundTripDelay>0</TCPConnectRoundTripDelay>"
                                     "<TCPLostEventCount>0</TCPLostEventCount></VMTCPMetrics>\n";
    // index is the expected union alternative (0 for bool, 1 for the collection-failure reason, 2
    // for the second enumeration), or -1 for a text that must be refused. value is the bool as 0
    // or 1, or the enumeration's number.
    struct BoolCase {
        const char* text;
        int index;
        int value;
    };
    // TRUE in capitals is not a bool but value 0 of the second enumeration, and 0 is its value 3.
    // NOT COLLECTED is reason 1, and yes matches no alternative.
    const BoolCase bools[] = {{"true", 0, 1}, {"false", 0, 0}, {"TRUE", 2, 0}, {"0", 2, 3}, {"NOT COLLECTED", 1, 1}, {"yes", -1, 0}};
    for (const BoolCase& b : bools) {
        hsbase::VmTcpMetricsGrouping::VMTCPMetrics m;
        // Only the X placeholder changes between cases; every other member keeps its valid text.
        const QByteArray xml = QByteArray(tcp).replace("<LossofMeasurementConfidence>X", QByteArray("<LossofMeasurementConfidence>") + b.text);
        const QString error = xmlError(hsbase::namespaceUri, "VMTCPMetrics", xml, m);
        if (b.index < 0) {
            EXPECT_TRUE(error.endsWith("Invalid YANG content for LossofMeasurementConfidence")) << error.toStdString();
            continue;
        }
        ASSERT_EQ(error, "") << b.text;
        const auto& v = m.getLossofMeasurementConfidence();
        EXPECT_EQ(v.index(), b.index) << b.text;
        // The value is read through the alternative that index names.
        if (b.index == 0)
            EXPECT_EQ(*v.getPtr<bool>(), b.value == 1);
        else if (b.index == 1)
            EXPECT_EQ(int(*v.getPtr<hsbase::HsCollectFailEnum>()), b.value);
        else
            EXPECT_EQ(int(*v.getPtr<hsbase::Hsbase1Enum>()), b.value);
    }

    // A bad metric inside a hop: the case is rolled back, its container stays unread.
    const char* const hop = XML_DECL "<HopscanHop xmlns=\"" ORVAN "hopscan-base\"><HopNum>1</HopNum><HopName>r</HopName>"
                                     "<TTL>1</TTL><MetricsCollectionStatus>Fail</MetricsCollectionStatus>"
                                     "<ReachabilityAddress>10.0.0.1</ReachabilityAddress><IngressInterface>a</IngressInterface>"
                                     "<EgressInterface>b</EgressInterface><SYSMEMMetrics><CollectionTimestamp>NOT SUPPORTED"
                                     "</CollectionTimestamp><ProcessorMemoryUtilization>5</ProcessorMemoryUtilization>"
                                     "</SYSMEMMetrics></HopscanHop>\n";
    hsbase::HsHopReportListGrouping::HopscanHop h;
    // The unchanged hop reads. An empty CollectionTimestamp makes the SYSMEMMetrics case fail and
    // leaves that element unread. A truncated ReachabilityAddress, read outside any case, fails
    // under its own name.
    EXPECT_EQ(xmlError(hsbase::namespaceUri, "HopscanHop", QByteArray(hop), h), "");
    EXPECT_TRUE(xmlError(hsbase::namespaceUri, "HopscanHop",
                         QByteArray(hop).replace("NOT SUPPORTED</CollectionTimestamp>", "</CollectionTimestamp>"), h)
                    .endsWith("Unread XML elements at the end of HopscanHop starting with: SYSMEMMetrics"));
    EXPECT_TRUE(xmlError(hsbase::namespaceUri, "HopscanHop", QByteArray(hop).replace("10.0.0.1", "10.0.0"), h)
                    .endsWith("Invalid YANG content for ReachabilityAddress"));
}

TEST(ModuleBehaviourTest, StoredIndexesOfTheDataStreamForm)
{
    // threshold-type: index 3 is no case (NULL), above 3 is damage.
    zth::ThresholdConfigGrouping config;
    EXPECT_EQ(streamError(hexBytes("00000003 ffffffff"), config), "NULL");
    EXPECT_EQ(streamError(hexBytes("00000005 ffffffff"), config), "Invalid YANG content for threshold-type");
    // A complete stream for one case reads without error, so the two failures above come only from
    // their stored data.
    EXPECT_EQ(streamError(hexBytes("00000001 0000000000000003 0000000000000004 00000002 0076"), config), "");

    // An optional choice that is set must hold a case.
    hsbase::HsReverseConfGrouping reverse;
    EXPECT_EQ(streamError(hexBytes("00"), reverse), "");
    EXPECT_EQ(streamError(hexBytes("01 00000002"), reverse), "NULL");
    EXPECT_EQ(streamError(hexBytes("01 00000003"), reverse), "Invalid YANG content for reverse-type");
    // As with threshold-type, a set choice whose stored data hold a case reads without error.
    EXPECT_EQ(streamError(hexBytes("01 00000001 00000009"), reverse), "");

    // A statistic written without a value reads back as an error naming it.
    pm::RtpStatGrouping rtp;
    // rawStreamBytes still produces bytes for this object, which yang2stream refuses. The reader
    // therefore meets the missing csrc and names it.
    fillRtp(rtp, false);
    pm::RtpStatGrouping back;
    EXPECT_EQ(streamError(rawStreamBytes(rtp), back), "Invalid YANG content for csrc");

    // A flow element without its optional members: two false flags.
    zf::FlowListGrouping::FlowElement flow;
    // Both setters return false for an invalid address, so the asserts keep a refused value from
    // reaching the byte comparison.
    ASSERT_TRUE(flow.getFlowDescriptorGrouping().setSourceIp(inet::IpAddressPr::value_type(QStringLiteral("::1"))));
    ASSERT_TRUE(flow.getFlowDescriptorGrouping().setDestinationIp(inet::IpAddressPr::value_type(QStringLiteral("::2"))));
    flow.getSessionIdGrouping().setSessionId(5);
    flow.getFlowIdGrouping().setFlowId(6);
    // The bytes are compared whole, so any change to the member order or encoding of the flow
    // element shows up here.
    EXPECT_EQ(streamBytes(flow), hexBytes("00000000 00000006 003a 003a 0031  00000000 00000006 003a 003a 0032"
                                          "0000 0000 00000000  00  0000000000000005  00  0000000000000006"));
}

} // namespace
