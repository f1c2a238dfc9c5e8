#pragma once

#include "monitoring/MonitoringSource.h"

#include "core/FiveTuple.h"

#include "log/Logger.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <map>
#include <memory>
#include <vector>

namespace kiv {

class Flow;
class Monitor;

// The sources of every acquisition type, the count of monitors on each 5-tuple and the
// collection timer: every 500 ms on a fixed grid each source files its samples and every
// monitor of every client ticks with those of its 5-tuple.
class MonitoringSources : public QObject {
    Q_OBJECT

public:
    static constexpr int interval = 500;        // milliseconds
    static constexpr double minimumFraction = 0.5; // of the interval, between two cycles

    explicit MonitoringSources(MonitoringSourceFactory& factory, QObject* parent = nullptr);
    ~MonitoringSources() override;

    // A monitor's filter: the key is the monitor's 5-tuple (all zero for the host) and the type
    // its acquisition type (0 for the host), both as they were when the monitor was made.
    int addFilter(Flow* flow, const FiveTuple& key, int acquisitionType);
    int removeFilter(Flow* flow, const FiveTuple& key, int acquisitionType);
    MonitoringSource* getSource(int acquisitionType) const;

    // One collection cycle; the timer runs it, a benchmark may too.
    void runCycle();
    // A monitor being deleted: a cycle under way skips it.
    void monitorGone(const Monitor* monitor);
    bool isTimerRunning() const { return _timerRunning; }
    size_t filterCount() const { return _filters.size(); }

private Q_SLOTS:
    void timerCallback();

private:
    MonitoringSource* maybeAddSource(int acquisitionType);

    Logger& _logger;
    MonitoringSourceFactory& _factory;
    std::map<int, std::unique_ptr<MonitoringSource>> _sources;
    SampleMap _bucket;
    std::map<FiveTuple, quint32> _filters;
    // The monitors of the cycle under way; one deleted meanwhile (by a slot of an earlier
    // monitor's report) is set to null.
    std::vector<Monitor*> _ticking;
    bool _timerRunning = false;
    QDateTime _nextTick;
    QTimer _timer;
};

} // namespace kiv
