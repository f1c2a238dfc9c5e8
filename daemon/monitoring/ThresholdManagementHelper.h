#pragma once

#include "core/ManagementHelper.h"

#include "kiv.h"
#include "runtime/ClientSessionInfo.h"
#include "yang/CommonName.h"
#include "yang/ZephlaneThresholds.h"

namespace kiv {

class CallDispatcher;
class Threshold;

// The thresholds module: stations create and delete thresholds on their own monitors through the
// threshold service's client functions, as their client session, and read every threshold.
class ThresholdManagementHelper : public ManagementHelper {
public:
    ThresholdManagementHelper(ManagementRegistry& registry, CallDispatcher& clientDispatcher);

    kiv_err_t createThreshold(ClientSessionInfo& station, const CommonName& name,
                              const zth::RpcCreateThreshold::Input& input, zth::RpcCreateThreshold::Output& output);
    kiv_err_t deleteThreshold(ClientSessionInfo& station, const CommonName& name,
                              const zth::RpcDeleteThreshold::Input& input);
    kiv_err_t getConditions(ClientSessionInfo& station, const CommonName& name, zth::ThresholdConditions& conditions);
    kiv_err_t getCondition(ClientSessionInfo& station, const CommonName& name,
                           zth::ThresholdConditions::ThresholdCondition& condition);

    // The threshold the third element's one parameter names.
    kiv_err_t findThreshold(ClientSessionInfo& station, const CommonName& name, Threshold*& threshold);

    // The choice and the variable as a threshold record: 0; -1 for a case the choice has not;
    // -4 for a single edge whose clearing value would wrap around and so turn its direction.
    // The variable text is allocated in attr: release it with the record.
    static kiv_err_t toThresholdAttr(const zth::ThresholdConfigGrouping& config, kiv_threshold_attr& attr);

private:
    CallDispatcher& _clientDispatcher; // not owned
};

} // namespace kiv
