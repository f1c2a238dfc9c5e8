/*
 * Finds the machine's DNS domain from the host's resolver-derived configuration, else from the
 * host name's suffix; a non-empty result counts as joined.
 */
#include "platform/ActiveDirectory.h"

#include "log/Logger.h"
#include "platform/DnsConfig.h"
#include "runtime/SystemError.h"


#include <cerrno>
#include <climits>
#include <unistd.h>

namespace kiv {

QString AD::getDomainName()
{
    QString domain = hostDnsConfig().localDomain();
    while (domain.endsWith(QLatin1Char('.')))
        domain.chop(1);
    if (!domain.isEmpty())
        return domain;
    char host[HOST_NAME_MAX + 1] = {};
    // One byte is held back so the name stays terminated even when cut.
    if (::gethostname(host, sizeof host - 1) != 0) {
        log_error(QStringLiteral("Cannot get domain name. Error ") + kivStrerror(errno));
        return QString();
    }
    QString name = QString::fromLatin1(host);
    int dot = name.indexOf(QLatin1Char('.'));
    // A dotless host name gives an empty, not null, string.
    return dot < 0 ? QString(QLatin1String("")) : name.mid(dot + 1);
}

bool AD::isLocalComputerJoinedToADomain()
{
    return !getDomainName().isEmpty();
}

} // namespace kiv
