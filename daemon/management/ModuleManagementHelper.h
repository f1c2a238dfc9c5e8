#pragma once

#include "core/ManagementHelper.h"

#include "kiv.h"
#include "runtime/ClientSessionInfo.h"
#include "yang/CommonName.h"
#include "yang/KivModules.h"

namespace kiv {

// The modules module: the agent's version and the YANG modules it serves, as the [Services]
// switches stand at each request.
class ModuleManagementHelper : public ManagementHelper {
public:
    explicit ModuleManagementHelper(ManagementRegistry& registry);

    kiv_err_t getModules(ClientSessionInfo& station, const CommonName& name, km::Modules& modules);
};

} // namespace kiv
