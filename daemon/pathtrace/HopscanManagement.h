#pragma once

#include "core/Handle.h"
#include "core/ManagementHelper.h"

#include "kiv.h"
#include "runtime/ClientSessionInfo.h"
#include "yang/CommonName.h"
#include "yang/HopscanEndpoint.h"

namespace kiv {

class CallDispatcher;
class HSSession;

// The path-trace module: stations start traces of any flow on a view flow of their own media
// session and stop them, through the path-trace service's client functions as their client
// session, and read every trace with its configuration, cached reports and status.
class HopscanManagement : public ManagementHelper {
public:
    HopscanManagement(ManagementRegistry& registry, CallDispatcher& clientDispatcher);

    kiv_err_t createSession(ClientSessionInfo& station, const CommonName& name,
                            const hsep::RpcCreateHopscanSession::Input& input,
                            hsep::RpcCreateHopscanSession::Output& output);
    kiv_err_t deleteSession(ClientSessionInfo& station, const CommonName& name,
                            const hsep::RpcDeleteHopscanSession::Input& input);
    kiv_err_t getHopscan(ClientSessionInfo& station, const CommonName& name, hsep::Hopscan& hopscan);
    kiv_err_t getSession(ClientSessionInfo& station, const CommonName& name, hsep::Hopscan::Session& session);
    kiv_err_t getConfig(ClientSessionInfo& station, const CommonName& name, hsep::Hopscan::Session::HsConfig& config);
    kiv_err_t getReport(ClientSessionInfo& station, const CommonName& name,
                        hsep::EpHsSessionReportListGrouping::HsReport& report);
    kiv_err_t getStatus(ClientSessionInfo& station, const CommonName& name,
                        hsep::EpHsSessionStatusGrouping::HsStatus& status);

    // A view flow in the station's media session on the flow the specifier names.
    kiv_err_t createViewFlow(ClientSessionInfo& station, const hsbase::HsFlowSpecifierGrouping& specifier,
                             Handle& flow);
    // The trace the session element's parameter names, any client's.
    static kiv_err_t sessionFromCommonName(const CommonName& name, HSSession*& session, Handle& handle);

private:
    CallDispatcher& _clientDispatcher; // not owned
};

} // namespace kiv
