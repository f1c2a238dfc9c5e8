/*
 * Serves the thresholds management model for stations by forwarding each request to the threshold
 * service's client functions. The calls go through the dispatcher as the calling station's client
 * session. The constructor registers two actions and two reads. Create turns the model's choice
 * into a threshold record with toThresholdAttr before calling the service. The reads fetch the
 * service's Threshold objects by handle and translate them back into model fields. getConditions
 * writes links in the very form that getCondition parses back through findThreshold.
 */
#include "monitoring/ThresholdManagementHelper.h"

#include "monitoring/InProcessRecords.h"
#include "monitoring/Threshold.h"

#include "core/CallDispatcher.h"
#include "core/ManagementRegistry.h"

#include "capi/KivUtil.h"
#include "kiv/FunctionIds.h"
#include "log/Logger.h"
#include "xdr/XdrRecord.h"

#include <limits>

namespace kiv {

namespace {

using ThresholdType = zth::ThresholdConfigGrouping::ThresholdType;

} // namespace

ThresholdManagementHelper::ThresholdManagementHelper(ManagementRegistry& registry, CallDispatcher& clientDispatcher)
    : ManagementHelper(QStringLiteral("THRESHOLD_SERVICE"), registry)
    , _clientDispatcher(clientDispatcher)
{
    // The single-condition read is registered under an index of 0; findThreshold reads the handle
    // actually asked for from the request's name.
    registry.registerExecute(QStringLiteral("threshold-service/threshold-condition/create"), CommonName::Exact, this,
                             &ThresholdManagementHelper::createThreshold);
    registry.registerExecute(QStringLiteral("threshold-service/threshold-condition/delete"), CommonName::Exact, this,
                             &ThresholdManagementHelper::deleteThreshold);
    registry.registerGet(QStringLiteral("threshold-service/threshold-conditions"), CommonName::SameShape, this,
                         &ThresholdManagementHelper::getConditions);
    registry.registerGet(QStringLiteral("threshold-service/threshold-conditions/threshold-condition[0]"),
                         CommonName::SameShape, this, &ThresholdManagementHelper::getCondition);
}

kiv_err_t ThresholdManagementHelper::toThresholdAttr(const zth::ThresholdConfigGrouping& config,
                                                     kiv_threshold_attr& attr)
{
    ThresholdType::ThresholdTypeEnum selector;
    ThresholdType::ThresholdTypeUnion cases;
    // The selector says which case is set. Each case below tolerates a null pointer from getPtr.
    config.getThresholdType().getThresholdType(selector, cases);
    uint64_t first = 0, second = 0;
    kiv_threshold_type type;
    switch (int(selector)) {
    case int(ThresholdType::ThresholdTypeEnum::SingleEdge): {
        const ThresholdType::SingleEdge edge = cases.getPtr<ThresholdType::SingleEdge>()
                                                   ? *cases.getPtr<ThresholdType::SingleEdge>()
                                                   : ThresholdType::SingleEdge();
        const bool falling = edge.getDirection() == ThresholdType::SingleEdge::SingleEdge1Enum::Falling;
        first = edge.getThresholdVal();
        // The service reads the direction from the order of the two values: a clearing value
        // that wrapped around would turn the edge the other way.
        if ((falling && first == std::numeric_limits<uint64_t>::max()) || (!falling && first == 0)) {
            log_error(QStringLiteral("Single-edge threshold value %1 out of range for the direction").arg(first));
            return KIV_ERR_VALUE_RANGE;
        }
        // The direction becomes the order of the two values, as ThresholdSingleEdge reads it:
        // falling at 100 gives 100 and 101, rising at 100 gives 100 and 99. The check above keeps
        // first + 1 and first - 1 from wrapping around.
        second = falling ? first + 1 : first - 1;
        type = KIV_THRESHOLD_TYPE_SINGLE_EDGE;
        break;
    }
    case int(ThresholdType::ThresholdTypeEnum::Range): {
        const ThresholdType::Range* range = cases.getPtr<ThresholdType::Range>();
        // A missing case yields 0 and 0, which Threshold::create refuses because low is not below
        // high. The hysteresis case below is refused the same way, for equal values.
        first = range ? range->getLowVal() : 0;
        second = range ? range->getHighVal() : 0;
        type = KIV_THRESHOLD_TYPE_RANGE;
        break;
    }
    case int(ThresholdType::ThresholdTypeEnum::Hysteresis): {
        const ThresholdType::Hysteresis* hysteresis = cases.getPtr<ThresholdType::Hysteresis>();
        first = hysteresis ? hysteresis->getThresholdVal() : 0;
        second = hysteresis ? hysteresis->getClearingVal() : 0;
        type = KIV_THRESHOLD_TYPE_HYSTERESIS;
        break;
    }
    default:
        // Both failure returns come before cppstrdup, so a failed conversion leaves no allocated
        // text in attr.
        return KIV_ERR_FAILED;
    }
    // The variable is copied into an allocation that the record holds; whoever holds the record
    // releases it.
    attr.threshold_variable = cppstrdup(config.getVariable());
    attr.threshold_type = type;
    attr.first_value = first;
    attr.second_value = second;
    return KIV_OK;
}

kiv_err_t ThresholdManagementHelper::createThreshold(ClientSessionInfo& station, const CommonName&,
                                                     const zth::RpcCreateThreshold::Input& input,
                                                     zth::RpcCreateThreshold::Output& output)
{
    XdrRecord<kiv_thresh_creation_tuple_t> tuple;
    // A conversion error is returned unchanged, and the service is not called.
    if (const kiv_err_t converted = toThresholdAttr(input.getThresholdConfigGrouping(), tuple.value.threshAttr))
        return converted;
    tuple.value.vmHandle = input.getMonitorIdGrouping().getMonitorId();
    uint64_t handle = 0;
    // The service runs the call as the station's client session, so the monitor must belong to
    // that session, and the per-client limit counts this station's thresholds.
    const int created = _clientDispatcher.call(station, fid::ThresholdCreateThreshold, tuple.value, handle);
    if (created < 0)
        return created;
    output.getThresholdIdGrouping().setThresholdId(handle);
    return KIV_OK;
}

kiv_err_t ThresholdManagementHelper::deleteThreshold(ClientSessionInfo& station, const CommonName&,
                                                     const zth::RpcDeleteThreshold::Input& input)
{
    const uint64_t handle = input.getThresholdIdGrouping().getThresholdId();
    // The service refuses a handle that the session does not own, so a station can delete only its
    // own thresholds.
    return _clientDispatcher.call(station, fid::ThresholdDestroyThreshold, handle);
}

kiv_err_t ThresholdManagementHelper::findThreshold(ClientSessionInfo& station, const CommonName& name,
                                                   Threshold*& threshold)
{
    threshold = nullptr;
    bool ok = false;
    uint64_t handle = 0;
    // The handle is the single parameter of the third name element, as in threshold-condition[42];
    // any other shape leaves ok false.
    if (name.size() > 2 && name.at(2).size() == 1)
        handle = name.at(2).first().toULongLong(&ok, 10);
    // A handle of 0 is refused together with unparsable text.
    if (!ok || handle == 0) {
        logInvalidCommonNameParameter(QStringLiteral("[threshold handle]"), name);
        return KIV_ERR_INVALID_PARAMETER;
    }
    MgmtThreshold answer;
    // The service's lookup does not check the owner, so any station can read any threshold.
    if (_clientDispatcher.call(station, fid::ThresholdGet, handle, answer) < 0 || !answer.threshold) {
        log_error(QStringLiteral("Could not get threshold 0x") + QString::number(handle, 16)
                  + QStringLiteral(" from the threshold service"));
        return KIV_ERR_INVALID_HANDLE;
    }
    // The object stays in the service's table; the pointer is valid only until that threshold or
    // its monitor is deleted.
    threshold = answer.threshold;
    return KIV_OK;
}

kiv_err_t ThresholdManagementHelper::getCondition(ClientSessionInfo& station, const CommonName& name,
                                                  zth::ThresholdConditions::ThresholdCondition& condition)
{
    Threshold* threshold = nullptr;
    if (const kiv_err_t found = findThreshold(station, name, threshold))
        return found;
    condition.getMonitorIdGrouping().setMonitorId(threshold->getMonitorHandle());
    condition.getThresholdIdGrouping().setThresholdId(threshold->getHandle());
    // When the kind's case cannot be set, the condition carries only the variable.
    threshold->fillYangConfig(condition.getThresholdConfigGrouping());
    condition.getThresholdStatusGrouping().setStatus(
        threshold->isTriggered() ? zth::ThresholdStatusGrouping::ThresholdStatusGrouping1Enum::Triggered
                                 : zth::ThresholdStatusGrouping::ThresholdStatusGrouping1Enum::Cleared);
    return KIV_OK;
}

kiv_err_t ThresholdManagementHelper::getConditions(ClientSessionInfo& station, const CommonName& name,
                                                   zth::ThresholdConditions& conditions)
{
    MgmtThresholds answer;
    // The service lists every threshold of every client, not only the station's.
    if (const int r = _clientDispatcher.callOut(station, fid::ThresholdGetAll, answer); r < 0) {
        log_error(QStringLiteral("Could not obtain the list of thresholds from the threshold service"));
        return r;
    }
    const QString text = name.toString();
    QList<YangLink> links;
    for (const Threshold* threshold : answer.thresholds)
        links.append(YangLink(text + QStringLiteral("/threshold-condition[%1]").arg(threshold->getHandle())));
    conditions.setThresholdConditionLinks(links);
    return KIV_OK;
}

} // namespace kiv
