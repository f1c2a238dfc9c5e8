/*
 * Owns every threshold, grouped by monitor handle in _table, with _byHandle as an index of raw
 * pointers into those lists; both always change together. Client functions create, destroy and
 * look up thresholds. onReportReady runs a monitor's thresholds over each new report. The service
 * is the listener of every threshold it creates, so their state changes come back to report.
 * report dispatches an event to the owner and, for external owners, a model notification. _changes
 * counts every change to the table, so the report loop can tell when an event's receiver altered
 * it.
 */
#include "monitoring/ThresholdService.h"

#include "monitoring/Monitor.h"
#include "monitoring/MonitoringRoom.h"

#include "core/HandleManager.h"
#include "core/Notification.h"
#include "core/SubscriptionRegistry.h"

#include "kiv/ServiceRegistration.h"

#include <QVarLengthArray>

#include <algorithm>

namespace kiv {

namespace {

QString hex(quint64 value)
{
    return QString::number(value, 16);
}

} // namespace

ThresholdService::ThresholdService(ClientManager& clientManager, ProtocolManager& protocolManager)
    : ServiceImpl(clientManager, protocolManager)
    , _logger(LoggerRepository::getLogger("server.services.threshold"))
{
    contract::registerThresholdClientFunctions(_clientFunctions, this);
    announceNotificationStream(zth::moduleName);
}

ThresholdService::~ThresholdService() = default;

Threshold* ThresholdService::find(Handle handle) const
{
    auto it = _byHandle.find(handle);
    return it == _byHandle.end() ? nullptr : it->second;
}

int ThresholdService::createThreshold(ClientSessionInfo& client, const kiv_thresh_creation_tuple_t& tuple,
                                      uint64_t& handle)
{
    const kiv_threshold_attr& attr = tuple.threshAttr;
    const QString variable = QString::fromUtf8(attr.threshold_variable ? attr.threshold_variable : "");
    _logger.log(QStringLiteral("ThresholdService::createThreshold on monitor 0x") + hex(tuple.vmHandle)
                    + QStringLiteral(" for variable ") + variable,
                Logger::info);
    // The handle is zeroed first, so every failure leaves it at 0.
    handle = 0;
    Monitor* monitor = nullptr;
    // The lookup uses the client's own monitor table, so a client can set thresholds only on its
    // own monitors.
    if (const int r = HandleManager<Monitor>::of(client).lookup(tuple.vmHandle, monitor); r < 0)
        return r;
    if (!monitor->isVariableOfStatsType(variable)) {
        log_error(QStringLiteral("Variable ") + variable
                  + QStringLiteral(" is not related to the statistics monitored by the given monitor"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // The limit counts only this client's thresholds on this one monitor; the setting defaults to
    // 100.
    const quint32 limit = readSetting(QStringLiteral("Thresholds"), QStringLiteral("clientlimits.max_thresholds"), 100);
    // operator[] inserts an empty list for a monitor without thresholds. dropEmpty removes it
    // again on each failure path that can leave it empty, so _table keeps no empty lists. The
    // duplicate path needs none, since a duplicate means the list has an entry.
    auto& list = _table[tuple.vmHandle];
    const auto owned = std::count_if(list.begin(), list.end(), [&client](const std::unique_ptr<Threshold>& t) {
        return t->getOwner() == client.getId();
    });
    const auto dropEmpty = [this, &tuple, &list] {
        if (list.empty())
            _table.erase(tuple.vmHandle);
    };
    if (quint64(owned) >= limit) {
        log_error(QStringLiteral("Reached the limit of ") + QString::number(limit)
                  + QStringLiteral(" thresholds per monitor for client ") + QString::number(client.getId()));
        dropEmpty();
        return KIV_ERR_NO_RESOURCES;
    }
    // Duplicates are checked against the thresholds of every owner on this monitor, and only after
    // the limit check.
    for (const std::unique_ptr<Threshold>& existing : list) {
        if (existing->isSameAs(attr)) {
            log_error(QStringLiteral("Cannot create duplicate threshold"));
            return KIV_ERR_PERMISSION_DENIED;
        }
    }
    std::unique_ptr<Threshold> threshold = Threshold::createForClient(client, tuple.vmHandle, attr, *this);
    if (!threshold) {
        log_error(QStringLiteral("Could not create a threshold object for vm handle 0x") + hex(tuple.vmHandle));
        dropEmpty();
        return KIV_ERR_INVALID_PARAMETER;
    }
    handle = threshold->getHandle();
    _logger.log(QStringLiteral("Created threshold with handle 0x") + hex(handle) + QStringLiteral(" for client ")
                    + QString::number(client.getId()),
                Logger::info);
    // Index, counter and list change together, and the newest threshold goes to the front.
    _byHandle.emplace(handle, threshold.get());
    ++_changes;
    list.push_front(std::move(threshold));
    // UniqueConnection keeps a single connection per monitor, however many thresholds it gets.
    connect(monitor, &Monitor::monitorDeleting, this, &ThresholdService::monitorDeleting, Qt::UniqueConnection);
    return KIV_OK;
}

int ThresholdService::destroyThreshold(ClientSessionInfo& client, const uint64_t& handle)
{
    _logger.log(QStringLiteral("ThresholdService::destroyThreshold on threshold 0x") + hex(handle), Logger::info);
    Threshold* threshold = find(handle);
    if (!threshold) {
        log_error(QStringLiteral("destroyThreshold: No threshold found for handle 0x") + hex(handle));
        return KIV_ERR_INVALID_HANDLE;
    }
    // A handle owned by another client gets the same error as an unknown one.
    if (threshold->getOwner() != client.getId()) {
        log_error(QStringLiteral("destroyThreshold: client ") + QString::number(client.getId())
                  + QStringLiteral(" not allowed to delete threshold 0x") + hex(handle));
        return KIV_ERR_INVALID_HANDLE;
    }
    // The monitor handle is read before remove_if destroys the object; afterwards threshold is
    // only compared as an address.
    const Handle monitor = threshold->getMonitorHandle();
    _byHandle.erase(handle);
    ++_changes;
    auto& list = _table[monitor];
    list.remove_if([threshold](const std::unique_ptr<Threshold>& t) { return t.get() == threshold; });
    if (list.empty())
        _table.erase(monitor);
    _logger.log(QStringLiteral("Destroyed threshold with handle 0x") + hex(handle) + QStringLiteral(" for client ")
                    + QString::number(client.getId()),
                Logger::info);
    return KIV_OK;
}

int ThresholdService::onReportReady(ClientSessionInfo&, const VmReportInfo& info)
{
    if (!info.monitor)
        return KIV_ERR_INVALID_PARAMETER;
    const Handle monitorHandle = info.monitor->getHandle();
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("Received Monitoring report from monitor 0x") + hex(monitorHandle)
                + QStringLiteral(", checking thresholds"));
    auto it = _table.find(monitorHandle);
    // A monitor without thresholds returns before its report is even looked up.
    if (it == _table.end())
        return KIV_OK;
    // Read in place: the report stays in the monitor's history while its thresholds look at it.
    const kiv_vm_statistics* report = info.monitor->findReport(info.sequence);
    if (!report) {
        log_error(QStringLiteral("ThresholdService::onReportReady: ") + QString::number(info.sequence)
                  + QStringLiteral(" not found"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // Reports flagged loss_of_confidence are skipped, so no threshold changes state on them.
    if (report->loss_of_confidence)
        return KIV_OK;
    // Handles and pointers are copied first because a listener call can destroy thresholds, or the
    // whole list, while it is being walked.
    QVarLengthArray<std::pair<Handle, Threshold*>, 16> thresholds;
    for (const std::unique_ptr<Threshold>& threshold : it->second)
        thresholds.append({threshold->getHandle(), threshold.get()});
    // An event's receiver may change the table: after a change each is looked up again.
    const quint64 changes = _changes;
    for (const auto& entry : thresholds) {
        // While _changes is unchanged, the copied pointers are still valid. After any change, each
        // threshold is found again by handle, and a deleted one yields null and is skipped.
        // Example: if the first event's receiver destroys the second threshold, find returns null
        // for it.
        Threshold* threshold = changes == _changes ? entry.second : find(entry.first);
        if (threshold)
            threshold->checkReport(*report);
    }
    return KIV_OK;
}

int ThresholdService::getThresholds(ClientSessionInfo&, MgmtThresholds& thresholds)
{
    thresholds.thresholds.clear();
    // This collects every owner's thresholds, monitor by monitor.
    for (const auto& entry : _table)
        for (const std::unique_ptr<Threshold>& threshold : entry.second)
            thresholds.thresholds.append(threshold.get());
    return KIV_OK;
}

int ThresholdService::getThreshold(ClientSessionInfo&, const uint64_t& handle, MgmtThreshold& threshold)
{
    threshold.threshold = find(handle);
    if (threshold.threshold)
        return KIV_OK;
    log_error(QStringLiteral("Could not get threshold 0x") + hex(handle));
    return KIV_ERR_INVALID_HANDLE;
}

void ThresholdService::monitorDeleting(kiv_vm_handle_t handle)
{
    // Gone with their monitor, whatever their state, without events.
    auto it = _table.find(handle);
    if (it == _table.end())
        return;
    // The index entries go first, while the objects they name still exist; erasing the table entry
    // then destroys the thresholds.
    for (const std::unique_ptr<Threshold>& threshold : it->second)
        _byHandle.erase(threshold->getHandle());
    _table.erase(it);
    // This makes a running onReportReady look up each remaining threshold again.
    ++_changes;
}

void ThresholdService::thresholdTriggered(Threshold& threshold, std::uint64_t value)
{
    report(threshold, value, true);
}

void ThresholdService::thresholdCleared(Threshold& threshold, std::uint64_t value)
{
    report(threshold, value, false);
}

void ThresholdService::report(Threshold& threshold, std::uint64_t value, bool triggered)
{
    _logger.log(QStringLiteral("Threshold 0x") + hex(threshold.getHandle()) + QLatin1Char(' ')
                    + (triggered ? QStringLiteral("triggered") : QStringLiteral("cleared"))
                    + QStringLiteral(" for variable ") + threshold.getVariable() + QStringLiteral(" with value ")
                    + QString::number(value),
                Logger::info);
    // The handle is kept in a local because the threshold may be destroyed during dispatch, after
    // which it is only compared.
    const Handle handle = threshold.getHandle();
    // With the owner's session gone, neither the event nor the notification is sent.
    if (!ClientSessionInfo::getClientSessionInfo(threshold.getOwner())) {
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("Threshold 0x") + hex(handle) + QStringLiteral(" event dropped: its owner ")
                    + QString::number(threshold.getOwner()) + QStringLiteral(" is gone"));
        return;
    }
    // event holds a pointer into these bytes, which must stay alive until dispatch returns.
    QByteArray variable = threshold.getVariable().toUtf8();
    kiv_threshold_event_t event{};
    event.thres_handle = handle;
    event.thres_data.variable = variable.data();
    event.thres_data.value = value;
    // The event goes only to the threshold's owner.
    _clientManager.getSubscriptionRegistry().dispatch(
        triggered ? KIV_EVENT_THRESHOLD_TRIGGERED : KIV_EVENT_THRESHOLD_CLEARED, event, threshold.getOwner());
    // A receiver may have ended the threshold (with its monitor).
    if (find(handle) == &threshold && threshold.isExternalOwner())
        sendNotification(threshold, value, triggered);
}

void ThresholdService::sendNotification(Threshold& threshold, std::uint64_t value, bool triggered)
{
    ClientSessionInfo* owner = ClientSessionInfo::getClientSessionInfo(threshold.getOwner());
    if (!owner)
        return;
    zth::Threshold notification;
    notification.getClientIdGrouping().setClientId(threshold.getOwner());
    // The monitor type is filled in only when the monitor is still found and converts; the other
    // fields come from the threshold alone.
    if (Monitor* monitor = threshold.getMonitor()) {
        pm::NotifMonitorDescrGrouping::MonitorType type;
        if (monitor->toYangMonitorType(type))
            notification.getNotifMonitorDescrGrouping().setMonitorType(type);
    }
    notification.getMonitorIdGrouping().setMonitorId(threshold.getMonitorHandle());
    notification.getThresholdIdGrouping().setThresholdId(threshold.getHandle());
    threshold.fillYangConfig(notification.getThresholdConfigGrouping());
    notification.getThresholdStatusGrouping().setStatus(
        triggered ? zth::ThresholdStatusGrouping::ThresholdStatusGrouping1Enum::Triggered
                  : zth::ThresholdStatusGrouping::ThresholdStatusGrouping1Enum::Cleared);
    notification.setValue(value);
    kiv::sendNotification(*owner, notification);
}

} // namespace kiv
