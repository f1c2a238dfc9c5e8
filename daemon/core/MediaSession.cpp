/*
 * Creates and deletes a client's media sessions through the client's HandleManager<MediaSession>
 * table. Deleting a session destroys its flows one by one. For an external client it then sends a
 * SessionDestroyed notification carrying the client id captured at construction and the session's
 * handle.
 */
#include "core/MediaSession.h"

#include "core/Flow.h"
#include "core/HandleManager.h"
#include "core/Notification.h"

#include "yang/ZephlaneSessions.h"

#include <algorithm>

namespace kiv {

MediaSession::MediaSession(ClientSessionInfo& client, const PropertyMap& attributes)
    : _client(client)
    , _clientId(client.getId())
    , _attributes(attributes)
{
}

MediaSession::~MediaSession()
{
    // Each pass must shrink _flows or the loop never ends. A flow the client's table no longer
    // knows is erased here; a known one is left for Flow::destroy to take off the list.
    while (!_flows.empty()) {
        Flow* flow = nullptr;
        if (HandleManager<Flow>::of(_client).lookup(_flows.front()->getHandle(), flow) < 0) {
            log_error(QStringLiteral("SessionService::Destroy(): Check: the flow does not exist."));
            _flows.erase(_flows.begin());
            continue;
        }
        Flow::destroy(flow);
    }
    // The notification goes out only after every flow is gone and uses the stored _clientId and
    // _handle.
    if (_client.isExternal()) {
        zs::SessionDestroyed notification;
        notification.getSessionNotifBaseGrouping().getClientIdGrouping().setClientId(_clientId);
        notification.getSessionNotifBaseGrouping().getSessionIdGrouping().setSessionId(_handle);
        sendNotification(_client, notification);
    }
}

int MediaSession::toAttributes(const kiv_session_attr_t& attr, PropertyMap& map)
{
    if (!isPropertyListSizeAllowed(attr.properties)) {
        log_error(QStringLiteral("Cannot set session attributes. Property list is too large in memory"));
        return KIV_ERR_PARAMETER_TOO_BIG;
    }
    map = toPropertyMap(attr.properties);
    return KIV_OK;
}

int MediaSession::create(ClientSessionInfo& client, const kiv_session_attr_t& attr, Handle& handle)
{
    // Zeroed first so every failure path below leaves 0 in handle.
    handle = 0;
    HandleManager<MediaSession>& table = HandleManager<MediaSession>::of(client);
    if (client.isExternal()) {
        // Only external clients are limited. With a limit of 10, a client already holding 10
        // sessions gets KIV_ERR_NO_RESOURCES for the eleventh because of the >= test.
        const quint32 limit = sessionLimit(QStringLiteral("clientlimits.max_sessions"), 10);
        if (table.size() >= limit) {
            log_error(QStringLiteral("Reached the limit of %1 sessions (Now:#%2)").arg(limit).arg(table.size()));
            return KIV_ERR_NO_RESOURCES;
        }
    }
    PropertyMap attributes;
    if (const int r = toAttributes(attr, attributes); r < 0)
        return r;
    // A zero handle from add means the table did not take the session, so it is deleted here.
    auto* session = new MediaSession(client, attributes);
    const Handle added = table.add(session);
    if (!added) {
        delete session;
        return KIV_ERR_FAILED;
    }
    // Stored on the session so its destructor can name it in the SessionDestroyed notification.
    session->setHandle(added);
    handle = added;
    return KIV_OK;
}

int MediaSession::destroy(ClientSessionInfo& client, Handle handle)
{
    HandleManager<MediaSession>& table = HandleManager<MediaSession>::of(client);
    MediaSession* session = nullptr;
    if (const int r = table.lookup(handle, session); r < 0)
        return r;
    // lookup only confirms the handle. take removes the session from the table and the delete runs
    // its destructor, which destroys the flows.
    delete table.take(handle);
    return KIV_OK;
}

void MediaSession::removeFlow(Flow* flow)
{
    // Erase-remove drops every copy of the pointer; a flow not in the list leaves it unchanged.
    _flows.erase(std::remove(_flows.begin(), _flows.end(), flow), _flows.end());
}

std::vector<Handle> MediaSession::getClientHandles(ClientSessionInfo& client)
{
    return HandleManager<MediaSession>::of(client).getHandles();
}

std::vector<Handle> MediaSession::getAllHandles()
{
    return HandleManager<MediaSession>::allHandles(false);
}

size_t MediaSession::getSessionCount(ClientSessionInfo& client)
{
    return HandleManager<MediaSession>::of(client).size();
}

} // namespace kiv
