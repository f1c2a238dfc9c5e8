#include "metadata/rules/DscpMarker.h"

#include "metadata/rules/GroupPolicy.h"

#include "log/Logger.h"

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
    cleanupLeftOverPolicies();
}

DscpMarkerImpl::~DscpMarkerImpl()
{
    cleanupLeftOverPolicies();
}

void DscpMarkerImpl::cleanupLeftOverPolicies()
{
    KIV_LOG(_logger, LoggerBase::info, QStringLiteral("Cleaning up kiv Qos policies left in the Group Policy (if any)"));
    GroupPolicy policy;
    if (policy.removeAllQosPolicies())
        KIV_LOG(_logger, LoggerBase::info, QStringLiteral("Completed cleaning up kiv Qos policies."));
    else
        KIV_LOG(_logger, LoggerBase::error, QStringLiteral("Cannot remove kiv Qos Policies"));
}

// nftables marks whether or not the machine belongs to a domain, so there is no domain warning.
bool DscpMarkerImpl::setDscp(const FiveTuple& tuple, int dscp)
{
    KIV_LOG(_logger, LoggerBase::info,
            QStringLiteral("Setting DSCP ") + QString::number(dscp) + QStringLiteral(" for flow ") + tuple.toString());
    GroupPolicy policy;
    if (!policy.applyQosPolicy(tuple, dscp))
        return false;
    KIV_LOG(_logger, LoggerBase::info,
            QStringLiteral("DSCP ") + QString::number(dscp) + QStringLiteral(" successfully set for flow ")
                + tuple.toString());
    return true;
}

bool DscpMarkerImpl::removeDscp(const FiveTuple& tuple)
{
    KIV_LOG(_logger, LoggerBase::info, QStringLiteral("Removing DSCP for flow ") + tuple.toString());
    GroupPolicy policy;
    if (!policy.removeQosPolicy(tuple))
        return false;
    KIV_LOG(_logger, LoggerBase::info, QStringLiteral("DSCP successfully removed for flow ") + tuple.toString());
    return true;
}

} // namespace kiv
