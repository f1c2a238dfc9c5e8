#pragma once

#include "runtime/KivInfraExport.h"

#include <QString>

#include <cstdint>

namespace kiv {

class Logger;

// Opens the host firewall for what the daemon must receive: incoming RSVP (IP protocol 46) and,
// on request, TCP ports. Rules go to the program's own nftables table and are recorded in the
// registry store; where nftables is missing they are recorded and reported as not applied.
// Never throws: failures are logged and give false.
class KIV_INFRA_EXPORT FirewallManager {
public:
    static const char* const rsvpRuleName;
    static const char* const rsvpRuleDescription;

    // Informational lines go to the logger "server.services".
    FirewallManager();
    // The manager must not outlive the logger.
    explicit FirewallManager(Logger& logger);
    FirewallManager(const FirewallManager&) = default;
    virtual ~FirewallManager();

    bool isIncomingRsvpSupported();
    bool allowRsvp();
    bool disallowRsvp();
    // True when the port is open (closed) afterwards.
    bool allowTcpPort(uint16_t port, const char* name);
    bool disallowTcpPort(uint16_t port, const char* name);

private:
    bool changeTcpPort(uint16_t port, const char* name, bool enable);
    void info(const QString& text);

    Logger* _logger;
};

} // namespace kiv
