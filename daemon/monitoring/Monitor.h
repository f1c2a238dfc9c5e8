#pragma once

#include "monitoring/StatsSample.h"

#include "core/FiveTuple.h"
#include "core/Flow.h"
#include "core/Handle.h"

#include "log/Logger.h"
#include "yang/ZephlanePerformanceMonitoring.h"
#include "kiv.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

namespace kiv {

class ClientSessionInfo;
class MonitoringSources;

// The last S reports of a monitor: report k at ring index k modulo S.
class ReportHistory {
public:
    explicit ReportHistory(quint32 size);
    // Takes the report's content (the report is left with what the ring dropped) under the
    // next sequence number, given out; -7 when no ring entry can be made.
    int append(OwnedStats& report, quint32& sequence);
    // 0 with a deep copy; -3 when the report is not (or no longer) held, -7 without memory.
    int get(quint32 sequence, kiv_vm_statistics& out) const;
    // The report itself, or null when it is not (or no longer) held.
    const kiv_vm_statistics* find(quint32 sequence) const;
    quint32 size() const { return quint32(_ring.size()); }
    quint32 count() const { return _count; }

private:
    std::vector<std::unique_ptr<OwnedStats>> _ring;
    quint32 _count = 0;
};

// One performance monitor of a client, on one flow or on the host: it merges the samples of
// its 5-tuple tick by tick into a running report, closes a report every period, keeps the last
// ones and signals each. What it watches (5-tuple, acquisition type and interval, flow and
// session handles) is fixed when it is made: later changes of the flow's attributes do not reach
// it.
class Monitor : public QObject {
    Q_OBJECT

public:
    static constexpr quint32 hostFlag = KIV_VM_FLAG_HOST;
    static constexpr quint32 noReportFlag = KIV_VM_FLAG_NO_REPORTS;

    // Process-wide settings, fixed by the monitoring service for the monitors made afterwards.
    static quint32 historySize();
    static quint32 errorThreshold();
    static void setProcessSettings(quint32 historySize, quint32 errorThreshold);

    // Checks the request, adds the monitor's filter and makes the monitor, registered in the
    // client's monitor table. A refusal leaves no filter and no monitor behind.
    static int createMonitor(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags,
                             quint32 period, Monitor*& monitor);
    ~Monitor() override;

    void tick(const StatsSamples& samples);
    // 0 and a deep copy of report K (period 0: the running report, whatever K); -3 when it is
    // not held, -1 before a period-0 monitor's first tick, -7 without memory.
    int getStats(quint32 sequence, kiv_vm_statistics& out);
    void getReportRange(quint32& first, quint32& end) const;
    // A kept report to read in place (period other than 0), or null when it is not held.
    const kiv_vm_statistics* findReport(quint32 sequence) const;
    bool isVariableOfStatsType(const QString& name) const;
    // The host case or the flow case (session and flow handles).
    bool toYangMonitorType(pm::NotifMonitorDescrGrouping::MonitorType& type) const;

    Handle getHandle() const { return _handle; }
    quint32 getOwnerId() const { return _ownerId; }
    ClientSessionInfo& getOwner() const { return _owner; }
    // Null for a host monitor.
    Flow* getFlow() const { return _flow.data(); }
    Handle getFlowHandle() const { return _flowHandle; }
    Handle getSessionHandle() const { return _sessionHandle; }
    quint32 getFlags() const { return _flags; }
    quint32 getPeriod() const { return _period; }
    bool isHost() const { return (_flags & hostFlag) != 0; }
    const FiveTuple& getKey() const { return _key; }
    int getAcquisitionType() const { return _acquisitionType; }
    kiv_vm_stats_type getStatsType() const { return _statsType; }

Q_SIGNALS:
    void reportReady(const kiv::Monitor& monitor, const kiv_vm_report_info_t& info);
    void monitorDeleting(kiv_vm_handle_t handle);

protected:
    Monitor(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags, quint32 period,
            kiv_vm_stats_type type);

    // Starts an empty running report of the monitor's type; 0 or -7. A kind may keep parts of
    // the old one (the interval); a new interval's first sample starts from an empty record.
    virtual int resetReport();
    // Merges one sample of the monitor's type into the running report.
    virtual void accumulate(const kiv_vm_statistics& sample) = 0;
    // Derives the report's rates and averages when it closes or is read.
    virtual void finishReport(kiv_vm_statistics& report) = 0;

    kiv_vm_statistics& runningReport() { return _report.get(); }
    quint32 receivedCount() const { return _received; }
    quint32 tickCount() const { return _ticks; }
    quint16 acquisitionInterval() const { return _interval; }
    Logger& _logger;

private:
    friend class MonitorFactoryImpl;
    int init();
    QString name() const;
    bool isCaptured() const;
    bool isPushed() const;
    void addSample(const kiv_vm_statistics& sample);
    bool checkStatistics(const kiv_vm_statistics& sample);
    void closeIntervalIfDue(bool noInterval);
    bool isReportDue(bool noInterval);
    bool isPushedReportDue(bool noInterval);
    bool checkReceivedCount();
    void sendDestroyedNotification();

    OwnedStats _report;
    QPointer<Flow> _flow;
    quint32 _received = 0;
    quint32 _ticks = 0;
    quint32 _flags;
    quint32 _period;
    bool _reportEnabled;
    Handle _handle = 0;
    quint32 _ownerId;
    std::unique_ptr<ReportHistory> _history;
    bool _awaitingFirstSample = true;
    MonitoringSources& _sources;
    ClientSessionInfo& _owner;
    kiv_vm_stats_type _statsType;
    FiveTuple _key;
    int _acquisitionType = KIV_FLOW_NONE;
    quint16 _interval = 1;
    Handle _flowHandle = 0;
    Handle _sessionHandle = 0;
};

// Makes the monitor of a request; the process uses one, replaceable (tests bring their own kinds).
class MonitorFactory {
public:
    // Null when the request names no kind of monitor.
    virtual Monitor* create(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags,
                            quint32 period) = 0;

protected:
    ~MonitorFactory() = default;
};

class MonitorFactoryImpl : public MonitorFactory {
public:
    static MonitorFactoryImpl instance;
    Monitor* create(ClientSessionInfo& client, MonitoringSources& sources, Flow* flow, quint32 flags,
                    quint32 period) override;
};

MonitorFactory& monitorFactory();
// Null puts the daemon's own factory back.
void setMonitorFactory(MonitorFactory* factory);

} // namespace kiv
