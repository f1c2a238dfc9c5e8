#pragma once

#include "core/FiveTuple.h"
#include "core/Handle.h"
#include "core/ManagementHelper.h"

#include "kiv.h"
#include "log/Logger.h"
#include "runtime/ClientSessionInfo.h"
#include "yang/CommonName.h"
#include "yang/ZephlanePerformanceMonitoring.h"

namespace kiv {

class CallDispatcher;
class Monitor;

// The performance-monitoring module: stations create and delete monitors through the client
// functions of the monitoring and session services, as their own client session, and read every
// monitor with its descriptor, its reports and each report's statistics.
class PerfMonManagementHelper : public ManagementHelper {
public:
    PerfMonManagementHelper(ManagementRegistry& registry, CallDispatcher& clientDispatcher);

    kiv_err_t createMonitor(ClientSessionInfo& station, const CommonName& name, const pm::RpcCreateMonitor::Input& input,
                            pm::RpcCreateMonitor::Output& output);
    kiv_err_t deleteMonitor(ClientSessionInfo& station, const CommonName& name, const pm::RpcDeleteMonitor::Input& input);
    kiv_err_t getMonitors(ClientSessionInfo& station, const CommonName& name, pm::Monitors& monitors);
    kiv_err_t getMonElement(ClientSessionInfo& station, const CommonName& name, pm::Monitors::MonElement& element);
    kiv_err_t getMonitorDescriptor(ClientSessionInfo& station, const CommonName& name,
                                   pm::Monitors::MonElement::MonitorDescriptor& descriptor);
    kiv_err_t getReports(ClientSessionInfo& station, const CommonName& name, pm::ReportsGrouping::Reports& reports);
    kiv_err_t getReportElement(ClientSessionInfo& station, const CommonName& name,
                               pm::ReportsGrouping::Reports::ReportElement& element);

private:
    using MonitorType = pm::MonitorDescriptorRpcGrouping::MonitorType;

    // A view flow in the station's media session on the 5-tuple (or its reverse) that has a
    // primary flow; its handle in flow.
    kiv_err_t getFlowHandleFromMonType(ClientSessionInfo& station, const CommonName& name, const MonitorType::Flow& type,
                                       Handle& flow);
    kiv_err_t getFlowHandleFromMonType(ClientSessionInfo& station, const CommonName& name,
                                       const MonitorType::FlowId& type, Handle& flow);
    kiv_err_t createViewFlow(ClientSessionInfo& station, const FiveTuple& tuple, Handle& flow);
    static kiv_err_t yangFlowToFiveTuple(const CommonName& name, const MonitorType::Flow& type, FiveTuple& tuple);
    static kiv_err_t yangFlowIdToFiveTuple(const CommonName& name, const MonitorType::FlowId& type, FiveTuple& tuple);
    static bool checkStatsType(const CommonName& name, pm::FlowStatsType type, kiv_ip_protocol protocol);
    kiv_err_t getMonitorFromCN(const CommonName& name, Monitor*& monitor) const;

    Logger& _logger;
    CallDispatcher& _clientDispatcher; // not owned
};

} // namespace kiv
