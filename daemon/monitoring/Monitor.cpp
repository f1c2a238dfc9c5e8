/*
 * Runs the common life of a statistics monitor: creation through a replaceable factory, building a
 * report per interval, and keeping a bounded history of closed reports. createMonitor validates
 * the flow, adds a source filter, builds the kind through the factory and registers the monitor
 * under a handle; the destructor removes the filter and notifies. Each tick hands its samples to
 * addSample, which checks them and passes them to the kind's accumulate. closeIntervalIfDue
 * decides when an interval ends, has the kind finish the report, files it in ReportHistory, emits
 * reportReady and starts the next report. Monitors with period 0 keep no history, and getStats
 * reads their running report.
 */
#include "monitoring/Monitor.h"

#include "monitoring/IPFlowMonitor.h"
#include "monitoring/MonitoringSources.h"
#include "monitoring/TCPHostMonitor.h"

#include "core/Flow.h"
#include "core/HandleManager.h"
#include "core/Notification.h"

#include "xdr/ThreshVariables.h"
#include "xdr/XdrRecord.h"

#include <new>

namespace kiv {

namespace {

// Process-wide settings, changed by setProcessSettings. The history size is read only when a
// monitor is constructed, while the error threshold is read at each due check.
quint32 settingHistorySize = 10;
quint32 settingErrorThreshold = 10;
// A null pointer selects the built-in MonitorFactoryImpl.
MonitorFactory* currentFactory = nullptr;

QString hex(quint64 value)
{
    return QString::number(value, 16);
}

} // namespace

// ---------------------------------------------------------------------------------------------

ReportHistory::ReportHistory(quint32 size)
    : _ring(size)
{
}

int ReportHistory::append(OwnedStats& report, quint32& sequence)
{
    // Slots are reused in turn by the running count: with size 10, report 12 goes into slot 2 and
    // replaces report 2.
    std::unique_ptr<OwnedStats>& slot = _ring[_count % _ring.size()];
    if (!slot)
        slot.reset(new (std::nothrow) OwnedStats);
    if (!slot)
        return KIV_ERR_NO_MEMORY;
    // After the swap, the caller's object holds whatever the slot held before, and the caller
    // resets it.
    slot->swap(report);
    // The sequence is the count before the increment, so sequences start at 0 and rise by one per
    // report.
    sequence = _count++;
    return KIV_OK;
}

const kiv_vm_statistics* ReportHistory::find(quint32 sequence) const
{
    // Only the newest size sequences are found: with count 12 and size 10 these are 2 to 11. Later
    // or overwritten sequences give null.
    if (sequence >= _count || _count - sequence > _ring.size())
        return nullptr;
    return &_ring[sequence % _ring.size()]->get();
}

int ReportHistory::get(quint32 sequence, kiv_vm_statistics& out) const
{
    const kiv_vm_statistics* report = find(sequence);
    if (!report)
        return KIV_ERR_INVALID_PARAMETER;
    // The caller receives its own copy, and a failed copy is reported as no memory.
    return copyXdrRecord(*report, out) ? KIV_OK : KIV_ERR_NO_MEMORY;
}

// ---------------------------------------------------------------------------------------------

quint32 Monitor::historySize()
{
    return settingHistorySize;
}

quint32 Monitor::errorThreshold()
{
    return settingErrorThreshold;
}

void Monitor::setProcessSettings(quint32 historySize, quint32 errorThreshold)
{
    settingHistorySize = historySize;
    settingErrorThreshold = errorThreshold;
}

int Monitor::createMonitor(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags,
                           quint32 period, Monitor*& monitor)
{
    monitor = nullptr;
    FiveTuple key;
    int type = KIV_FLOW_NONE;
    // Host monitors drop any flow given and filter with an empty key and KIV_FLOW_NONE. Flow
    // monitors need an IPv4 flow whose acquisition interval suits the period.
    if (!(flags & hostFlag)) {
        if (!flow) {
            log_error(QStringLiteral("Per-flow statistics asked, but no flow specified!"));
            return KIV_ERR_INVALID_HANDLE;
        }
        const FlowTupleEntry& entry = flow->getEntry();
        // The period is cut to 16 bits for this compatibility check.
        if (!isAcquisitionIntervalReached(entry, uint16_t(period))) {
            log_error(QStringLiteral("The interval ") + QString::number(getAcquisitionInterval(entry))
                      + QStringLiteral(" in the flow attributes is not compatible with the monitor period ")
                      + QString::number(period));
            return KIV_ERR_INVALID_PARAMETER;
        }
        if (!flow->getFiveTuple().isIpv4()) {
            log_error(QStringLiteral("Monitor can only be created for IPv4 flows"));
            return KIV_ERR_INVALID_PARAMETER;
        }
        key = flow->getFiveTuple();
        type = entry.getAttributes().vm_type;
    } else {
        flow = nullptr;
    }
    // The filter exists before the monitor does, so each failure path below has to remove it.
    if (const int r = sources.addFilter(flow, key, type); r < 0) {
        log_error(QStringLiteral("Monitor::createMonitor() addFilter error"));
        return r;
    }
    Monitor* created = nullptr;
    try {
        created = monitorFactory().create(client, sources, flow, flags, period);
    } catch (const std::bad_alloc& e) {
        log_error(QStringLiteral("Monitor::createMonitor could not allocate memory: ") + QString::fromUtf8(e.what()));
        sources.removeFilter(flow, key, type);
        return KIV_ERR_NO_MEMORY;
    }
    // A null result, as the default factory gives for an unknown protocol, counts as an invalid
    // parameter.
    if (!created) {
        sources.removeFilter(flow, key, type);
        return KIV_ERR_INVALID_PARAMETER;
    }
    // From here on the monitor's own deletion takes its filter back.
    if (const int r = created->init(); r < 0) {
        delete created;
        return r;
    }
    monitor = created;
    return KIV_OK;
}

// Reports are off only when the no-report flag is set. For host monitors the flow-derived fields
// stay at their defaults.
Monitor::Monitor(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags, quint32 period,
                 kiv_vm_stats_type type)
    : _logger(LoggerRepository::getLogger("server.services.monitoring"))
    , _flow(flow)
    , _flags(flags)
    , _period(period)
    , _reportEnabled(!(flags & noReportFlag))
    , _ownerId(client.getId())
    , _history(new ReportHistory(settingHistorySize))
    , _sources(sources)
    , _owner(client)
    , _statsType(type)
{
    if (flow) {
        const FlowTupleEntry& entry = flow->getEntry();
        _key = flow->getFiveTuple();
        _acquisitionType = entry.getAttributes().vm_type;
        _interval = getAcquisitionInterval(entry);
        _flowHandle = flow->getHandle();
        _sessionHandle = flow->getSessionHandle();
    }
}

int Monitor::init()
{
    // The report is reset before registration, so the monitor already holds a valid report once
    // its handle can be looked up.
    if (const int r = resetReport(); r < 0)
        return r;
    _handle = HandleManager<Monitor>::of(_owner).add(this);
    // A handle of 0 means that registration failed.
    if (_handle == 0) {
        log_error(QStringLiteral("Monitor: Failed to register this monitor in the handle manager"));
        return KIV_ERR_FAILED;
    }
    return KIV_OK;
}

Monitor::~Monitor()
{
    _sources.monitorGone(this);
    // The destroyed notification goes only to external owners, and only for a monitor that
    // received a handle.
    if (_handle != 0 && _owner.isExternal())
        sendDestroyedNotification();
    // The flow, key and acquisition type stored at construction identify the filter to remove.
    if (_sources.removeFilter(_flow.data(), _key, _acquisitionType) < 0)
        log_error(QStringLiteral("Remove filter failed"));
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Emitting monitorDeleting signal"));
    Q_EMIT monitorDeleting(_handle);
}

QString Monitor::name() const
{
    return QStringLiteral("Monitor(0x") + hex(_handle) + QStringLiteral(")");
}

void Monitor::sendDestroyedNotification()
{
    pm::MonitorDestroyed notification;
    notification.getClientIdGrouping().setClientId(_ownerId);
    pm::NotifMonitorDescrGrouping::MonitorType type;
    if (toYangMonitorType(type))
        notification.getNotifMonitorDescrGrouping().setMonitorType(type);
    notification.getMonitorIdGrouping().setMonitorId(_handle);
    sendNotification(_owner, notification);
}

bool Monitor::toYangMonitorType(pm::NotifMonitorDescrGrouping::MonitorType& type) const
{
    using Type = pm::NotifMonitorDescrGrouping::MonitorType;
    // A monitor without a flow handle is described as a system-wide host monitor, even without the
    // host flag.
    if (isHost() || _flowHandle == 0) {
        Type::Host host;
        host.setSystemWide(true);
        return type.setMonitorType(Type::MonitorTypeEnum::Host, Type::MonitorTypeUnion(host));
    }
    Type::Flow flow;
    flow.getSessionIdGrouping().setSessionId(_sessionHandle);
    flow.getFlowIdGrouping().setFlowId(_flowHandle);
    return type.setMonitorType(Type::MonitorTypeEnum::Flow, Type::MonitorTypeUnion(flow));
}

bool Monitor::isVariableOfStatsType(const QString& name) const
{
    return !isWrongStatsType(name, _statsType);
}

bool Monitor::isCaptured() const
{
    // isPushed is true for a flow monitor exactly when this is false.
    return _acquisitionType == KIV_FLOW_TCP_RAW || _acquisitionType == KIV_FLOW_RTP_RAW;
}

bool Monitor::isPushed() const
{
    return !isHost() && !isCaptured();
}

int Monitor::resetReport()
{
    return _report.reset(_statsType);
}

void Monitor::tick(const StatsSamples& samples)
{
    ++_ticks;
    KIV_LOG(_logger, Logger::debug, name() + QStringLiteral(": #Tick") + QString::number(_ticks));
    const kiv_vm_statistics& report = _report.get();
    // This is computed once, before any sample is added, so every due check in this tick sees
    // whether the report had bounds when the tick began.
    const bool noInterval = report.interval_start == 0 && report.interval_end == 0;
    if (!samples.empty()) {
        for (const StatsSample& sample : samples) {
            addSample(*sample);
            // The due check runs after each sample, so a single tick with several samples can
            // close more than one interval.
            closeIntervalIfDue(noInterval);
        }
        return;
    }
    if (_flowHandle != 0 && isCaptured()) {
        _logger.log(QStringLiteral("No statistics found for monitor 0x") + hex(_handle), Logger::warn);
        if (_awaitingFirstSample) {
            // A captured monitor still waiting for its first sample does not count an empty tick,
            // so its interval starts with the first data.
            --_ticks;
            return;
        }
    }
    closeIntervalIfDue(noInterval);
}

void Monitor::addSample(const kiv_vm_statistics& sample)
{
    // A sample of another stats type leaves the report untouched.
    if (sample.stats_type != _statsType) {
        log_error(name() + QStringLiteral(": sample of statistics type ") + QString::number(sample.stats_type)
                  + QStringLiteral(" dropped"));
        return;
    }
    // The sample is checked before the report is reset, so the first sample of an interval is
    // compared with the previous interval's end, which the reset kept.
    const bool ok = checkStatistics(sample);
    if (_awaitingFirstSample) {
        _awaitingFirstSample = false;
        // The first sample of an interval starts a fresh report and sets its start. A sample that
        // failed the checks is still used, but the report loses confidence.
        _report.reset(_statsType);
        resetReport();
        _report.get().interval_start = sample.interval_start;
    }
    kiv_vm_statistics& report = _report.get();
    report.interval_end = sample.interval_end;
    if (!ok)
        report.loss_of_confidence = true;
    accumulate(sample);
    ++_received;
}

bool Monitor::checkStatistics(const kiv_vm_statistics& sample)
{
    // Three checks, and any failure returns false: start is before end, the duration is within
    // 1000 ms of the interval, and the sample follows on from the report's end. An interval of 5
    // accepts durations from 4000 to 6000 ms.
    if (!(sample.interval_start < sample.interval_end)) {
        log_error(QStringLiteral("Error detected in the statistics: interval_start = ")
                  + QString::number(sample.interval_start) + QStringLiteral(" has to be smaller than interval_end = ")
                  + QString::number(sample.interval_end));
        return false;
    }
    const quint64 d = sample.interval_end - sample.interval_start;
    const quint64 g = quint64(_interval) * 1000;
    if (d > g + 1000 || d < g - 1000) {
        log_error(QStringLiteral("Error detected in the statistics: interval_end - interval_start (")
                  + QString::number(d) + QStringLiteral("ms) is different from the stats collection interval (")
                  + QString::number(g) + QStringLiteral("ms)."));
        return false;
    }
    const kiv_vm_statistics& report = _report.get();
    // A report without bounds has nothing to compare against, so the sample passes.
    if ((report.interval_start == 0 && report.interval_end == 0) || report.interval_end == sample.interval_start)
        return true;
    log_error(QStringLiteral("Error detected in the statistics: interval_start (")
              + QString::number(sample.interval_start) + QStringLiteral(") is different from previous interval_end (")
              + QString::number(report.interval_end) + QStringLiteral("), hole or overlap in the statistics."));
    return false;
}

void Monitor::closeIntervalIfDue(bool noInterval)
{
    // A period of 0 never closes an interval; such a monitor is read only through getStats.
    if (_period == 0 || !isReportDue(noInterval))
        return;
    finishReport(_report.get());
    // What a kind's reset may keep of the closed report, which the history takes over.
    const kiv_vm_statistics closed = _report.get();
    if (_reportEnabled) {
        quint32 sequence = 0;
        // append swaps the report out. If it fails, the report stays in place and is simply reset
        // below.
        if (_history->append(_report, sequence) < 0) {
            log_error(name() + QStringLiteral(": no memory to keep the report"));
        } else {
            const kiv_vm_report_info_t info{_handle, sequence, nullptr};
            Q_EMIT reportReady(*this, info);
        }
    }
    // The swap may have replaced the running report's content, so these fields are restored from
    // the copy and the kind's reset keeps them.
    _report.get().interval_start = closed.interval_start;
    _report.get().interval_end = closed.interval_end;
    _report.get().loss_of_confidence = closed.loss_of_confidence;
    resetReport();
    // The next sample starts the next report, and the tick and sample counts restart at zero.
    _awaitingFirstSample = true;
    _ticks = 0;
    _received = 0;
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("New interval. ") + name() + QStringLiteral(": #Tick") + QString::number(_ticks));
}

