/*
 * Serves the management path "clients/clients" by listing every external client session with its
 * descriptor and the handles of the media sessions it owns.
 */
#include "core/ClientManagementHelper.h"

#include "core/ClientAttributes.h"
#include "core/ManagementRegistry.h"
#include "core/MediaSession.h"

namespace kiv {

ClientManagementHelper::ClientManagementHelper(ManagementRegistry& registry)
    : ManagementHelper(QStringLiteral("client"), registry)
{
    // Exact matching means only the exact name is served by this getter.
    registry.registerGet(QStringLiteral("clients/clients"), CommonName::Exact, this,
                         &ClientManagementHelper::getClients);
}

kiv_err_t ClientManagementHelper::getClients(ClientSessionInfo& station, const CommonName&, kc::Clients& clients)
{
    QList<kc::Clients::ClientElement> elements;
    for (ClientSessionInfo* client : ClientSessionInfo::getAll()) {
        // Only external sessions are listed.
        if (!client->isExternal())
            continue;
        kc::Clients::ClientElement element;
        // The requesting station finds itself by comparing session IDs.
        element.setIsYou(client->getId() == station.getId());
        fillClientDescriptor(*client, element.getClientDescriptorGrouping());
        QList<quint64> ids;
        for (Handle handle : MediaSession::getClientHandles(*client))
            ids.append(handle);
        kc::Clients::ClientElement::Sessions sessions;
        sessions.setSessionIds(ids);
        element.setSessions(sessions);
        elements.append(element);
    }
    clients.setClientElements(elements);
    // The listing can't fail: an empty set of clients still returns KIV_OK with an empty list.
    return KIV_OK;
}

} // namespace kiv
