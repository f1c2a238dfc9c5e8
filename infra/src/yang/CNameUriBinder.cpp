/*
 * Builds the table that maps resource and RPC URIs to their handler factories. Each binding joins
 * a URI regular expression, a common-name template filled from that expression's captures, a
 * reverse template, and the payload's namespace and element names taken from the payload type. The
 * constructor runs setupBindings, which calls one setup per module; each setup starts from the Row
 * of a collection and derives its sub-resources with extended or operator+, so every child carries
 * its parent's three prefixes. addResource registers answer-only payloads, addRpc request payloads
 * with or without an answer, and relativeUriBinder keeps one binder of the relative form.
 */
#include "yang/CNameUriBinder.h"

#include "yang/HopscanEndpoint.h"
#include "yang/IetfInetTypes.h"
#include "yang/KivClients.h"
#include "yang/KivModules.h"
#include "yang/ZephlaneFlows.h"
#include "yang/ZephlaneNotifications.h"
#include "yang/ZephlanePerformanceMonitoring.h"
#include "yang/ZephlaneSessions.h"
#include "yang/ZephlaneThresholds.h"

namespace kiv {

// The three texts of one binding; a sub-resource extends all three by its path.
struct CNameUriBinder::Row {
    // A regular expression over the URI; its capture groups are numbered across the whole composed
    // pattern, parent keys first.
    QString pattern;
    // The common-name text, where $n stands for capture n of the pattern.
    QString cnTemplate;
    // The reverse template, handed to the factory as it stands.
    QString reverse;

