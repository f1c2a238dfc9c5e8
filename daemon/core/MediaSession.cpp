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
    while (!_flows.empty()) {
        Flow* flow = nullptr;
        if (HandleManager<Flow>::of(_client).lookup(_flows.front()->getHandle(), flow) < 0) {
            log_error(QStringLiteral("SessionService::Destroy(): Check: the flow does not exist."));
            _flows.erase(_flows.begin());
            continue;
        }
        Flow::destroy(flow);
    }
    if (_client.isExternal()) {
        zs::SessionDestroyed notification;
        notification.getSessionNotifBaseGrouping().getClientIdGrouping().setClientId(_clientId);
        notification.getSessionNotifBaseGrouping().getSessionIdGrouping().setSessionId(_handle);
        sendNotification(_client, notification);
    }
}

void MediaSession::removeFlow(Flow* flow)
{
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
