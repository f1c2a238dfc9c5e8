/*
 * Holds the RTP statistics that applications push for their flows until the next collection.
 * addFilter opens an empty queue keyed by the flow's 5-tuple. removeFilter drops that queue.
 * acceptStats admits only RTP-type records, and storeStats appends a private copy to the matching
 * queue, keeping at most maxPending records. collect moves every non-empty queue into the caller's
 * map and leaves the key, so the flow stays watched.
 */
#include "monitoring/RTPCookedMonitoringSource.h"

#include "core/Flow.h"

#include "xdr/XdrRecord.h"

namespace kiv {

namespace {

// A null flow reads as KIV_FLOW_NONE, so callers and log messages need no separate null check.
int typeOf(const Flow* flow)
{
    return flow ? int(flow->getEntry().getAttributes().vm_type) : int(KIV_FLOW_NONE);
}

} // namespace

RTPCookedMonitoringSource::RTPCookedMonitoringSource()
    : MonitoringSource(KIV_FLOW_RTP_COOKED)
{
}

int RTPCookedMonitoringSource::addFilter(Flow* flow)
{
    if (!flow)
        return KIV_ERR_INVALID_PARAMETER;
    if (typeOf(flow) != KIV_FLOW_RTP_COOKED) {
        log_error(QStringLiteral("Trying to add non RTP flow to RTPCookedMonitoringSource"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // The 5-tuple is the only key, so a second flow on the same tuple is refused rather than
    // sharing or replacing the first queue.
    if (_pending.count(flow->getFiveTuple())) {
        log_error(QStringLiteral("Trying to add a duplicate flow to RTPCookedMonitoringSource"));
        return KIV_ERR_FAILED;
    }
    _pending.emplace(flow->getFiveTuple(), StatsSamples());
    return KIV_OK;
}

int RTPCookedMonitoringSource::removeFilter(Flow* flow)
{
    // The monitor's own 5-tuple: the flow's attributes may have changed since it was made.
    if (!flow) {
        log_error(QStringLiteral("Trying to remove non RTP flow from RTPCookedMonitoringSource"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (_pending.erase(flow->getFiveTuple()) == 0) {
        log_error(QStringLiteral("Failed to remove RTP flow, no flow found"));
        return KIV_ERR_FAILED;
    }
    return KIV_OK;
}

bool RTPCookedMonitoringSource::acceptStats(Flow* flow, const kiv_vm_statistics& statistics)
{
    if (statistics.stats_type == KIV_VM_STATS_TYPE_FLOW_RTP)
        return true;
    log_error(QStringLiteral("Cannot set RTP flow statistics with the wrong type. Collection type=")
              + QString::number(typeOf(flow)) + QStringLiteral(", statistics type=")
              + QString::number(int(statistics.stats_type)));
    return false;
}

int RTPCookedMonitoringSource::storeStats(Flow* flow, const kiv_vm_statistics& statistics)
{
    // A null flow takes the same path as an unwatched tuple: the record is dropped with a warning
    // and KIV_ERR_FAILED.
    auto it = flow ? _pending.find(flow->getFiveTuple()) : _pending.end();
    if (it == _pending.end()) {
        _logger.log(QStringLiteral("Statistics for this RTP flow are discarded. No monitor is listening to the stats"),
                    Logger::warn);
        return KIV_ERR_FAILED;
    }
    // The caller's record is deep-copied first, so the stored sample does not depend on the
    // caller's buffer after return.
    kiv_vm_statistics copy;
    if (!copyXdrRecord(statistics, copy))
        return KIV_ERR_NO_MEMORY;
    StatsSample sample = adoptSample(copy);
    if (!sample)
        return KIV_ERR_NO_MEMORY;
    // The queue holds at most maxPending samples, dropping from the front. With 50 queued, a 51st
    // record erases the oldest, and the size stays 50.
    if (it->second.size() >= maxPending)
        it->second.erase(it->second.begin());
    it->second.push_back(std::move(sample));
    return KIV_OK;
}

void RTPCookedMonitoringSource::collect(SampleMap& samples)
{
    for (auto& entry : _pending) {
        if (entry.second.empty())
            continue;
        // Samples are appended after any already filed under this tuple, and the queue is emptied
        // but its key kept, so the next push still finds the flow.
        StatsSamples& filed = samples[entry.first];
        filed.insert(filed.end(), entry.second.begin(), entry.second.end());
        entry.second.clear();
    }
}

} // namespace kiv
