#pragma once

#include "core/ManagementHelper.h"

#include "kiv.h"
#include "runtime/ClientSessionInfo.h"
#include "yang/CommonName.h"
#include "yang/KivClients.h"

namespace kiv {

// The clients module: every external client (applications and management stations) with the
// media sessions it owns.
class ClientManagementHelper : public ManagementHelper {
public:
    explicit ClientManagementHelper(ManagementRegistry& registry);

    virtual QString className() const { return QStringLiteral("ClientManagementHelper"); }

    // "clients/clients": the requesting station is the one marked is-you.
    kiv_err_t getClients(ClientSessionInfo& station, const CommonName& name, kc::Clients& clients);
};

} // namespace kiv
