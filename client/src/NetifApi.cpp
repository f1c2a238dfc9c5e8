// Network-interface identifiers and names, from the system's interface list.

#include "capi/KivUtil.h"
#include "kiv.h"

#include <QNetworkInterface>

using namespace kiv;

kiv_err_t kiv_netif_id_to_name(uint64_t netif_id, char** name)
{
    // Ids above 32 bits are refused before the conversion to int that interfaceFromIndex takes.
    if (!name || netif_id > 0xFFFFFFFFu)
        return KIV_ERR_INVALID_PARAMETER;
    const QNetworkInterface netif = QNetworkInterface::interfaceFromIndex(int(netif_id));
    if (!netif.isValid())
        return KIV_ERR_INVALID_HANDLE;
    *name = cppstrdup(netif.humanReadableName());
    return *name ? KIV_OK : KIV_ERR_NO_MEMORY;
}

kiv_err_t kiv_netif_name_to_id(const unsigned char* name, uint64_t* netif_id)
{
    if (!name || !netif_id)
        return KIV_ERR_INVALID_PARAMETER;
    const QString wanted = QString::fromUtf8(reinterpret_cast<const char*>(name));
    const QNetworkInterface byName = QNetworkInterface::interfaceFromName(wanted);
    // Lookup is first by system name; index 0 is not accepted as an id. It falls back to the first
    // interface whose human-readable name matches, and a match with index 0 stops the search.
    if (byName.isValid() && byName.index() != 0) {
        *netif_id = uint64_t(int64_t(byName.index()));
        return KIV_OK;
    }
    for (const QNetworkInterface& netif : QNetworkInterface::allInterfaces()) {
        if (netif.humanReadableName() == wanted) {
            if (netif.index() == 0)
                break;
            *netif_id = uint64_t(int64_t(netif.index()));
            return KIV_OK;
        }
    }
    return KIV_ERR_RESOURCE_NOT_FOUND;
}
