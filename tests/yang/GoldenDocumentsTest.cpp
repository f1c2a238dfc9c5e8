// Documents written by hand after the module descriptions: each reads and writes back unchanged,
// through the object and through the data-stream form.
#include "TestSupport.h"
#include "yang/HopscanEndpoint.h"
#include "yang/KivClients.h"
#include "yang/KivModules.h"
#include "yang/KivPresence.h"
#include "yang/YangXml.h"
#include "yang/ZephlaneFlows.h"
#include "yang/ZephlaneNotifications.h"
#include "yang/ZephlaneSessions.h"
#include "yang/ZephlaneThresholds.h"

namespace {

// Turns a common name into the href of a link element: sessions/session-element[11]/flows becomes
// /rest/sessions/session-element[11]/flows, as in the session element document below.
QString cn2uri(const QString& cn)
{
    return QStringLiteral("/rest/") + cn;
}
// The inverse of cn2uri, used when a link element is read back into an object.
QString uri2cn(const QString& uri)
{
    // Any href outside /rest/ makes the converter throw YangReaderError instead of yielding a
    // wrong common name.
    if (!uri.startsWith(QLatin1String("/rest/")))
        throw kiv::YangReaderError(QStringLiteral("No resource for ") + uri);
    // mid(6) skips exactly the six characters of the /rest/ prefix, leaving the common name.
    return uri.mid(6);
}

// Every expected document starts with this declaration; adjacent string literals join it to the
// text that follows at compile time.
#define XML_DECL "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
// The shared start of each namespace URI; an xmlns attribute is this prefix joined to the module
// name by string-literal concatenation, and RPC inputs add a colon and the RPC name after the
// module name.
#define ORVAN "urn:orvan:params:xml:ns:yang:"

// Reads the document, writes it again, and the same after a trip through the data-stream
// form; answers what differed, empty when nothing did.
template <class T>
QString readWriteBack(const QString& ns, const char* element, const QByteArray& xml)
{
    // A fresh default object, so only what the document carries ends up in it.
    T object;
    // One capture for the whole function, so messages from either read end up in the returned text
    // through take().
    LogCapture log;
    if (!kiv::xml2yang(ns, element, xml, object))
        return QStringLiteral("read failed: ") + log.take();
    // The comparison is byte for byte, so an expected document must match the writer exactly:
    // declaration, element order, namespace attribute, empty-element forms and the trailing
    // newline after the root.
    const QByteArray again = kiv::yang2xml(ns, element, object);
    if (again != xml)
        return QStringLiteral("written back as ") + QString::fromUtf8(again);
    // A second object, filled only from the data-stream bytes of the first.
    T fromStream;
    if (!fromStreamBytes(streamBytes(object), fromStream))
        return QStringLiteral("stream read failed: ") + log.take();
    // Writing the stream-read object as XML and getting the original document back shows the
    // data-stream form keeps everything the XML form carries; a difference there is reported
    // without the text.
    if (kiv::yang2xml(ns, element, fromStream) != xml)
        return QStringLiteral("differs after the data-stream form");
    // An empty answer means every step matched; the test compares the answer with an empty string.
    return QString();
}

// One row of the table: what labels a failure, ns and element name the root element, check is the
// readWriteBack instance for the class, and xml is the expected document.
struct Golden {
    const char* what;
    QString ns;
    const char* element;
    // A function pointer lets one table hold documents of different classes, each row paired with
    // the template instance for its own class.
    QString (*check)(const QString& ns, const char* element, const QByteArray& xml);
    const char* xml;
};

// Registers the /rest/ converters around each test and puts the previous ones back afterwards, so
// tests elsewhere in the process keep the converters they registered.
class GoldenDocumentsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each register call returns the converter it replaces, which is kept for TearDown.
        oldUri2Cn = kiv::registerUri2Cn(&uri2cn);
        oldCn2Uri = kiv::registerCn2Uri(&cn2uri);
    }
    // gtest runs TearDown after a failing test body as well, so the previous converters are always
    // restored.
    void TearDown() override
    {
        kiv::registerUri2Cn(oldUri2Cn);
        kiv::registerCn2Uri(oldCn2Uri);
    }
    // Null until SetUp fills them.
    kiv::YangUriConverter oldUri2Cn = nullptr;
    kiv::YangUriConverter oldCn2Uri = nullptr;
};