bool Monitor::isReportDue(bool noInterval)
{
    // 2P in 64 bits: a period of 2^31 seconds must not wrap to 0.
    if (!isPushed())
        return quint64(_ticks) == 2 * quint64(_period);
    return isPushedReportDue(noInterval);
}

bool Monitor::isPushedReportDue(bool noInterval)
{
    const quint64 t = _ticks;
    const quint64 twoP = 2 * quint64(_period);
    quint64 excess = 0;
    if (!noInterval) {
        // excess measures how far the tick count is from 2P beyond a slack of 2 ticks, in percent
        // of 2P. With period 10 (2P = 20) and 25 ticks, off = 5 and excess = 3 × 100 / 20 = 15.
        const quint64 off = t > twoP ? t - twoP : twoP - t;
        excess = (off > 2 ? off - 2 : 0) * 100 / twoP;
    }
    // Samples expected in a period: a period of 30 with an interval of 5 expects 6.
    const quint64 expected = _period / _interval;
    const quint64 threshold = settingErrorThreshold;
    if (_received < expected) {
        // With too few samples the interval stays open until it is at least two ticks past 2P and
        // the excess has reached the error threshold. It then closes anyway, with confidence lost.
        if (t < twoP + 2 || excess < threshold)
            return false;
        _report.get().loss_of_confidence = true;
        log_error(name() + QStringLiteral(": Monitoring period(") + QString::number(_period)
                  + QStringLiteral("). Stats received: ") + QString::number(_received) + QStringLiteral(" instead of ")
                  + QString::number(expected) + QStringLiteral(". Monitor Ticks ") + QString::number(t)
                  + QStringLiteral(" instead of ") + QString::number(twoP) + QStringLiteral(". Confidence lost."));
        return true;
    }
    // Enough samples always close the interval, but a tick count too far from 2P still costs
    // confidence.
    if (excess > 0 && excess >= threshold) {
        _report.get().loss_of_confidence = true;
        log_error(name() + QStringLiteral(": Expected number of stats received")
                  + QStringLiteral(" but the monitor ticks are ") + QString::number(t) + QStringLiteral(" instead of ")
                  + QString::number(twoP) + QStringLiteral(", for a monitor of ") + QString::number(_period)
                  + QStringLiteral("sec. Confidence lost."));
    }
    return true;
}

