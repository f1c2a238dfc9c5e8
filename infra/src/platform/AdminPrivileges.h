#pragma once

#include "runtime/KivInfraExport.h"

// Whether the process may run the protocols that need administrator rights. Replaceable (tests
// set their own); the default answers true, as raw-socket access is decided when the sockets
// are opened.
KIV_INFRA_EXPORT extern bool (*check_admin_privileges)();
