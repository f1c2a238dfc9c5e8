/*
 * Maps management paths under monitor-service to monitor operations. It offers create and delete
 * RPCs and getters for the monitor list, one monitor, its descriptor, its reports and a single
 * report. Create and delete go through the client dispatcher as the calling station. A flow
 * monitor first gets a view flow opened in the station's session on an existing primary flow,
 * matched directly or reversed. Deleting a flow monitor destroys that view flow, and the flow's
 * deletion then ends the monitor. The getters take the monitor handle from element 2 of the common
 * name and search every session.
 */
#include "monitoring/PerfMonManagementHelper.h"

#include "monitoring/Monitor.h"
#include "monitoring/MonitorYang.h"

#include "core/CallDispatcher.h"
#include "core/Flow.h"
#include "core/HandleManager.h"
#include "core/ManagementRegistry.h"
#include "core/NMSSessionHandle.h"

#include "kiv/FunctionIds.h"
#include "kiv/SessionInterface.h"
#include "xdr/XdrRecord.h"
#include "yang/YangUtils.h"

namespace kiv {

namespace {

using IntervalEnum = pm::MonitorDescriptorRpcGrouping::MonitorDescriptorRpcGrouping2Enum;

// The protocol is kept, and each port moves with its address.
FiveTuple reversed(const FiveTuple& tuple)
{
    return FiveTuple(tuple.getDestination(), tuple.getSource(), tuple.getProtocol());
}

// The one parameter of the element as an unsigned decimal number of the given width.
bool singleNumber(const CommonName& name, int element, quint64 max, quint64& value)
{
    // The element must carry exactly one parameter, read in base 10. For example, with max
    // 0xFFFFFFFF the text 4294967296 is rejected.
    if (name.size() <= element || name.at(element).size() != 1)
        return false;
    bool ok = false;
    value = name.at(element).first().toULongLong(&ok, 10);
    return ok && value <= max;
}

} // namespace

PerfMonManagementHelper::PerfMonManagementHelper(ManagementRegistry& registry, CallDispatcher& clientDispatcher)
    : ManagementHelper(QStringLiteral("MONITORING_SERVICE"), registry)
    , _logger(LoggerRepository::getLogger("server.services.monitoring"))
    , _clientDispatcher(clientDispatcher)
{
    // Each [0] in a path marks an element whose parameter the getters read back from the common
    // name.
    registry.registerExecute(QStringLiteral("monitor-service/monitors/create"), CommonName::SameShape, this,
                             &PerfMonManagementHelper::createMonitor);
    registry.registerExecute(QStringLiteral("monitor-service/monitors/delete"), CommonName::SameShape, this,
                             &PerfMonManagementHelper::deleteMonitor);
    registry.registerGet(QStringLiteral("monitor-service/monitors"), CommonName::SameShape, this,
                         &PerfMonManagementHelper::getMonitors);
    registry.registerGet(QStringLiteral("monitor-service/monitors/mon-element[0]"), CommonName::SameShape, this,
                         &PerfMonManagementHelper::getMonElement);
    registry.registerGet(QStringLiteral("monitor-service/monitors/mon-element[0]/monitor-descriptor"),
                         CommonName::SameShape, this, &PerfMonManagementHelper::getMonitorDescriptor);
    registry.registerGet(QStringLiteral("monitor-service/monitors/mon-element[0]/reports"), CommonName::SameShape,
                         this, &PerfMonManagementHelper::getReports);
    registry.registerGet(QStringLiteral("monitor-service/monitors/mon-element[0]/reports/report-element[0]"),
                         CommonName::SameShape, this, &PerfMonManagementHelper::getReportElement);
}

// The interval is either SessionWide, which gives period 0, or a non-zero number of seconds. Zero
// seconds gives KIV_ERR_INVALID_PARAMETER, while any other enum value or an unset interval gives
// KIV_ERR_FAILED.
kiv_err_t PerfMonManagementHelper::createMonitor(ClientSessionInfo& station, const CommonName& name,
                                                 const pm::RpcCreateMonitor::Input& input,
                                                 pm::RpcCreateMonitor::Output& output)
{
    const pm::MonitorDescriptorRpcGrouping& descriptor = input.getMonitorDescriptor().getMonitorDescriptorRpcGrouping();
    const auto& interval = descriptor.getMonitorInterval();
    quint32 period = 0;
    if (const IntervalEnum* wide = interval.getPtr<IntervalEnum>()) {
        if (*wide != IntervalEnum::SessionWide)
            return KIV_ERR_FAILED;
    } else if (const quint32* seconds = interval.getPtr<quint32>()) {
        if (*seconds == 0) {
            logInvalidCommonNameParameter(QStringLiteral("monInterval (== 0)"), name);
            return KIV_ERR_INVALID_PARAMETER;
        }
        period = *seconds;
    } else {
        return KIV_ERR_FAILED;
    }

    MonitorType::MonitorTypeEnum selector;
    MonitorType::MonitorTypeUnion cases;
    descriptor.getMonitorType().getMonitorType(selector, cases);
    kiv_vm_creation_tuple_t tuple{};
    tuple.monitor_period_s = period;
    // Host monitors carry hostFlag and flow_handle 0.
    if (cases.getPtr<MonitorType::Host>()) {
        tuple.flags = Monitor::hostFlag;
    } else if (const MonitorType::Flow* flow = cases.getPtr<MonitorType::Flow>()) {
        Handle handle = 0;
        if (const kiv_err_t r = getFlowHandleFromMonType(station, name, *flow, handle); r < 0)
            return r;
        tuple.flow_handle = handle;
    } else if (const MonitorType::FlowId* flowId = cases.getPtr<MonitorType::FlowId>()) {
        Handle handle = 0;
        if (const kiv_err_t r = getFlowHandleFromMonType(station, name, *flowId, handle); r < 0)
            return r;
        tuple.flow_handle = handle;
    } else {
        logInvalidCommonNameParameter(QStringLiteral("flow type"), name);
        return KIV_ERR_INVALID_PARAMETER;
    }

    uint64_t monitor = 0;
    // The monitor is created through the dispatcher as the station, in the same way a client call
    // would create it.
    const int created = _clientDispatcher.call(station, fid::MonitoringCreateMonitor, tuple, monitor);
    if (created < 0) {
        // The view flow was made for this monitor only.
        if (tuple.flow_handle != 0) {
            const uint64_t flow = tuple.flow_handle;
            _clientDispatcher.call(station, fid::SessionFlowDestroy, flow);
        }
        return created;
    }
    output.getMonitorIdGrouping().setMonitorId(monitor);
    return KIV_OK;
}

kiv_err_t PerfMonManagementHelper::getFlowHandleFromMonType(ClientSessionInfo& station, const CommonName& name,
                                                            const MonitorType::Flow& type, Handle& flow)
{
    // The view flow is opened in the station's NMS session, so a missing session or a zero session
    // handle stops creation here.
    const NMSSessionHandle* session = getNMSSessionHandle(station);
    if (!session || session->getHandle() == 0) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Connection-specific session ID missing"));
        return KIV_ERR_NO_RESOURCES;
    }
    FiveTuple tuple;
    if (const kiv_err_t r = yangFlowToFiveTuple(name, type, tuple); r < 0)
        return r;
    return createViewFlow(station, tuple, flow);
}