bool Monitor::checkReceivedCount()
{
    // Samples expected so far are ticks / 2 seconds divided by the interval. A difference of 1 is
    // tolerated.
    const quint64 expected = quint64(_ticks / 2) / _interval;
    const quint64 received = _received;
    const quint64 off = received > expected ? received - expected : expected - received;
    if (off < 2)
        return true;
    log_error(name() + QStringLiteral(": At monitoring tick ") + QString::number(_ticks) + QStringLiteral(", ")
              + QString::number(received) + QStringLiteral(" stats received instead of ") + QString::number(expected)
              + QStringLiteral(" expected. Confidence lost set."));
    return false;
}

int Monitor::getStats(quint32 sequence, kiv_vm_statistics& out)
{
    // Periodic monitors answer only from the history, by sequence.
    if (_period != 0)
        return _history->get(sequence, out);
    if (_ticks == 0)
        return KIV_ERR_FAILED;
    if (!copyXdrRecord(_report.get(), out))
        return KIV_ERR_NO_MEMORY;
    if (isPushed() && !checkReceivedCount())
        out.loss_of_confidence = true;
    // The copy is finished rather than the running report, so accumulation goes on untouched.
    finishReport(out);
    return KIV_OK;
}

const kiv_vm_statistics* Monitor::findReport(quint32 sequence) const
{
    return _period == 0 ? nullptr : _history->find(sequence);
}

