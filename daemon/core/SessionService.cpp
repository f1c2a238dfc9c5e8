/*
 * Carries out a client's session and flow calls on the handle tables kept in that client's
 * session. After creation, every call resolves its handle through HandleManager for the calling
 * client and returns a failed lookup's negative code unchanged. Creating a session or a flow, and
 * changing a session's attributes, send notifications only for external clients; flow updates go
 * through the optional notifyUpdated hook. An external client's read-write flows are bounded by a
 * configured limit, and each session's flow count by the XDR array limit.
 */
#include "core/SessionService.h"

#include "core/Flow.h"
#include "core/FlowNotificationHooks.h"
#include "core/HandleManager.h"
#include "core/MediaSession.h"
#include "core/Notification.h"
#include "xdr/XdrRecord.h"

#include "kiv/ServiceRegistration.h"

#include "yang/ZephlaneFlows.h"
#include "yang/ZephlaneSessions.h"

#include <cstdlib>

namespace kiv {

namespace {

// Read through sessionLimit, with a default of 40 read-write flows per external client.
const QString maxFlowsKey = QStringLiteral("clientlimits.max_flows");

// Views are not counted, so read-only flows are bounded only by the per-session limit.
size_t readWriteFlowCount(const HandleManager<Flow>& table)
{
    size_t count = 0;
    for (const auto& entry : table.objects())
        if (entry.second->isReadWrite())
            ++count;
    return count;
}

} // namespace

SessionService::SessionService(ClientManager& clientManager, ProtocolManager& protocolManager)
    : ServiceImpl(clientManager, protocolManager)
    , _logger(LoggerRepository::getLogger("server.services.session"))
{
    contract::registerSessionClientFunctions(_clientFunctions, this);
    // Both notification streams are announced in the constructor, before any call on this service
    // can send on them.
    announceNotificationStream(zf::moduleName);
    announceNotificationStream(zs::moduleName);
}

void SessionService::debug(const QString& text)
{
    KIV_LOG(_logger, Logger::debug, text);
}

int SessionService::resolveSession(ClientSessionInfo& client, Handle handle, MediaSession*& session)
{
    return HandleManager<MediaSession>::of(client).lookup(handle, session);
}

int SessionService::resolveFlow(ClientSessionInfo& client, Handle handle, Flow*& flow)
{
    return HandleManager<Flow>::of(client).lookup(handle, flow);
}

void SessionService::sendSessionNotification(MediaSession& session, bool created)
{
    // Created and updated notifications carry the same full grouping, so one filler serves both;
    // either one goes to the session's own client.
    auto fill = [&session](zs::SessionNotifFullGrouping& full) {
        full.getSessionNotifBaseGrouping().getClientIdGrouping().setClientId(session.getClientId());
        full.getSessionNotifBaseGrouping().getSessionIdGrouping().setSessionId(session.getHandle());
        fillProperties(session.getAttributes(), full.getPropertiesGrouping());
    };
    if (created) {
        zs::SessionCreated notification;
        fill(notification.getSessionNotifFullGrouping());
        sendNotification(session.getClient(), notification);
    } else {
        zs::SessionUpdated notification;
        fill(notification.getSessionNotifFullGrouping());
        sendNotification(session.getClient(), notification);
    }
}

int SessionService::sessionCreate(ClientSessionInfo& client, const kiv_session_attr_t& attr, uint64_t& handle)
{
    debug(QStringLiteral("SessionService::sessionCreate()"));
    Handle created = 0;
    // On failure the caller's handle is left unchanged.
    if (const int r = MediaSession::create(client, attr, created); r < 0)
        return r;
    handle = created;
    // The new handle is looked up again to get the session that the notification describes.
    if (client.isExternal())
        sendSessionNotification(*HandleManager<MediaSession>::of(client).get(created), true);
    return KIV_OK;
}

int SessionService::sessionDestroy(ClientSessionInfo& client, const uint64_t& handle)
{
    debug(QStringLiteral("SessionService::sessionDestroy(session=0x") + handleText(handle) + QLatin1Char(')'));
    return MediaSession::destroy(client, handle);
}

int SessionService::sessionSetAttr(ClientSessionInfo& client, const HandleAttrParams& params)
{
    debug(QStringLiteral("SessionService::sessionSetAttr()"));
    MediaSession* session = nullptr;
    if (const int r = resolveSession(client, params.m0, session); r < 0)
        return r;
    PropertyMap attributes;
    if (const int r = MediaSession::toAttributes(params.m1, attributes); r < 0)
        return r;
    // Setting the same attributes again returns KIV_OK without touching the session or sending an
    // update.
    if (attributes == session->getAttributes())
        return KIV_OK;
    session->setAttributes(attributes);
    if (client.isExternal())
        sendSessionNotification(*session, false);
    return KIV_OK;
}

int SessionService::sessionGetAttr(ClientSessionInfo& client, const uint64_t& handle, kiv_session_attr_t& attr)
{
    debug(QStringLiteral("SessionService::sessionGetAttr()"));
    MediaSession* session = nullptr;
    if (const int r = resolveSession(client, handle, session); r < 0)
        return r;
    // Short of memory, this client is told so and the daemon goes on.
    return fromPropertyMap(session->getAttributes(), attr.properties) ? KIV_OK : KIV_ERR_NO_MEMORY;
}

int SessionService::sessionStart(ClientSessionInfo& client, const uint64_t& handle)
{
    debug(QStringLiteral("SessionService::sessionStart()"));
    MediaSession* session = nullptr;
    if (const int r = resolveSession(client, handle, session); r < 0)
        return r;
    // There is no state check: starting a session that is already started, or ending one that has
    // ended, still returns KIV_OK.
    session->setStarted(true);
    return KIV_OK;
}

int SessionService::sessionEnd(ClientSessionInfo& client, const uint64_t& handle)
{
    debug(QStringLiteral("SessionService::sessionEnd()"));
    MediaSession* session = nullptr;
    if (const int r = resolveSession(client, handle, session); r < 0)
        return r;
    session->setStarted(false);
    return KIV_OK;
}

int SessionService::sessionGetFlows(ClientSessionInfo& client, const uint64_t& handle, kiv_flow_list_t& flows)
{
    debug(QStringLiteral("SessionService::sessionGetFlows()"));
    MediaSession* session = nullptr;
    if (const int r = resolveSession(client, handle, session); r < 0)
        return r;
    // The outputs are reset first, so every early return leaves an empty list; a session with no
    // flows gives num_handles 0 and a null array.
    flows.num_handles = 0;
    flows.handles = nullptr;
    const std::vector<Flow*>& list = session->getFlows();
    if (list.empty())
        return KIV_OK;
    // Three flows take 3 × 8 = 24 bytes, and num_handles counts the entries as they are written.
    auto* handles = static_cast<uint64_t*>(std::malloc(list.size() * sizeof(uint64_t)));
    if (!handles)
        return KIV_ERR_NO_MEMORY;
    for (Flow* flow : list)
        handles[flows.num_handles++] = flow->getHandle();
    flows.handles = handles;
    return KIV_OK;
}

int SessionService::sessionFlowCreate(ClientSessionInfo& client, const FlowCreateParams& params, uint64_t& handle)
{
    const bool readWrite = params.m5;
    debug(readWrite ? QStringLiteral("SessionService::sessionFlowCreate(): Read/Write Mode")
                    : QStringLiteral("SessionService::sessionFlowCreate(): View Mode (Read Only)"));
    HandleManager<Flow>& flows = HandleManager<Flow>::of(client);
    // Only external clients' read-write flows are bounded, and the bound is checked before the
    // session handle. With the default of 40 and 40 read-write flows held, a 41st is refused with
    // KIV_ERR_NO_RESOURCES even if its session handle is invalid.
    if (client.isExternal() && readWrite) {
        const quint32 limit = sessionLimit(maxFlowsKey, 40);
        if (readWriteFlowCount(flows) >= limit) {
            log_error(QStringLiteral("Reached the limit of %1 flows").arg(limit));
            return KIV_ERR_NO_RESOURCES;
        }
    }
    MediaSession* session = nullptr;
    if (const int r = resolveSession(client, params.m0, session); r < 0)
        return r;
    // A session's flows are listed in one answer, views included, which no other limit counts.
    if (session->getFlows().size() >= CppXdr::MAX_ARRAY) {
        log_error(QStringLiteral("Reached the limit of %1 flows in one session").arg(CppXdr::MAX_ARRAY));
        return KIV_ERR_NO_RESOURCES;
    }
    // The tuple is normalized before validation, so the permission check and the new flow both see
    // the normalized form.
    const kiv::FiveTuple tuple = kiv::FiveTuple::normalized(kiv::FiveTuple(params.m1, params.m2, params.m3));
    if (!tuple.isValid())
        return KIV_ERR_INVALID_PARAMETER;
    if (!Flow::isFlowCreationAllowed(tuple, readWrite))
        return KIV_ERR_PERMISSION_DENIED;

    auto* flow = new Flow(client, *session, tuple, readWrite);
    handle = flows.add(flow);
    // A zero handle means the table did not take the flow; the flow then gets no table and is
    // destroyed below.
    flow->setHandle(handle, handle ? &flows : nullptr);
    if (!handle) {
        Flow::destroy(flow);
        return KIV_ERR_FAILED;
    }
    debug(QStringLiteral("Created flow ") + tuple.toString() + QStringLiteral(": 0x") + handleText(handle));
    if (readWrite) {
        // Attributes apply only to read-write flows. If they are rejected, the flow, already in
        // the table, is destroyed and the handle reset to 0, so the client never receives it.
        if (const int r = flow->getEntry().setAttributes(params.m4); r < 0) {
            Flow::destroy(flow);
            handle = 0;
            return r;
        }
    }
    // The creation notification is sent only after the flow is complete, so a failed attribute set
    // never announces a flow.
    if (client.isExternal()) {
        zf::FlowCreated notification;
        fillFlowNotification(*flow, notification);
        sendNotification(client, notification);
    }
    return KIV_OK;
}

int SessionService::sessionFlowDestroy(ClientSessionInfo& client, const uint64_t& handle)
{
    debug(QStringLiteral("SessionService::sessionFlowDestroy(flow=0x") + handleText(handle) + QLatin1Char(')'));
    Flow* flow = nullptr;
    const int r = resolveFlow(client, handle, flow);
    // Only a missing handle is logged here; every failed lookup returns its code below.
    if (r == KIV_ERR_INVALID_HANDLE)
        debug(QStringLiteral("SessionService::sessionFlowDestroy: 0x") + handleText(handle) + QStringLiteral(" not found"));
    // Another client's flow is refused, never reported as destroyed.
    if (r < 0)
        return r;
    Flow::destroy(flow);
    return KIV_OK;
}

int SessionService::sessionFlowGetSession(ClientSessionInfo& client, const uint64_t& flowHandle, uint64_t& handle)
{
    debug(QStringLiteral("SessionService::sessionFlowGetSession()"));
    Flow* flow = nullptr;
    if (const int r = resolveFlow(client, flowHandle, flow); r < 0)
        return r;
    handle = flow->getSessionHandle();
    return KIV_OK;
}

int SessionService::sessionFlowGet5Tuple(ClientSessionInfo& client, const uint64_t& handle, FiveTupleParams& tuple)
{
    debug(QStringLiteral("SessionService::sessionFlowGet5Tuple()"));
    Flow* flow = nullptr;
    if (const int r = resolveFlow(client, handle, flow); r < 0)
        return r;
    tuple.m0 = flow->getFiveTuple().getSource();
    tuple.m1 = flow->getFiveTuple().getDestination();
    tuple.m2 = flow->getFiveTuple().getProtocol();
    return KIV_OK;
}

int SessionService::sessionFlowSetAttr(ClientSessionInfo& client, const FlowAttrParams& params)
{
    debug(QStringLiteral("SessionService::sessionFlowSetAttr()"));
    Flow* flow = nullptr;
    if (const int r = resolveFlow(client, params.m0, flow); r < 0)
        return r;
    // The properties are captured before the write, so an update is raised only when they actually
    // change.
    const PropertyMap before = getFlowAttrProperties(flow->getEntry());
    // A view flow is refused whatever attributes are passed.
    if (!flow->isReadWrite())
        return KIV_ERR_PERMISSION_DENIED;
    if (const int r = flow->getEntry().setAttributes(params.m1); r < 0)
        return r;
    // The hook may be unset, and then no update is sent.
    const auto notifyUpdated = flowNotificationHooks().notifyUpdated;
    if (notifyUpdated && client.isExternal() && getFlowAttrProperties(flow->getEntry()) != before) {
        zf::FlowUpdated notification;
        fillFlowNotification(*flow, notification);
        notifyUpdated(client, notification);
    }
    return KIV_OK;
}

int SessionService::sessionFlowGetAttr(ClientSessionInfo& client, const uint64_t& handle, kiv_flow_attr_t& attr)
{
    debug(QStringLiteral("SessionService::sessionFlowGetAttr(0x") + handleText(handle) + QLatin1Char(')'));
    Flow* flow = nullptr;
    if (const int r = resolveFlow(client, handle, flow); r < 0)
        return r;
    // A failed copy of the attribute record is reported as KIV_ERR_NO_MEMORY.
    return copyXdrRecord(flow->getEntry().getAttributes(), attr) ? KIV_OK : KIV_ERR_NO_MEMORY;
}

} // namespace kiv
