/*
 * Owns one source per acquisition type, each created the first time a filter needs it. It counts
 * the monitors on each 5-tuple so a source filter is added once and removed with its last user. A
 * precise single-shot timer is re-armed on a 500 ms grid. Each cycle merges every source's samples
 * per 5-tuple into _bucket, snapshots every monitor and ticks each one with its own samples.
 * monitorGone nulls a deleted monitor in that snapshot.
 */
#include "monitoring/MonitoringSources.h"

#include "monitoring/Monitor.h"

#include "core/HandleManager.h"

#include "platform/TimeUtils.h"

#include <algorithm>
#include <new>
#include <vector>

namespace kiv {

MonitoringSources::MonitoringSources(MonitoringSourceFactory& factory, QObject* parent)
    : QObject(parent)
    , _logger(LoggerRepository::getLogger("server.services.monitoring"))
    , _factory(factory)
{
    _timer.setSingleShot(true);
    _timer.setTimerType(Qt::PreciseTimer);
    connect(&_timer, &QTimer::timeout, this, &MonitoringSources::timerCallback);
}

MonitoringSources::~MonitoringSources() = default;

MonitoringSource* MonitoringSources::getSource(int acquisitionType) const
{
    auto it = _sources.find(acquisitionType);
    return it == _sources.end() ? nullptr : it->second.get();
}

// A creation failure stores nothing, so the next call asks the factory again.
MonitoringSource* MonitoringSources::maybeAddSource(int acquisitionType)
{
    if (MonitoringSource* source = getSource(acquisitionType))
        return source;
    MonitoringSource* source = _factory.create(acquisitionType);
    if (!source) {
        log_error(QStringLiteral("MonitoringSources::maybeAddSource cannot create")
                  + QStringLiteral(" a source for this acquisition type: ") + QString::number(acquisitionType));
        return nullptr;
    }
    _sources[acquisitionType].reset(source);
    return source;
}

// A null flow with type 0 is the host. Counts are keyed by 5-tuple only: two monitors on one
// 5-tuple give a count of 2 and a single source->addFilter call.
int MonitoringSources::addFilter(Flow* flow, const FiveTuple& key, int acquisitionType)
{
    if (flow && acquisitionType == KIV_FLOW_NONE) {
        log_error(QStringLiteral(
            "Inconsistent flow attributes: a valid flow cannot have stats acquisition type KIV_FLOW_NONE!"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    MonitoringSource* source = maybeAddSource(acquisitionType);
    if (!source)
        return KIV_ERR_INVALID_PARAMETER;
    auto it = _filters.find(key);
    if (it != _filters.end()) {
        ++it->second;
    } else {
        // A refused filter leaves no entry: the next monitor on the 5-tuple asks the source again.
        const int r = source->addFilter(flow);
        if (r < 0) {
            log_error(QStringLiteral("MonitoringSources::addFilter could not add a filter"));
            return r;
        }
        _filters.emplace(key, 1);
    }
    // Nothing in this class clears _timerRunning, so once started the timer keeps firing. runCycle
    // simply returns while no filter exists.
    if (!_timerRunning) {
        _timerRunning = true;
        _nextTick = QDateTime::currentDateTimeUtc().addMSecs(interval);
        _timer.start(interval);
    }
    return KIV_OK;
}

// The source's removeFilter result is ignored, and the count entry is erased either way. The
// source itself stays in _sources.
int MonitoringSources::removeFilter(Flow* flow, const FiveTuple& key, int acquisitionType)
{
    MonitoringSource* source = getSource(acquisitionType);
    if (!source) {
        log_error(QStringLiteral("MonitoringSources::removeFilter No monitoring source for this monitor type"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    auto it = _filters.find(key);
    if (it == _filters.end()) {
        log_error(QStringLiteral("Trying to remove an unknown filter"));
        return KIV_ERR_FAILED;
    }
    if (it->second > 1) {
        --it->second;
        return KIV_OK;
    }
    source->removeFilter(flow);
    _filters.erase(it);
    return KIV_OK;
}

// With interval 500 the floor is 250 ms. Firing at 1030 with _nextTick 1000 gives a next tick of
// 1500 and a delay of 470. Firing late at 1400 gives 100, which is raised to 250, so the next run
// comes at 1650; that run then waits 350 to land on 2000.
void MonitoringSources::timerCallback()
{
    // Re-armed on the grid before the work: a late loop catches up at the floor's pace.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    _nextTick = _nextTick.addMSecs(interval);
    qint64 delay = TimeUtils::msecsTo(now, _nextTick);
    const qint64 minimum = qint64(minimumFraction * interval);
    if (delay < minimum)
        delay = minimum;
    _timer.start(int(delay));
    runCycle();
}

void MonitoringSources::runCycle()
{
    if (_filters.empty())
        return;
    // Samples from several sources for one 5-tuple are appended in ascending acquisition-type
    // order, the map's order.
    _bucket.clear();
    for (auto& entry : _sources) {
        SampleMap samples;
        entry.second->collect(samples);
        for (auto& filed : samples) {
            StatsSamples& list = _bucket[filed.first];
            list.insert(list.end(), filed.second.begin(), filed.second.end());
        }
    }
    _ticking.clear();
    // The snapshot is taken fresh each cycle, so monitors created since the last cycle tick too.
    for (HandleManager<Monitor>* table : HandleManager<Monitor>::allManagers(true))
        for (const auto& entry : table->objects())
            _ticking.push_back(entry.second);
    // Monitors with no samples this cycle still tick, with an empty list.
    static const StatsSamples none;
    // By index: a slot run by one monitor's report may delete others before their turn.
    for (size_t i = 0; i < _ticking.size(); ++i) {
        Monitor* monitor = _ticking[i];
        if (!monitor)
            continue;
        auto it = _bucket.find(monitor->getKey());
        monitor->tick(it == _bucket.end() ? none : it->second);
    }
    _ticking.clear();
}

// Every entry for the monitor is nulled. Outside a cycle _ticking is empty, so the call does
// nothing.
void MonitoringSources::monitorGone(const Monitor* monitor)
{
    std::replace(_ticking.begin(), _ticking.end(), const_cast<Monitor*>(monitor), static_cast<Monitor*>(nullptr));
}

} // namespace kiv
