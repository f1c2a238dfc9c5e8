#pragma once

#include "monitoring/StatsSample.h"

#include "log/Logger.h"
#include "kiv.h"

namespace kiv {

class Flow;

// The producer of the samples of one statistics acquisition type (a flow's vm_type; 0 for the
// host) for the 5-tuples it was asked to watch.
class MonitoringSource {
public:
    explicit MonitoringSource(int acquisitionType);
    virtual ~MonitoringSource();
    MonitoringSource(const MonitoringSource&) = delete;
    MonitoringSource& operator=(const MonitoringSource&) = delete;

    // Files this cycle's samples into the map.
    virtual void collect(SampleMap& samples) = 0;
    // The flow is null for the host.
    virtual int addFilter(Flow* flow) = 0;
    virtual int removeFilter(Flow* flow) = 0;
    virtual bool isAvailable() const = 0;
    // Statistics an application pushes: by default taken and dropped without a word.
    virtual bool acceptStats(Flow* flow, const kiv_vm_statistics& statistics);
    virtual int storeStats(Flow* flow, const kiv_vm_statistics& statistics);

    int setStats(Flow* flow, const kiv_vm_statistics& statistics);
    int getAcquisitionType() const { return _acquisitionType; }

protected:
    Logger& _logger;

private:
    int _acquisitionType;
};

// Makes the source of an acquisition type; the seam through which tests bring their own.
class MonitoringSourceFactory {
public:
    virtual ~MonitoringSourceFactory();
    // A new source, or null when the type has none.
    virtual MonitoringSource* create(int acquisitionType) = 0;
};

// The daemon's sources: the host counters, the TCP flow capture, pushed RTP statistics and the raw
// RTP capture (never available).
class MonitoringSourceFactoryImpl : public MonitoringSourceFactory {
public:
    static MonitoringSourceFactoryImpl instance;
    MonitoringSource* create(int acquisitionType) override;
};

// Raw RTP capture is not offered: the source is never available, so no monitor is made on it.
class RTPRawMonitoringSource : public MonitoringSource {
public:
    RTPRawMonitoringSource();
    void collect(SampleMap&) override {}
    int addFilter(Flow*) override { return KIV_ERR_RESOURCE_UNAVAILABLE; }
    int removeFilter(Flow*) override { return KIV_ERR_RESOURCE_UNAVAILABLE; }
    bool isAvailable() const override { return false; }
};

} // namespace kiv
