/*
 * Serves the monitoring client functions. It creates monitors on a flow or on the host within
 * per-client and per-flow limits, lists, queries and destroys them, and passes pushed statistics
 * to the source of the flow's acquisition type. Monitors live in each client session's
 * HandleManager<Monitor> table, and a monitor ends when the object taken out of that table is
 * deleted. Each monitor's reportReady reaches onReportReady, which checks that the owner still
 * holds the monitor, dispatches the event to subscribers and then broadcasts ThresholdReportReady.
 * Monitors are also ended when their flow's deletion is pending, when their client goes, and when
 * the service is destroyed.
 */
#include "monitoring/MonitoringService.h"

#include "monitoring/InProcessRecords.h"
#include "monitoring/Monitor.h"
#include "monitoring/MonitorYang.h"
#include "monitoring/MonitoringRoom.h"

#include "core/Flow.h"
#include "core/HandleManager.h"
#include "core/Notification.h"
#include "core/Server.h"
#include "core/SubscriptionRegistry.h"

#include "kiv/ServiceRegistration.h"
#include "xdr/CppXdr.h"

#include <cstdlib>
#include <vector>

namespace kiv {

namespace {

// All three settings read in this file come from this section.
const QString vmSection = QStringLiteral("VM");

QString hex(quint64 value)
{
    return QString::number(value, 16);
}

// Matching is by Flow pointer, so only this client's monitors bound to that exact Flow object are
// found. The scan is linear in the client's monitor count.
std::vector<Monitor*> monitorsOnFlow(ClientSessionInfo& client, const Flow* flow)
{
    std::vector<Monitor*> monitors;
    for (const auto& entry : HandleManager<Monitor>::of(client).objects())
        if (entry.second->getFlow() == flow)
            monitors.push_back(entry.second);
    return monitors;
}

} // namespace

// With a null factory the process-wide MonitoringSourceFactoryImpl::instance supplies the sources.
MonitoringService::MonitoringService(ClientManager& clientManager, ProtocolManager& protocolManager,
                                     MonitoringSourceFactory* factory)
    : ServiceImpl(clientManager, protocolManager)
    , _logger(LoggerRepository::getLogger("server.services.monitoring"))
    , _sources(factory ? *factory : MonitoringSourceFactoryImpl::instance)
{
    contract::registerMonitoringClientFunctions(_clientFunctions, this);
    if (isServerRunning()) {
        // For example, monitor.reports set to 0 is logged and replaced by 10, and an unset value
        // also gives 10.
        quint32 reports = readSetting(vmSection, QStringLiteral("monitor.reports"), 10);
        if (reports == 0) {
            // A ring without entries could hold no report at all.
            log_error(QStringLiteral("[VM] monitor.reports must be at least 1; 10 is used"));
            reports = 10;
        }
        // This is a static call, so the report count and error threshold are not tied to this
        // service instance.
        Monitor::setProcessSettings(reports, readSetting(vmSection, QStringLiteral("monitor.error_threshold"), 10));
    }
    announceNotificationStream(pm::moduleName);
}

// The destructor body runs before the members are destroyed. So every monitor of every session
// table is deleted while _sources still exists.
MonitoringService::~MonitoringService()
{
    // The monitors still held by sessions end before the sources they were fed from.
    for (HandleManager<Monitor>* table : HandleManager<Monitor>::allManagers(true))
        for (Handle handle : table->getHandles())
            delete table->take(handle);
}

void MonitoringService::debug(const QString& text)
{
    KIV_LOG(_logger, Logger::debug, text);
}

// The checks run in a fixed order: the per-client limit, then the flow lookup and the per-flow
// cap, then Monitor::createMonitor. For example, with the default limit of 200, a client already
// holding 200 monitors gets KIV_ERR_NO_RESOURCES before its flow handle is even looked up.
int MonitoringService::createMonitor(ClientSessionInfo& client, const kiv_vm_creation_tuple_t& tuple, uint64_t& handle)
{
    _logger.log(QStringLiteral("MonitoringService::createMonitor(flow=0x") + hex(tuple.flow_handle)
                    + QStringLiteral(",flags=") + QString::number(tuple.flags) + QStringLiteral(",period=")
                    + QString::number(tuple.monitor_period_s) + QLatin1Char(')'),
                Logger::info);
    // The handle is zeroed first, so every failure path hands back 0.
    handle = 0;
    const quint32 limit = readSetting(vmSection, QStringLiteral("clientlimits.max_monitors"), 200);
    if (HandleManager<Monitor>::of(client).size() >= limit) {
        log_error(QStringLiteral("Reached the limit of ") + QString::number(limit) + QStringLiteral(" monitors"));
        return KIV_ERR_NO_RESOURCES;
    }
    Flow* flow = nullptr;
    // With the host flag set, flow stays null and tuple.flow_handle is ignored.
    if (!(tuple.flags & Monitor::hostFlag)) {
        if (const int r = HandleManager<Flow>::of(client).lookup(tuple.flow_handle, flow); r < 0)
            return r;
        // The flow's monitors are listed in one answer, whatever the limit above allows.
        if (monitorsOnFlow(client, flow).size() >= CppXdr::MAX_ARRAY) {
            log_error(QStringLiteral("Reached the limit of ") + QString::number(CppXdr::MAX_ARRAY)
                      + QStringLiteral(" monitors on one flow"));
            return KIV_ERR_NO_RESOURCES;
        }
    }
    Monitor* monitor = nullptr;
    if (const int r = Monitor::createMonitor(client, _sources, flow, tuple.flags, tuple.monitor_period_s, monitor);
        r < 0) {
        log_error(QStringLiteral("MonitoringService::createMonitor: failed to create a new monitor (")
                  + QString::fromUtf8(kiv_get_strerror(r)) + QLatin1Char(')'));
        return r;
    }
    // Qt::UniqueConnection keeps one connection per flow, however many monitors sit on it. A
    // single flowDeletionPending then ends all of that flow's monitors.
    if (flow)
        connect(flow, &Flow::flowDeletionPending, this, &MonitoringService::flowDeletionPending, Qt::UniqueConnection);
    connect(monitor, &Monitor::reportReady, this, &MonitoringService::onReportReady);
    handle = monitor->getHandle();
    // Only external clients cause a MonitorCreated notification.
    if (client.isExternal())
        sendCreatedNotification(*monitor);
    debug(QStringLiteral("MonitoringService::createMonitor: returning monitor handle 0x") + hex(handle));
    return KIV_OK;
}

// If the descriptor cannot be converted it is left out. The notification still goes to the owner
// with the client id and the monitor id.
void MonitoringService::sendCreatedNotification(Monitor& monitor)
{
    pm::MonitorCreated notification;
    notification.getClientIdGrouping().setClientId(monitor.getOwnerId());
    pm::MonitorCreated::MonitorDescriptor descriptor;
    if (monitorDescriptorToYang(monitor, descriptor.getMonitorDescriptorGrouping()))
        notification.setMonitorDescriptor(descriptor);
    notification.getMonitorIdGrouping().setMonitorId(monitor.getHandle());
    sendNotification(monitor.getOwner(), notification);
}

// The lookup runs in the caller's own table, so a client can only destroy its own monitors. An
// unknown handle returns the lookup's error.
int MonitoringService::destroyMonitor(ClientSessionInfo& client, const uint64_t& handle)
{
    debug(QStringLiteral("MonitoringService::destroyMonitor(mon=0x") + hex(handle) + QLatin1Char(')'));
    Monitor* monitor = nullptr;
    HandleManager<Monitor>& table = HandleManager<Monitor>::of(client);
    if (const int r = table.lookup(handle, monitor); r < 0)
        return r;
    delete table.take(handle);
    return KIV_OK;
}

// Host monitors report flow 0, and so does any failed lookup.
int MonitoringService::getFlow(ClientSessionInfo& client, const uint64_t& handle, uint64_t& flow)
{
    debug(QStringLiteral("MonitoringService::getFlow(mon=") + QString::number(handle) + QLatin1Char(')'));
    flow = 0;
    Monitor* monitor = nullptr;
    if (const int r = HandleManager<Monitor>::of(client).lookup(handle, monitor); r < 0)
        return r;
    if (!monitor->isHost())
        flow = monitor->getFlowHandle();
    return KIV_OK;
}

// The flow handle must belong to this client. An empty result gives a null list with count 0 and
// KIV_OK. The list is allocated with calloc, so it must be released with free.
int MonitoringService::getMonitors(ClientSessionInfo& client, const uint64_t& flowHandle,
                                   kiv_vm_handle_list_t& monitors)
{
    debug(QStringLiteral("MonitoringService::getMonitors(flow=") + QString::number(flowHandle) + QLatin1Char(')'));
    Flow* flow = nullptr;
    if (const int r = HandleManager<Flow>::of(client).lookup(flowHandle, flow); r < 0)
        return r;
    const std::vector<Monitor*> found = monitorsOnFlow(client, flow);
    monitors.num_handles = 0;
    monitors.handles = nullptr;
    if (found.empty())
        return KIV_OK;
    monitors.handles = static_cast<uint64_t*>(std::calloc(found.size(), sizeof(uint64_t)));
    if (!monitors.handles) {
        log_error(QStringLiteral("MonitoringService::getMonitors: not enough memory"));
        // The count is still 0 here, so the caller sees an empty list along with the error.
        return KIV_ERR_NO_MEMORY;
    }
    for (size_t i = 0; i < found.size(); ++i)
        monitors.handles[i] = found[i]->getHandle();
    monitors.num_handles = found.size();
    return KIV_OK;
}

// Only KIV_ERR_NO_MEMORY passes through unchanged. Any other failure, such as a sequence number no
// longer held, becomes KIV_ERR_INVALID_PARAMETER.
int MonitoringService::getStats(ClientSessionInfo& client, const kiv_vm_getstats_tuple_t& tuple,
                                kiv_vm_statistics_t& stats)
{
    debug(QStringLiteral("MonitoringService::getStats()"));
    Monitor* monitor = nullptr;
    if (const int r = HandleManager<Monitor>::of(client).lookup(tuple.monitor_handle, monitor); r < 0)
        return r;
    if (const int r = monitor->getStats(tuple.seq_num, stats); r < 0) {
        debug(QStringLiteral("MonitoringService::getStats: ") + QString::number(tuple.seq_num)
              + QStringLiteral(" not found"));
        return r == KIV_ERR_NO_MEMORY ? r : KIV_ERR_INVALID_PARAMETER;
    }
    return KIV_OK;
}

// Flow 0 means host statistics, which use type KIV_FLOW_NONE. Sources are only looked up here,
// never created, so statistics for a type that has no source yet are dropped and the call still
// returns KIV_OK.
int MonitoringService::setStats(ClientSessionInfo& client, const kiv_vm_statistics_t& stats)
{
    debug(QStringLiteral("MonitoringService::setStats(flow=0x") + hex(stats.flow) + QLatin1Char(')'));
    Flow* flow = nullptr;
    int type = KIV_FLOW_NONE;
    if (stats.flow != 0) {
        if (const int r = HandleManager<Flow>::of(client).lookup(stats.flow, flow); r < 0)
            return r;
        // Only the 5-tuple's owner feeds the monitors of all its viewers.
        if (!flow->isReadWrite()) {
            log_error(QStringLiteral("MonitoringService::setStats: statistics pushed through view flow 0x")
                      + hex(stats.flow) + QStringLiteral(" are dropped"));
            return KIV_OK;
        }
        // The acquisition type comes from the flow entry's vm_type. That value picks the source
        // the samples go to.
        type = flow->getEntry().getAttributes().vm_type;
    }
    MonitoringSource* source = _sources.getSource(type);
    if (!source) {
        debug(QStringLiteral("MonitoringService::setStats: No monitor is listening to these stats."));
        return KIV_OK;
    }
    source->setStats(flow, stats);
    return KIV_OK;
}

// find is used rather than of, so no table is made for a client that never created a monitor.
int MonitoringService::clientGone(ClientSessionInfo& client)
{
    HandleManager<Monitor>* table = HandleManager<Monitor>::find(client);
    if (!table)
        return KIV_OK;
    for (Handle handle : table->getHandles())
        delete table->take(handle);
    return KIV_OK;
}

namespace {

// Whether the client of that id is still the given session and holds the monitor under the
// handle; looked up afresh, so neither the session nor the monitor is touched when gone.
bool ownerHolds(const ClientSessionInfo* owner, quint32 ownerId, Handle handle, const Monitor* monitor)
{
    if (ClientSessionInfo::getClientSessionInfo(ownerId) != owner)
        return false;
    const HandleManager<Monitor>* table = HandleManager<Monitor>::find(*owner);
    return table && table->get(handle) == monitor;
}

} // namespace

// The owner pointer, id and handle are copied before dispatching, because a subscriber may delete
// the monitor. After that, the monitor's address is only compared and never dereferenced.
void MonitoringService::onReportReady(const Monitor& monitor, const kiv_vm_report_info_t& info)
{
    const ClientSessionInfo* owner = &monitor.getOwner();
    const quint32 ownerId = monitor.getOwnerId();
    const Handle handle = monitor.getHandle();
    if (!ownerHolds(owner, ownerId, handle, &monitor)) {
        debug(QStringLiteral("MonitoringService: report ") + QString::number(info.seq_number)
              + QStringLiteral(" of monitor 0x") + hex(handle) + QStringLiteral(" dropped: its owner ")
              + QString::number(ownerId) + QStringLiteral(" is gone"));
        return;
    }
    // The event goes only to subscriptions tied to the owner's id.
    _clientManager.getSubscriptionRegistry().dispatch(KIV_EVENT_VM_REPORT_READY, info, ownerId);
    // A receiver may have ended the monitor: the thresholds then have no report to look at.
    if (!ownerHolds(owner, ownerId, handle, &monitor))
        return;
    // The threshold check receives the monitor pointer and the report's sequence number. The
    // broadcast uses a locally built caller session rather than the owner's.
    VmReportInfo report;
    report.monitor = const_cast<Monitor*>(&monitor);
    report.sequence = info.seq_number;
    ClientSessionInfo caller(false);
    _clientDispatcher.broadcast(caller, fid::ThresholdReportReady, report);
}

// A null client is ignored. The matching monitors are collected first, so destroying them does not
// disturb the scan.
void MonitoringService::flowDeletionPending(ClientSessionInfo* client, Flow* flow)
{
    if (!client)
        return;
    for (Monitor* monitor : monitorsOnFlow(*client, flow))
        destroyMonitor(*client, monitor->getHandle());
}

} // namespace kiv
