#pragma once
// The machine's DNS domain and whether the machine belongs to one, from the host's resolver
// configuration and host name.

#include "KivInfraExport.h"

#include <QByteArray>
#include <QString>

namespace kiv {

class KIV_INFRA_EXPORT AD {
public:
    // The resolver's "domain" (the last one wins), else its first "search" entry, else the part of
    // the host name after its first dot; empty when none; null when the host name is unknown.
    static QString getDomainName();
    static bool isLocalComputerJoinedToADomain();

    // The domain a resolv.conf text names; empty when none.
    static QString domainFromResolvConf(const QByteArray& content);
    // The file getDomainName reads (default /etc/resolv.conf); tests point it at their own.
    static void setResolvConfPath(const QString& path);
};

} // namespace kiv
