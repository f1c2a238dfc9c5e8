#pragma once
// The machine's DNS domain and whether the machine belongs to one, from the host's resolver
// configuration and host name.

#include "runtime/KivInfraExport.h"

#include <QString>

namespace kiv {

class KIV_INFRA_EXPORT AD {
public:
    // The host's DNS domain (hostDnsConfig), else the part of the host name after its first dot;
    // empty when none; null when the host name is unknown.
    static QString getDomainName();
    static bool isLocalComputerJoinedToADomain();
};

} // namespace kiv