void Monitor::getReportRange(quint32& first, quint32& end) const
{
    // Period 0 exposes a single sequence, 0, which stands for the running report; end is
    // exclusive.
    if (_period == 0) {
        first = 0;
        end = 1;
        return;
    }
    end = _history->count();
    // With 12 reports filed and a history size of 10, the range runs from 2 up to, but not
    // including, 12.
    first = end > _history->size() ? end - _history->size() : 0;
}

// ---------------------------------------------------------------------------------------------

MonitorFactoryImpl MonitorFactoryImpl::instance;

Monitor* MonitorFactoryImpl::create(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags,
                                    quint32 period)
{
    if (flags & Monitor::hostFlag)
        return new TCPHostMonitor(client, sources, flags, period);
    // The flow kind follows the IP protocol: TCP gets a TCP monitor and UDP an RTP monitor. Any
    // other protocol gives null.
    const int protocol = flow ? int(flow->getFiveTuple().getProtocol()) : 0;
    if (protocol == KIV_IP_PROTOCOL_TCP)
        return new TCPFlowMonitor(client, sources, flow, flags, period);
    if (protocol == KIV_IP_PROTOCOL_UDP)
        return new RTPFlowMonitor(client, sources, flow, flags, period);
    log_error(QStringLiteral("Unknown protocol ") + QString::number(protocol) + QStringLiteral(" while adding a filter"));
    return nullptr;
}

MonitorFactory& monitorFactory()
{
    // An installed factory stays in use until setMonitorFactory is called with null.
    return currentFactory ? *currentFactory : MonitorFactoryImpl::instance;
}

void setMonitorFactory(MonitorFactory* factory)
{
    currentFactory = factory;
}

} // namespace kiv