TEST_F(GoldenDocumentsTest, EveryModuleReadsAndWritesBackUnchanged)
{
    // The documents pick forms that are easy to lose on a round trip: flags written as empty
    // elements or left out, empty containers such as properties and sessions, repeated list
    // entries, link elements whose href passes through cn2uri and uri2cn, RPC input in the
    // namespace that carries the RPC name, text such as NOT COLLECTED in fields that otherwise
    // hold numbers, counts beyond 32 bits, and a flow element with its optional members left out.
    // Every document ends with a newline after the root element, since the comparison is exact.
    const Golden documents[] = {
        {"kiv-base: the notification header", kivbase::namespaceUri, "notification-base-grouping",
         &readWriteBack<kivbase::NotificationBaseGrouping>,
         XML_DECL "<notification-base-grouping xmlns=\"" ORVAN "kiv-base\">"
                  "<eventTime>2013-05-07T10:15:00Z</eventTime><messageSeqNumber>17</messageSeqNumber>"
                  "</notification-base-grouping>\n"},
        {"zephlane-base: a 5-tuple", zb::namespaceUri, "flow-descriptor-grouping",
         &readWriteBack<zb::FlowDescriptorGrouping>,
         XML_DECL "<flow-descriptor-grouping xmlns=\"" ORVAN "zephlane-base\">"
                  "<source-ip>192.0.2.1</source-ip><destination-ip>2001:db8::2</destination-ip>"
                  "<source-port>5004</source-port><destination-port>5006</destination-port>"
                  "<ip-protocol>udp</ip-protocol></flow-descriptor-grouping>\n"},
        {"kiv-modules: the modules resource", km::namespaceUri, "modules", &readWriteBack<km::Modules>,
         XML_DECL "<modules xmlns=\"" ORVAN "kiv-modules\"><kiv-version>4.1.6.0</kiv-version>"
                  "<module-element><name>kiv-clients</name><description>clients</description>"
                  "<revision>2013-04-17</revision><uri-prefix>/kiv-clients</uri-prefix></module-element>"
                  "</modules>\n"},
        {"kiv-clients: flags present and absent, empty containers", kc::namespaceUri, "clients",
         &readWriteBack<kc::Clients>,
         XML_DECL "<clients xmlns=\"" ORVAN "kiv-clients\">"
                  "<client-element><client-id>2</client-id><client-name>softphone</client-name>"
                  "<client-version>4.1</client-version><is-NMS/><client-attributes><properties>"
                  "<property><key>user</key><value>alice</value></property></properties></client-attributes>"
                  "<is-you/><sessions><session-id>7</session-id><session-id>9</session-id></sessions>"
                  "</client-element>"
                  "<client-element><client-id>3</client-id><client-name>nms</client-name>"
                  "<client-version>1</client-version><client-attributes><properties/></client-attributes>"
                  "<sessions/></client-element></clients>\n"},
        {"kiv-clients: client-disconnected", kc::namespaceUri, "client-disconnected",
         &readWriteBack<kc::ClientDisconnected>,
         XML_DECL "<client-disconnected xmlns=\"" ORVAN "kiv-clients\"><eventTime>2013-05-07T10:15:00Z</eventTime>"
                  "<messageSeqNumber>3</messageSeqNumber><client-id>2</client-id></client-disconnected>\n"},
        {"zephlane-notifications: subscribe input in the RPC namespace", sub::RpcSubscribe::namespaceUri, "input",
         &readWriteBack<sub::RpcSubscribe::Input>,
         XML_DECL "<input xmlns=\"" ORVAN "zephlane-notifications:subscribe\"><stream>zephlane-flows</stream>"
                  "<target-uri>https://nms.example.com/notify</target-uri>"
                  "<confirmation-token>abc</confirmation-token></input>\n"},
        {"zephlane-notifications: subscriptions", sub::namespaceUri, "subscriptions",
         &readWriteBack<sub::Subscriptions>,
         XML_DECL "<subscriptions xmlns=\"" ORVAN "zephlane-notifications\"><subscription>"
                  "<stream>kiv-clients</stream><filter>client-id=2</filter><target-uri>https://a/b</target-uri>"
                  "</subscription></subscriptions>\n"},
        {"zephlane-sessions: a session element with its links", zs::namespaceUri, "session-element",
         &readWriteBack<zs::Sessions::SessionElement>,
         XML_DECL "<session-element xmlns=\"" ORVAN "zephlane-sessions\"><client-id>2</client-id>"
                  "<session-id>11</session-id>"
                  "<session-attributes-link href=\"/rest/sessions/session-element[11]/session-attributes\"/>"
                  "<flows-link href=\"/rest/sessions/session-element[11]/flows\"/></session-element>\n"},
        {"zephlane-sessions: session-created", zs::namespaceUri, "session-created",
         &readWriteBack<zs::SessionCreated>,
         XML_DECL "<session-created xmlns=\"" ORVAN "zephlane-sessions\"><eventTime>2013-05-07T10:15:00Z</eventTime>"
                  "<messageSeqNumber>5</messageSeqNumber><client-id>2</client-id><session-id>11</session-id>"
                  "<properties><property><key>meeting</key><value>weekly</value></property></properties>"
                  "</session-created>\n"},
        {"zephlane-flows: flow-created", zf::namespaceUri, "flow-created", &readWriteBack<zf::FlowCreated>,
         XML_DECL "<flow-created xmlns=\"" ORVAN "zephlane-flows\"><eventTime>2013-05-07T10:15:00Z</eventTime>"
                  "<messageSeqNumber>6</messageSeqNumber><client-id>2</client-id><session-id>11</session-id>"
                  "<observed-flow-id>40</observed-flow-id><flow-id>12</flow-id><flow-descriptor>"
                  "<source-ip>10.0.0.1</source-ip><destination-ip>10.0.0.2</destination-ip>"
                  "<source-port>4000</source-port><destination-port>4002</destination-port>"
                  "<ip-protocol>udp</ip-protocol></flow-descriptor><properties/><metadata><attribute><id>1</id>"
                  "<datatype>base64</datatype><value>AQI=</value><is-signaled>true</is-signaled></attribute>"
                  "</metadata></flow-created>\n"},
        {"zephlane-flows: a flow element without its optional members", zf::namespaceUri, "flow-element",
         &readWriteBack<zf::FlowListGrouping::FlowElement>,
         XML_DECL "<flow-element xmlns=\"" ORVAN "zephlane-flows\"><source-ip>::1</source-ip>"
                  "<destination-ip>::2</destination-ip><source-port>1</source-port><destination-port>2</destination-port>"
                  "<ip-protocol>tcp</ip-protocol><session-id>11</session-id><flow-id>12</flow-id></flow-element>\n"},
        {"zephlane-performance-monitoring: a host report", pm::namespaceUri, "report-element",
         &readWriteBack<pm::ReportsGrouping::Reports::ReportElement>,
         XML_DECL "<report-element xmlns=\"" ORVAN "zephlane-performance-monitoring\"><seq-number>7</seq-number>"
                  "<interval-start-time>2013-05-07T10:15:00Z</interval-start-time>"
                  "<interval-end-time>2013-05-07T10:16:00Z</interval-end-time>"
                  "<loss-of-confidence>false</loss-of-confidence><host-statistics><octets-in>1000</octets-in>"
                  "<octets-out>2000</octets-out><tcp-curr-estab>3</tcp-curr-estab>"
                  "<tcp-attempts-fail>NOT COLLECTED</tcp-attempts-fail><tcp-segs-in>10</tcp-segs-in>"
                  "<tcp-segs-out>0</tcp-segs-out><tcp-segs-retrans>NOT SUPPORTED</tcp-segs-retrans>"
                  "</host-statistics></report-element>\n"},
        {"zephlane-performance-monitoring: create-monitor input by flow id", pm::RpcCreateMonitor::namespaceUri,
         "input", &readWriteBack<pm::RpcCreateMonitor::Input>,
         XML_DECL "<input xmlns=\"" ORVAN "zephlane-performance-monitoring:create-monitor\"><monitor-descriptor>"
                  "<monitor-interval>SESSION WIDE</monitor-interval><flow-id>12</flow-id>"
                  "<stats-type>rtp</stats-type></monitor-descriptor></input>\n"},
        {"zephlane-performance-monitoring: monitor-destroyed of a host monitor", pm::namespaceUri,
         "monitor-destroyed", &readWriteBack<pm::MonitorDestroyed>,
         XML_DECL "<monitor-destroyed xmlns=\"" ORVAN "zephlane-performance-monitoring\">"
                  "<eventTime>2013-05-07T10:15:00Z</eventTime><messageSeqNumber>8</messageSeqNumber>"
                  "<client-id>2</client-id><system-wide/><monitor-id>21</monitor-id></monitor-destroyed>\n"},
        {"zephlane-thresholds: a threshold on a flow monitor", zth::namespaceUri, "threshold",
         &readWriteBack<zth::Threshold>,
         XML_DECL "<threshold xmlns=\"" ORVAN "zephlane-thresholds\"><eventTime>2013-05-07T10:15:00Z</eventTime>"
                  "<messageSeqNumber>9</messageSeqNumber><client-id>2</client-id><session-id>11</session-id>"
                  "<flow-id>12</flow-id><monitor-id>21</monitor-id><threshold-id>31</threshold-id>"
                  "<single-edge><threshold-val>150</threshold-val><direction>falling</direction></single-edge>"
                  "<variable>jitter</variable><status>triggered</status><value>151</value></threshold>\n"},
        {"hopscan-base: a hop with CPU metrics", hsbase::namespaceUri, "hs-hop-report-grouping",
         &readWriteBack<hsbase::HsHopReportGrouping>,
         XML_DECL "<hs-hop-report-grouping xmlns=\"" ORVAN "hopscan-base\"><HopNum>1</HopNum><HopName>r1</HopName>"
                  "<TTL>63</TTL><MetricsCollectionStatus>SUCCESS</MetricsCollectionStatus>"
                  "<ReachabilityAddress>192.0.2.254</ReachabilityAddress><IngressInterface>ge-0/0/1</IngressInterface>"
                  "<EgressInterface>ge-0/0/2</EgressInterface><SYSCPUMetrics>"
                  "<CollectionTimestamp>*08:15:30.123 PST Mon Mar 04 2013</CollectionTimestamp>"
                  "<OneMinCPUUtilization>12</OneMinCPUUtilization>"
                  "<FiveMinCPUUtilization>NOT COLLECTED</FiveMinCPUUtilization></SYSCPUMetrics>"
                  "</hs-hop-report-grouping>\n"},
        {"hopscan-endpoint: a report with one hop", hsep::namespaceUri, "hs-report",
         &readWriteBack<hsep::EpHsSessionReportListGrouping::HsReport>,
         XML_DECL "<hs-report xmlns=\"" ORVAN "hopscan-endpoint\"><report-index>3</report-index><HSReportPerRequest>"
                  "<RequestTimestamp>*08:15:30.123 PST Mon Mar 04 2013</RequestTimestamp>"
                  "<RequestStatus>Completed</RequestStatus><TotalHopResponded>1</TotalHopResponded>"
                  "<HopsWithValidReport>1</HopsWithValidReport><HopsWithErrorReport>0</HopsWithErrorReport>"
                  "<HopsWithNoDataRecord>0</HopsWithNoDataRecord><TotalHopscanHops>1</TotalHopscanHops>"
                  "<RouteIndex>2</RouteIndex><HopscanHop><HopNum>1</HopNum><HopName>r1</HopName><TTL>64</TTL>"
                  "<MetricsCollectionStatus>Success</MetricsCollectionStatus>"
                  "<ReachabilityAddress>2001:db8::1</ReachabilityAddress><IngressInterface>a</IngressInterface>"
                  "<EgressInterface>b</EgressInterface><VMTCPMetrics>"
                  "<FlowSamplingStartTimestamp>NOT SUPPORTED</FlowSamplingStartTimestamp>"
                  "<LossofMeasurementConfidence>FALSE</LossofMeasurementConfidence>"
                  "<MediaStopEventOccurred>false</MediaStopEventOccurred><IPPacketDropCount>0</IPPacketDropCount>"
                  "<IPByteCount>5000000000</IPByteCount><IPPacketCount>4000</IPPacketCount>"
                  "<IPByteRate>1250</IPByteRate><PacketDropReason>NOT SUPPORTED</PacketDropReason>"
                  "<IPDSCP>46</IPDSCP><IPTTL>63</IPTTL><FlowCounter>1</FlowCounter><FlowDirection>0</FlowDirection>"
                  "<IPProtocol>6</IPProtocol><MediaByteCount>4900000000</MediaByteCount>"
                  "<TCPConnectRoundTripDelay>12</TCPConnectRoundTripDelay><TCPLostEventCount>0</TCPLostEventCount>"
                  "</VMTCPMetrics></HopscanHop></HSReportPerRequest></hs-report>\n"},
        {"hopscan-endpoint: create-hopscan-session input", hsep::RpcCreateHopscanSession::namespaceUri, "input",
         &readWriteBack<hsep::RpcCreateHopscanSession::Input>,
         XML_DECL "<input xmlns=\"" ORVAN "hopscan-endpoint:create-hopscan-session\"><hs-config><flow-id>12</flow-id>"
                  "<hs-session-param><response-timeout>5</response-timeout><inactivity-timeout>60</inactivity-timeout>"
                  "<collect-period>10</collect-period><session-duration>300</session-duration>"
                  "<hs-report-cache-size>4</hs-report-cache-size></hs-session-param><hs-profile-conf>"
                  "<vm-rtp><monitoring-interval>30</monitoring-interval><clock-rate-map><payload-type>0</payload-type>"
                  "<clock-frequency>8000</clock-frequency></clock-rate-map><clock-rate-map><payload-type>96</payload-type>"
                  "<clock-frequency>90000</clock-frequency></clock-rate-map><max-reorder>100</max-reorder></vm-rtp>"
                  "</hs-profile-conf><hs-reverse-conf-target><target-address>192.0.2.9</target-address>"
                  "</hs-reverse-conf-target></hs-config></input>\n"},
        {"hopscan-endpoint: a session resource", hsep::namespaceUri, "session", &readWriteBack<hsep::Hopscan::Session>,
         XML_DECL "<session xmlns=\"" ORVAN "hopscan-endpoint\"><session-index>12</session-index>"
                  "<hs-config-link href=\"/rest/hopscan/session[12]/hs-config\"/>"
                  "<hs-report-link href=\"/rest/hopscan/session[12]/hs-report[1]\"/>"
                  "<hs-report-link href=\"/rest/hopscan/session[12]/hs-report[2]\"/></session>\n"},
        {"kiv-presence: the presence notification", kp::namespaceUri, "kiv-present", &readWriteBack<kp::KivPresent>,
         XML_DECL "<kiv-present xmlns=\"" ORVAN "kiv-presence\"><eventTime>2013-05-07T10:15:00Z</eventTime>"
                  "<messageSeqNumber>1</messageSeqNumber><kiv-version>4.1.6.0</kiv-version><platform>"
                  "<hardware-manufacturer>ACME</hardware-manufacturer><domain>CORP</domain><os-name>Linux</os-name>"
                  "<os-version>6.1</os-version><local-hostname>ep1</local-hostname></platform><management-addresses>"
                  "<interface><name>eth0</name><ip-address>192.0.2.5</ip-address><ip-address>fe80::5</ip-address>"
                  "<hardware-address>00:1a:2B:3c:4d:5e</hardware-address></interface><interface><name>lo</name>"
                  "<hardware-address></hardware-address></interface><port>8443</port>"
                  "<relative-url>/kiv</relative-url></management-addresses><nms-client-id>4</nms-client-id>"
                  "<nms-session-id>5</nms-session-id><next-heartbeat>60</next-heartbeat></kiv-present>\n"},
    };
    // toStdString lets gtest print the answer when it is not empty, and what names the document
    // that failed.
    for (const Golden& g : documents)
        EXPECT_EQ(g.check(g.ns, g.element, QByteArray(g.xml)).toStdString(), "") << g.what;
}

} // namespace
