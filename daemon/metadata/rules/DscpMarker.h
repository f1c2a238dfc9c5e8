#pragma once

#include "core/FiveTuple.h"

#include <memory>

namespace kiv {

class Logger;

// Marks the packets of a flow with a DSCP value.
class DscpMarker {
public:
    virtual ~DscpMarker();
    // True when the policy was written and applied.
    virtual bool setDscp(const FiveTuple& tuple, int dscp) = 0;
    // True when the policy was removed and no longer applies.
    virtual bool removeDscp(const FiveTuple& tuple) = 0;
};

// Marking by QoS policies (GroupPolicy). Every policy of the daemon is removed when a marker is
// made and again when it goes, so that no marking outlives the daemon.
class DscpMarkerImpl : public DscpMarker {
public:
    DscpMarkerImpl();
    ~DscpMarkerImpl() override;
    bool setDscp(const FiveTuple& tuple, int dscp) override;
    bool removeDscp(const FiveTuple& tuple) override;

private:
    void cleanupLeftOverPolicies();

    Logger& _logger;
};

class QosMarkersFactory {
public:
    virtual ~QosMarkersFactory();
    virtual std::unique_ptr<DscpMarker> createDscpMarker() = 0;
    // The process-wide factory; tests may put their own in place.
    static QosMarkersFactory*& instance();
};

class QosMarkersFactoryImpl : public QosMarkersFactory {
public:
    std::unique_ptr<DscpMarker> createDscpMarker() override;
};

} // namespace kiv
