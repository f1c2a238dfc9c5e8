#pragma once

#include "runtime/KivInfraExport.h"

class QAbstractSocket;

namespace kiv {

// Socket library start-up and handle inheritance. POSIX sockets need no start-up: init and
// terminate are kept for the callers that pair them and do nothing.
class KIV_INFRA_EXPORT SocketLib {
public:
    SocketLib() = delete;

    static void init();
    static void terminate();
    // Keeps a connected socket's descriptor out of child processes; 0, or -1 with a log line.
    static int disableInherit(const QAbstractSocket& socket);
};

} // namespace kiv

// Whether the running system is one the daemon supports (Linux 3.2 or later).
KIV_INFRA_EXPORT bool isSupportedPlatform();
