#pragma once

#include "core/ManagementHelper.h"

#include "kiv.h"
#include "runtime/ClientSessionInfo.h"
#include "yang/CommonName.h"
#include "yang/ZephlaneSessions.h"

namespace kiv {

class MediaSession;

// The sessions module: the media sessions of every client, each with its attributes and flows.
// Any station may read any session.
class SessionServiceMgmHelper : public ManagementHelper {
public:
    explicit SessionServiceMgmHelper(ManagementRegistry& registry);

    kiv_err_t getSessions(ClientSessionInfo& station, const CommonName& name, zs::Sessions& sessions);
    kiv_err_t getSessionElement(ClientSessionInfo& station, const CommonName& name,
                                zs::Sessions::SessionElement& element);
    kiv_err_t getSessionAttributes(ClientSessionInfo& station, const CommonName& name,
                                   zs::SessionDescriptorGrouping::SessionAttributes& attributes);
    kiv_err_t getSessionFlows(ClientSessionInfo& station, const CommonName& name,
                              zs::SessionDescriptorGrouping::Flows& flows);

private:
    // The session that the session-element's parameter names: -3 for a parameter that is no
    // positive decimal number, -5 for a handle no client holds.
    static kiv_err_t findSession(const CommonName& name, MediaSession*& session);
};

} // namespace kiv