    // For a child without a key, the same literal path fits all three texts, as in element +
    // "/flows".
    Row operator+(const char* path) const
    {
        return extended(path, path, path);
    }
    // For a keyed list each text needs its own suffix: the pattern an escaped bracket and a
    // capture, the common name a quoted $n. Example: extending "/zephlane-sessions/sessions" gives
    // the pattern "/zephlane-sessions/sessions/session-element:\[(\d+)\]" and the template
    // "session-service/sessions/session-element["$1"]".
    Row extended(const char* patternPath, const char* cnPath, const char* reversePath) const
    {
        return {pattern + QLatin1String(patternPath), cnTemplate + QLatin1String(cnPath),
                reverse + QLatin1String(reversePath)};
    }
};

namespace {

// The address of a flow URI. None of its classes takes a bracket or a slash, so an address
// cannot run into the next key or segment; what it captures is checked again as an address.
const char* const flowAddressPattern =
    // IPv4, optional zone
    R"(((?:(?:\d|[1-9]\d|1[0-9]\d|2[0-4]\d|25[0-5])\.){3}(?:\d|[1-9]\d|1\d\d|2[0-4]\d|25[0-5])(?:%[\p{N}\p{L}]+)?)"
    "|"
    // IPv6, also with an IPv4 tail, optional zone
    R"((?:(?:[0-9a-fA-F]{0,4}|:):)(?:[0-9a-fA-F]{0,4}:){0,5}(?:(?:(?:[0-9a-fA-F]{0,4}:)?(?:[0-9a-fA-F]{0,4}|:))|(?:(?:(?:25[0-5]|2[0-4]\d|[01]?\d?\d)\.){3}(?:25[0-5]|2[0-4]\d|[01]?\d?\d)))(?:%[\p{N}\p{L}]+)?)"
    "|"
    // looser IPv6 forms
    R"((?:(?:[^:\[\]/]+:){6}(?:(?:[^:\[\]/]+:[^:\[\]/]+)|(?:[^\[\]/]*\.[^\[\]/]*)))|(?:(?:(?:[^:\[\]/]+:)*[^:\[\]/]+)?::(?:(?:[^:\[\]/]+:)*[^:\[\]/]+)?)(?:%[^\[\]/]+)?))";

// The address pattern's last branch takes almost any colon-separated text, so each captured
// address is checked again with the strict IPv4 and IPv6 checkers.
bool isIpAddress(const QString& text)
{
    return inet::Ipv4AddressPr::check(text) || inet::Ipv6AddressPr::check(text);
}

// The capture is already digits only; this bounds it to a port, so "65535" passes while "70000",
// or a number too long for uint, fails.
bool isPortNumber(const QString& text)
{
    bool ok = false;
    const uint port = text.toUInt(&ok);
    return ok && port <= 65535;
}

} // namespace

// Returns the registered factory so the caller can attach capture checks to it, as setupFlowUris
// does.
template <class T>
UriHandlerFactory::Factory& CNameUriBinder::addResource(const Row& row)
{
    return addBinding(new FactoryTOut<T>(T::namespaceUri, row.pattern, row.cnTemplate, row.reverse, T::name));
}

// An RPC's URI is its own reverse template; its payloads live in the RPC's namespace.
template <class TI, class TO>
void CNameUriBinder::addRpc(const char* pattern, const char* cnTemplate)
{
    // The pattern has no capture group, so the common-name template is used without substitution.
    const QString uri = QLatin1String(pattern);
    addBinding(new FactoryTInOut<TI, TO>(TI::namespaceUri, uri, QLatin1String(cnTemplate), uri, TI::name, TO::name));
}

template <class TI>
void CNameUriBinder::addRpc(const char* pattern, const char* cnTemplate)
{
    // The request-only form, for an RPC whose answer carries no payload, registered through a
    // FactoryTIn.
    const QString uri = QLatin1String(pattern);
    addBinding(new FactoryTIn<TI>(TI::namespaceUri, uri, QLatin1String(cnTemplate), uri, TI::name));
}

CNameUriBinder::CNameUriBinder(bool absolute) : UriHandlerFactory(absolute)
{
    // All bindings are registered here, so the binder is complete as soon as it is constructed.
    setupBindings();
}

CNameUriBinder::~CNameUriBinder() = default;

void CNameUriBinder::setupBindings()
{
    // The module list sits at the root: the optional slash lets the pattern take both the empty
    // path and a lone '/', and its reverse template is empty.
    addResource<km::Modules>({QStringLiteral("/?"), QStringLiteral("modules/modules"), QLatin1String("")});
    setupSessionUris();
    setupHopscanUris();
    setupFlowUris();
    setupMonitoringUris();
    setupThresholdUris();
    setupSubscriptionUris();
    setupClientUris();
}

void CNameUriBinder::setupSessionUris()
{
    const Row sessions{QStringLiteral("/zephlane-sessions/sessions"), QStringLiteral("session-service/sessions"),
                       QStringLiteral("/zephlane-sessions/sessions")};
    addResource<zs::Sessions>(sessions);
    // A session element is keyed by one number, capture 1; its attributes and flows extend this
    // row and keep that capture.
    const Row element = sessions.extended(R"(/session-element:\[(\d+)\])", R"(/session-element["$1"])",
                                          "/session-element:[$3.1]");
    addResource<zs::Sessions::SessionElement>(element);
    addResource<zs::SessionDescriptorGrouping::SessionAttributes>(element + "/session-attributes");
    addResource<zs::SessionDescriptorGrouping::Flows>(element + "/flows");
}

void CNameUriBinder::setupHopscanUris()
{
    const Row hopscan{QStringLiteral("/hopscan-endpoint/hopscan"), QStringLiteral("hopscan"),
                      QStringLiteral("/hopscan-endpoint/hopscan")};
    addResource<hsep::Hopscan>(hopscan);
    const Row session = hopscan.extended(R"(/session:\[(\d+)\])", R"(/session["$1"])", "/session:[$2.1]");
    addResource<hsep::Hopscan::Session>(session);
    addResource<hsep::Hopscan::Session::HsConfig>(session + "/hs-config");
    // The report's pattern holds two captures, the session's first, so the report's own key is $2
    // in the common name.
    addResource<hsep::EpHsSessionReportListGrouping::HsReport>(
        session.extended(R"(/hs-report:\[(\d+)\])", R"(/hs-report["$2"])", "/hs-report:[$3.1]"));
    addResource<hsep::EpHsSessionStatusGrouping::HsStatus>(session + "/hs-status");
    // Creating a hopscan session takes a request and answers with a payload; deleting one takes
    // only a request.
    addRpc<hsep::RpcCreateHopscanSession::Input, hsep::RpcCreateHopscanSession::Output>(
        "/hopscan-endpoint/rpc/create-hopscan-session", "hopscan/session/create");
    addRpc<hsep::RpcDeleteHopscanSession::Input>("/hopscan-endpoint/rpc/delete-hopscan-session",
                                                 "hopscan/session/delete");
}

void CNameUriBinder::setupFlowUris()
{
    const Row flows{QStringLiteral("/zephlane-flows/flows"), QStringLiteral("session/flows"),
                    QStringLiteral("/zephlane-flows/flows")};
    addResource<zf::Flows>(flows);

    // The address pattern has exactly one capture group, so in the tuple pattern the captures run
    // 1 address, 2 port, 3 address, 4 port, 5 the letters, matching $1 to $5 of the template.
    const QString address = QLatin1String(flowAddressPattern);
    const Row byTuple{flows.pattern + QStringLiteral(R"(/flow-element:\[)") + address +
                          QStringLiteral(R"(\]:\[(\d+)\]:\[)") + address +
                          QStringLiteral(R"(\]:\[(\d+)\]:\[([A-Za-z]+)\])"),
                      flows.cnTemplate + QStringLiteral(R"(/flow-element["$1","$2","$3","$4","$5"])"),
                      flows.reverse + QStringLiteral("/flow-element:[$3.1]:[$3.2]:[$3.3]:[$3.4]:[$3.5]")};
    // The element and its attributes child share the tuple captures, so each gets the same checks
    // on captures 1 to 4; capture 5 is bounded only by its letter class.
    for (Factory* binding : {&addResource<zf::FlowListGrouping::FlowElement>(byTuple),
                             &addResource<zf::FlowListGrouping::FlowElement::FlowAttributes>(
                                 byTuple + "/flow-attributes")}) {
        binding->addCaptureCheck(1, &isIpAddress);
        binding->addCaptureCheck(2, &isPortNumber);
        binding->addCaptureCheck(3, &isIpAddress);
        binding->addCaptureCheck(4, &isPortNumber);
    }

    // The same two types are bound again under a single numeric key; a URI with one bracketed
    // number cannot match the five-key tuple pattern.
    const Row byId = flows.extended(R"(/flow-element:\[(\d+)\])", R"(/flow-element["$1"])", "/flow-element:[$3.1]");
    addResource<zf::FlowListGrouping::FlowElement>(byId);
    addResource<zf::FlowListGrouping::FlowElement::FlowAttributes>(byId + "/flow-attributes");
}

void CNameUriBinder::setupMonitoringUris()
{
    const Row monitors{QStringLiteral("/zephlane-performance-monitoring/monitors"),
                       QStringLiteral("monitor-service/monitors"),
                       QStringLiteral("/zephlane-performance-monitoring/monitors")};
    addResource<pm::Monitors>(monitors);
    const Row element =
        monitors.extended(R"(/mon-element:\[(\d+)\])", R"(/mon-element["$1"])", "/mon-element:[$3.1]");
    addResource<pm::Monitors::MonElement>(element);
    addResource<pm::Monitors::MonElement::MonitorDescriptor>(element + "/monitor-descriptor");
    addResource<pm::ReportsGrouping::Reports>(element + "/reports");
    // The report element sits under the monitor element's key, so its own key is capture 2 in the
    // common name.
    addResource<pm::ReportsGrouping::Reports::ReportElement>(element.extended(
        R"(/reports/report-element:\[(\d+)\])", R"(/reports/report-element["$2"])", "/reports/report-element:[$5.1]"));
    addRpc<pm::RpcCreateMonitor::Input, pm::RpcCreateMonitor::Output>(
        "/zephlane-performance-monitoring/rpc/create-monitor", "monitor-service/monitors/create");
    addRpc<pm::RpcDeleteMonitor::Input>("/zephlane-performance-monitoring/rpc/delete-monitor",
                                        "monitor-service/monitors/delete");
}

void CNameUriBinder::setupThresholdUris()
{
    const Row conditions{QStringLiteral("/zephlane-thresholds/threshold-conditions"),
                         QStringLiteral("threshold-service/threshold-conditions"),
                         QStringLiteral("/zephlane-thresholds/threshold-conditions")};
    addResource<zth::ThresholdConditions>(conditions);
    addResource<zth::ThresholdConditions::ThresholdCondition>(conditions.extended(
        R"(/threshold-condition:\[(\d+)\])", R"(/threshold-condition["$1"])", "/threshold-condition:[$3.1]"));
    addRpc<zth::RpcCreateThreshold::Input, zth::RpcCreateThreshold::Output>(
        "/zephlane-thresholds/rpc/create-threshold", "threshold-service/threshold-condition/create");
    addRpc<zth::RpcDeleteThreshold::Input>("/zephlane-thresholds/rpc/delete-threshold",
                                           "threshold-service/threshold-condition/delete");
}

void CNameUriBinder::setupSubscriptionUris()
{
    // Subscribing and unsubscribing answer with no payload, so both bind through the request-only
    // form.
    addRpc<sub::RpcSubscribe::Input>("/zephlane-notifications/rpc/subscribe", "notifications/subscribe");
    addRpc<sub::RpcUnsubscribe::Input>("/zephlane-notifications/rpc/unsubscribe", "notifications/unsubscribe");
    addResource<sub::Streams>({QStringLiteral("/zephlane-notifications/streams"),
                               QStringLiteral("notifications/streams"),
                               QStringLiteral("/zephlane-notifications/streams")});
    addResource<sub::Subscriptions>({QStringLiteral("/zephlane-notifications/subscriptions"),
                                     QStringLiteral("notifications/subscriptions"),
                                     QStringLiteral("/zephlane-notifications/subscriptions")});
}

void CNameUriBinder::setupClientUris()
{
    addResource<kc::Clients>({QStringLiteral("/kiv-clients/clients"), QStringLiteral("clients/clients"),
                              QStringLiteral("/kiv-clients/clients")});
}

// Built with false, the relative form; the pointer is set on the first call and every later call
// returns the same binder.
CNameUriBinder& relativeUriBinder()
{
    // Never freed: links in documents written late in the shutdown still find their binding.
    static CNameUriBinder* const binder = new CNameUriBinder(false);
    return *binder;
}

} // namespace kiv