kiv_err_t PerfMonManagementHelper::getFlowHandleFromMonType(ClientSessionInfo& station, const CommonName& name,
                                                            const MonitorType::FlowId& type, Handle& flow)
{
    const NMSSessionHandle* session = getNMSSessionHandle(station);
    if (!session || session->getHandle() == 0) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Connection-specific session ID missing"));
        return KIV_ERR_NO_RESOURCES;
    }
    FiveTuple tuple;
    if (const kiv_err_t r = yangFlowIdToFiveTuple(name, type, tuple); r < 0)
        return r;
    return createViewFlow(station, tuple, flow);
}

// The requested 5-tuple is tried first, then its reverse. So a request for A:p to B:q matches an
// existing primary flow B:q to A:p, and the view flow is made on that primary flow's direction. On
// failure, flow is set to 0.
kiv_err_t PerfMonManagementHelper::createViewFlow(ClientSessionInfo& station, const FiveTuple& requested, Handle& flow)
{
    const FiveTuple tuple = Flow::findPrimaryFlow(requested) ? requested : reversed(requested);
    if (!Flow::findPrimaryFlow(tuple)) {
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("getFlowHandleFromMonType failed, could not get 5tuple or its reverse"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    const kiv_flow_attr_t attributes{};
    // The view flow has all-zero attributes and belongs to the station's session handle.
    const SessionInterface::FlowCreateParams params(getNMSSessionHandle(station)->getHandle(), tuple.getSource(),
                                                    tuple.getDestination(), tuple.getProtocol(), attributes, false);
    uint64_t handle = 0;
    const int result = _clientDispatcher.call(station, fid::SessionFlowCreate, params, handle);
    flow = result < 0 ? 0 : handle;
    return result;
}

// Both addresses must convert to non-null values, and the protocol must convert too. The stats
// type is then checked against the protocol before the ports are paired with the addresses.
kiv_err_t PerfMonManagementHelper::yangFlowToFiveTuple(const CommonName& name, const MonitorType::Flow& type,
                                                       FiveTuple& tuple)
{
    const zb::FlowDescriptorGrouping& descriptor = type.getFlowDescriptorGrouping();
    const QHostAddress source = yangutils::yangIpAddressToQHostAddress(descriptor.getSourceIp());
    const QHostAddress destination = yangutils::yangIpAddressToQHostAddress(descriptor.getDestinationIp());
    if (source.isNull()) {
        logInvalidCommonNameParameter(QStringLiteral("source ip"), name);
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (destination.isNull()) {
        logInvalidCommonNameParameter(QStringLiteral("destination ip"), name);
        return KIV_ERR_INVALID_PARAMETER;
    }
    kiv_ip_protocol protocol;
    if (!yangutils::yangIpProtocolToKivIpProtocol(descriptor.getIpProtocol(), protocol)) {
        logInvalidCommonNameParameter(QStringLiteral("ip protocol (conversion)"), name);
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (!checkStatsType(name, type.getFlowStatsType(), protocol))
        return KIV_ERR_INVALID_PARAMETER;
    tuple = FiveTuple(NetAddr(descriptor.getSourcePort(), source), NetAddr(descriptor.getDestinationPort(), destination),
                      protocol);
    return KIV_OK;
}

// The flow id is searched across all sessions. Only its 5-tuple is used, and the view flow is
// opened on that later.
kiv_err_t PerfMonManagementHelper::yangFlowIdToFiveTuple(const CommonName& name, const MonitorType::FlowId& type,
                                                         FiveTuple& tuple)
{
    const Flow* flow = HandleManager<Flow>::findAnywhere(type.getFlowIdGrouping().getFlowId());
    if (!flow)
        return KIV_ERR_INVALID_HANDLE;
    if (!checkStatsType(name, type.getStatsType(), flow->getFiveTuple().getProtocol()))
        return KIV_ERR_INVALID_PARAMETER;
    tuple = flow->getFiveTuple();
    return KIV_OK;
}

// Tcp needs a TCP flow and Rtp needs a UDP flow, so Rtp on a TCP flow is refused. Any other stats
// type is refused as unknown.
bool PerfMonManagementHelper::checkStatsType(const CommonName& name, pm::FlowStatsType type, kiv_ip_protocol protocol)
{
    if (type == pm::FlowStatsType::Tcp || type == pm::FlowStatsType::Rtp) {
        const kiv_ip_protocol needed = type == pm::FlowStatsType::Tcp ? KIV_IP_PROTOCOL_TCP : KIV_IP_PROTOCOL_UDP;
        if (protocol == needed)
            return true;
        logInvalidCommonNameParameter(
            QStringLiteral("stats type (mismatch with flow protocol %1)").arg(ipProtocolName(protocol)), name);
        return false;
    }
    logInvalidCommonNameParameter(QStringLiteral("stats type (unknown)"), name);
    return false;
}

// The lookup runs in the station's own table, so only its monitors can be deleted here. Host
// monitors are destroyed directly.
kiv_err_t PerfMonManagementHelper::deleteMonitor(ClientSessionInfo& station, const CommonName&,
                                                 const pm::RpcDeleteMonitor::Input& input)
{
    const uint64_t handle = input.getMonitorIdGrouping().getMonitorId();
    Monitor* monitor = nullptr;
    if (const int found = HandleManager<Monitor>::of(station).lookup(handle, monitor); found < 0)
        return found;
    if (monitor->isHost())
        return _clientDispatcher.call(station, fid::MonitoringDestroyMonitor, handle);
    const Flow* flow = monitor->getFlow();
    if (!flow)
        return KIV_ERR_FAILED;
    // The view flow made for the monitor goes, and the monitor with it.
    const uint64_t flowHandle = flow->getHandle();
    // This relies on the flow's pending deletion destroying the monitor.
    return _clientDispatcher.call(station, fid::SessionFlowDestroy, flowHandle);
}

// The handle must be a non-zero decimal number in element 2. It is searched in every session, so
// any station can read any monitor.
kiv_err_t PerfMonManagementHelper::getMonitorFromCN(const CommonName& name, Monitor*& monitor) const
{
    monitor = nullptr;
    quint64 handle = 0;
    if (!singleNumber(name, 2, ~quint64(0), handle) || handle == 0) {
        logInvalidCommonNameParameter(QStringLiteral("[monitor handle]"), name);
        return KIV_ERR_INVALID_PARAMETER;
    }
    monitor = HandleManager<Monitor>::findAnywhere(handle);
    if (!monitor) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Cannot find monitor with handle 0x") + QString::number(handle, 16));
        return KIV_ERR_INVALID_HANDLE;
    }
    return KIV_OK;
}

kiv_err_t PerfMonManagementHelper::getMonitors(ClientSessionInfo&, const CommonName& name, pm::Monitors& monitors)
{
    // Handles go into links in decimal through arg, which is the form getMonitorFromCN parses
    // back.
    const QString text = name.toString();
    QList<YangLink> links;
    for (const Monitor* monitor : HandleManager<Monitor>::allObjects(false))
        links.append(YangLink(text + QStringLiteral("/mon-element[%1]").arg(monitor->getHandle())));
    monitors.setMonElementLinks(links);
    return KIV_OK;
}

kiv_err_t PerfMonManagementHelper::getMonElement(ClientSessionInfo&, const CommonName& name,
                                                 pm::Monitors::MonElement& element)
{
    Monitor* monitor = nullptr;
    if (const kiv_err_t found = getMonitorFromCN(name, monitor))
        return found;
    const QString text = name.toString();
    element.setMonitorDescriptorLink(YangLink(text + QStringLiteral("/monitor-descriptor")));
    element.getReportsGrouping().setReportsLink(YangLink(text + QStringLiteral("/reports")));
    element.getMonitorIdGrouping().setMonitorId(monitor->getHandle());
    return KIV_OK;
}

kiv_err_t PerfMonManagementHelper::getMonitorDescriptor(ClientSessionInfo&, const CommonName& name,
                                                        pm::Monitors::MonElement::MonitorDescriptor& descriptor)
{
    Monitor* monitor = nullptr;
    if (const kiv_err_t found = getMonitorFromCN(name, monitor))
        return found;
    return monitorDescriptorToYang(*monitor, descriptor.getMonitorDescriptorGrouping()) ? KIV_OK : KIV_ERR_FAILED;
}

// The report range is half-open. For example, first 5 and end 8 give links for sequence numbers 5,
// 6 and 7.
kiv_err_t PerfMonManagementHelper::getReports(ClientSessionInfo&, const CommonName& name,
                                              pm::ReportsGrouping::Reports& reports)
{
    Monitor* monitor = nullptr;
    if (const kiv_err_t found = getMonitorFromCN(name, monitor))
        return found;
    quint32 first = 0, end = 0;
    monitor->getReportRange(first, end);
    const QString text = name.toString();
    QList<YangLink> links;
    for (quint32 i = first; i < end; ++i)
        links.append(YangLink(text + QStringLiteral("/report-element[%1]").arg(i)));
    reports.setReportElementLinks(links);
    return KIV_OK;
}

// The sequence number is read from element 4 and must fit in 32 bits. A getStats error is returned
// unchanged, unlike in the client-facing getStats.
kiv_err_t PerfMonManagementHelper::getReportElement(ClientSessionInfo&, const CommonName& name,
                                                    pm::ReportsGrouping::Reports::ReportElement& element)
{
    Monitor* monitor = nullptr;
    if (const kiv_err_t found = getMonitorFromCN(name, monitor))
        return found;
    quint64 index = 0;
    if (!singleNumber(name, 4, 0xFFFFFFFFu, index)) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Invalid common name: can not resolve sequence number"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    XdrRecord<kiv_vm_statistics> statistics;
    if (const int r = monitor->getStats(quint32(index), statistics.value); r < 0) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("Statistics Bucket%1 not found").arg(index));
        return r;
    }
    statisticsToYang(statistics.value, element, quint32(index));
    return KIV_OK;
}

} // namespace kiv
