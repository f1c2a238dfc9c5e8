#include "metadata/rules/DscpMarker.h"

#include "metadata/rules/GroupPolicy.h"

#include "log/Logger.h"
#include "runtime/SystemError.h"

#include <cerrno>

namespace kiv {

DscpMarker::~DscpMarker() = default;
QosMarkersFactory::~QosMarkersFactory() = default;

QosMarkersFactory*& QosMarkersFactory::instance()
{
    static QosMarkersFactoryImpl factory;
    static QosMarkersFactory* current = &factory;
    return current;
}

std::unique_ptr<DscpMarker> QosMarkersFactoryImpl::createDscpMarker()
{
    return std::make_unique<DscpMarkerImpl>();
}

DscpMarkerImpl::DscpMarkerImpl()
    : _logger(LoggerRepository::getLogger("server.services.trafficrules"))
{
    // Nothing of ours is left in the chain after a clean-up that succeeded: the queue then
    // knows every rule there is.
    const bool chainEmpty = cleanupLeftOverPolicies();
    _rules = std::make_unique<QosRuleQueue>(GroupPolicy::chainName, chainEmpty,
                                            [this](const std::vector<QosRuleQueue::Outcome>& done) { outcomes(done); });
}

DscpMarkerImpl::~DscpMarkerImpl()
{
    // What is still queued is dropped: the clean-up takes every rule and key of ours.
    _rules->stop();
    cleanupLeftOverPolicies();
}

bool DscpMarkerImpl::cleanupLeftOverPolicies()
{
    KIV_LOG(_logger, LoggerBase::info, QStringLiteral("Cleaning up kiv Qos policies left in the Group Policy (if any)"));
    GroupPolicy policy;
    int keys = 0;
    int rules = 0;
    const bool ok = policy.removeAllQosPolicies(keys, rules);
    if (ok)
        KIV_LOG(_logger, LoggerBase::info, QStringLiteral("Completed cleaning up kiv Qos policies."));
    else
        KIV_LOG(_logger, LoggerBase::error, QStringLiteral("Cannot remove kiv Qos Policies"));
    KIV_LOG(_logger, LoggerBase::info,
            QStringLiteral("Qos clean-up removed %1 nftables rules and %2 policy keys").arg(rules).arg(keys));
    return ok;
}

// nftables marks whether or not the machine belongs to a domain, so there is no domain warning.
bool DscpMarkerImpl::setDscp(const FiveTuple& tuple, int dscp)
{
    KIV_LOG(_logger, LoggerBase::info,
            QStringLiteral("Setting DSCP ") + QString::number(dscp) + QStringLiteral(" for flow ") + tuple.toString());
    if (!GroupPolicy::isMarkable(tuple))
        return false;
    const QString name = GroupPolicy::policyKeyName(tuple);
    _marked.insert(name);
    request(name, tuple, dscp, true);
    return true;
}

bool DscpMarkerImpl::removeDscp(const FiveTuple& tuple)
{
    KIV_LOG(_logger, LoggerBase::info, QStringLiteral("Removing DSCP for flow ") + tuple.toString());
    const QString name = GroupPolicy::policyKeyName(tuple);
    // What the key's deletion would answer: no key of ours exists but those this marker made.
    if (_marked.erase(name) == 0) {
        KIV_LOG(_logger, LoggerBase::error, QStringLiteral("removeRegistryKey(): RegDeleteKey failed: ") + kivStrerror(ENOENT));
        return false;
    }
    request(name, tuple, 0, false);
    return true;
}

void DscpMarkerImpl::request(const QString& name, const FiveTuple& tuple, int dscp, bool add)
{
    const quint64 id = ++_lastId;
    _requests[id] = Request{tuple, dscp};
    _latest[name] = id;
    QosRuleQueue::Change change;
    change.id = id;
    change.name = name;
    change.add = add;
    if (add) {
        change.expr = GroupPolicy::ruleExpression(tuple, dscp);
        change.prepare = [tuple, dscp](QString&) { return GroupPolicy().applyQosPolicy(tuple, dscp); };
        // An unapplied policy does not stay.
        change.undo = [tuple] { GroupPolicy().removeQosPolicy(tuple); };
    } else {
        // The key may never have been written (its marking superseded in the same transaction);
        // the rule goes whatever became of the key: no marking outlives its removal.
        change.prepare = [tuple](QString&) {
            GroupPolicy policy;
            if (policy.hasQosPolicy(tuple))
                policy.removeQosPolicy(tuple);
            return true;
        };
    }
    _rules->push(std::move(change));
}

void DscpMarkerImpl::flush()
{
    _rules->flush();
}

void DscpMarkerImpl::outcomes(const std::vector<QosRuleQueue::Outcome>& done)
{
    for (const QosRuleQueue::Outcome& outcome : done) {
        const auto found = _requests.find(outcome.id);
        if (found == _requests.end())
            continue;
        const Request request = found->second;
        _requests.erase(found);
        const auto latest = _latest.find(outcome.name);
        const bool isLatest = latest != _latest.end() && latest->second == outcome.id;
        if (isLatest)
            _latest.erase(latest);
        if (outcome.superseded)
            continue;
        const QString flow = request.tuple.toString();
        if (outcome.ok && outcome.add) {
            KIV_LOG(_logger, LoggerBase::info,
                    QStringLiteral("DSCP ") + QString::number(request.dscp) + QStringLiteral(" successfully set for flow ")
                        + flow);
            continue;
        }
        if (outcome.ok) {
            KIV_LOG(_logger, LoggerBase::info, QStringLiteral("DSCP successfully removed for flow ") + flow);
            continue;
        }
        // A marking that failed left no policy, unless a later request of the flow owns it.
        if (outcome.add && isLatest)
            _marked.erase(outcome.name);
        if (!outcome.error.isEmpty())
            KIV_LOG(_logger, LoggerBase::error,
                    QStringLiteral("GroupPolicy::refresh(): nftables rule for ") + outcome.name
                        + (outcome.add ? QStringLiteral(" not applied: ") : QStringLiteral(" not removed: "))
                        + outcome.error);
    }
}

} // namespace kiv
