#pragma once

#include "core/FiveTuple.h"

#include "metadata/rules/QosRuleQueue.h"

#include <QString>

#include <map>
#include <memory>
#include <set>
#include <vector>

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
//
// A marking is checked during the call and then requested from a queue of its own thread, which
// writes the policy key and the nftables rule that makes it take effect; the outcome is logged
// when it comes back. True means the marking is requested. A rule that cannot be applied takes its
// policy key with it.
class DscpMarkerImpl : public DscpMarker {
public:
    DscpMarkerImpl();
    ~DscpMarkerImpl() override;
    bool setDscp(const FiveTuple& tuple, int dscp) override;
    bool removeDscp(const FiveTuple& tuple) override;
    // Waits until every marking requested so far is applied or refused, and its outcome logged.
    void flush();

private:
    struct Request {
        FiveTuple tuple;
        int dscp = 0;
    };
    // False when the clean-up failed.
    bool cleanupLeftOverPolicies();
    void request(const QString& name, const FiveTuple& tuple, int dscp, bool add);
    void outcomes(const std::vector<QosRuleQueue::Outcome>& done);

    Logger& _logger;
    quint64 _lastId = 0;
    // Every request still in the queue under its id, and the latest one of each policy.
    std::map<quint64, Request> _requests;
    std::map<QString, quint64> _latest;
    // The policies marked or on their way: all there are of ours since the clean-up.
    std::set<QString> _marked;
    std::unique_ptr<QosRuleQueue> _rules;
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
