/*
 * Implements the path-trace service. Client functions create initiator sessions (plain, reverse
 * with discovery, or reverse targeted) on one of the client's flows, destroy them, and read their
 * flow, status and reports; the VORP transport asks the service for responder sessions. Limits
 * come from the DynConf "Hopscan" group and are kept in a statistics object shared with every
 * session the service creates. Sessions live in per-client HandleManager<HSSession> tables, and
 * destroyInTable takes a session out, notifies external owners, and then cleans it up or deletes
 * it. Session signals become subscription events only while SessionPlace confirms that the owner
 * still holds the session, and instance() publishes the running service for destroyHandleObject.
 */
#include "pathtrace/HopscanService.h"

#include "pathtrace/HSResponderSession.h"
#include "pathtrace/HSSession.h"
#include "pathtrace/HopscanStatistics.h"
#include "pathtrace/HopscanYang.h"
#include "pathtrace/PathTracePacket.h"
#include "pathtrace/SystemInfo.h"

#include "core/Flow.h"
#include "core/HandleManager.h"
#include "core/Notification.h"
#include "core/ProtocolManager.h"
#include "core/Server.h"
#include "core/SubscriptionRegistry.h"

#include "capi/NetAddr.h"
#include "config/DynConf.h"
#include "kiv/ServiceRegistration.h"
#include "log/Logger.h"
#include "yang/HopscanEndpoint.h"

#include <QHostAddress>

#include <vector>

namespace kiv {

namespace {

// No "0x" prefix is added; the log lines put it in front themselves.
QString hex(quint64 value)
{
    return QString::number(value, 16);
}

// Falls back to def when DynConf has not been initialised, so the service can be built before any
// configuration is loaded.
uint32_t hopscanSetting(const char* key, uint32_t def)
{
    return DynConf::initialized() ? DynConf::instance().getUInt32(QStringLiteral("Hopscan"), QLatin1String(key), def)
                                  : def;
}

// Both endpoints must be IPv4; one IPv6 address is enough to fail the check.
bool isIPv4(const FiveTuple& tuple)
{
    return tuple.getSource().ss_family == AF_INET && tuple.getDestination().ss_family == AF_INET;
}

bool isMulticast(const FiveTuple& tuple)
{
    return tuple.getSourceAddress().isMulticast() || tuple.getDestinationAddress().isMulticast();
}

// Set at the end of the constructor and cleared by the destructor only if it still points to that
// instance. It is null whenever no service is running.
HopscanService* runningService = nullptr;

} // namespace

HopscanService* HopscanService::instance()
{
    return runningService;
}

HopscanService::HopscanService(ClientManager& clientManager, ProtocolManager& protocolManager)
    : ServiceImpl(clientManager, protocolManager)
    , _logger(hsLogger())
    , _statistics(std::make_shared<HopscanStatistics>())
    , _vorp(protocolManager.getServiceDispatcher(), protocolManager.getProtocolDispatcher())
    , _protocolManager(protocolManager)
{
    contract::registerHopscanClientFunctions(_clientFunctions, this);
    if (isServerRunning())
        SystemInfo::instance().startSampling();
    _vorp.setResponderObserver(this);
    // The defaults are 30 initiator sessions per client and 30 responder sessions in total.
    _statistics->write(HopscanStatistics::InitiatorSessionsPerClient, hopscanSetting("clientlimits.init_session", 30));
    _statistics->write(HopscanStatistics::ResponderSessionsAllowed, hopscanSetting("globallimits.resp_session", 30));
    uint32_t cache = hopscanSetting("max_report_cached_per_session", 10);
    // 0 is refused here and replaced by the default of 10.
    if (cache == 0) {
        // A session asking for 0 reports gets this many: a ring needs at least one slot.
        KIV_LOG(_logger, Logger::error, QStringLiteral("[Hopscan] max_report_cached_per_session must be at least 1; 10 is used"));
        cache = 10;
    }
    _statistics->write(HopscanStatistics::MaxReportCachedPerSession, cache);
    // The total is the per-client initiator limit plus the responder limit: 30 + 30 = 60 with the
    // defaults.
    _statistics->write(HopscanStatistics::SessionsSupported,
                       _statistics->read(HopscanStatistics::InitiatorSessionsPerClient)
                           + _statistics->read(HopscanStatistics::ResponderSessionsAllowed));
    announceNotificationStream(hsep::moduleName);
    // Published last, so instance() hands out the service only once every limit has been written.
    runningService = this;
}

HopscanService::~HopscanService()
{
    if (runningService == this)
        runningService = nullptr;
    // The transport must stop calling back into this object before the rest of it is torn down.
    _vorp.setResponderObserver(nullptr);
    // Initiator sessions outlive the service in their clients' tables: they lose the transport
    // now, and their later destruction finds the service gone.
    for (HandleManager<HSSession>* table : HandleManager<HSSession>::allManagers(true))
        for (const auto& entry : table->objects())
            entry.second->detachTransport();
    // _self was handed to each responder session at creation.
    _self.clear();
}

// Only the non-requestor role is served. It becomes a session without reverse configuration, since
// ReverseConf() is default-constructed.
int HopscanService::createSession(ClientSessionInfo& client, const kiv_hs_creation_tuple_t& tuple, uint64_t& handle)
{
    handle = 0;
    if (tuple.is_requestor) {
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("HopscanService::createSession: HSRequestor is not available, reverse Hopscan feature "
                               "of Hopscan 3.0 use instead."));
        return KIV_ERR_SERVICE_UNAVAILABLE;
    }
    return createSessionImpl(client, tuple.flow_handle, tuple.session_conf, tuple.profile_conf, ReverseConf(), handle);
}

// Looks the flow up in the client's own table only, and requires both of its addresses to be IPv4.
// operation only names the caller in the log.
int HopscanService::reverseFlowCheck(ClientSessionInfo& client, uint64_t flowHandle, const char* operation)
{
    Flow* flow = nullptr;
    if (const int r = HandleManager<Flow>::of(client).lookup(flowHandle, flow); r < 0)
        return r;
    if (!isIPv4(flow->getFiveTuple())) {
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("HopscanService::") + QLatin1String(operation)
                    + QStringLiteral(": can only be created for IPv4 flows"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    return KIV_OK;
}

// Field order follows the management side: m0 is the flow, m1 the session configuration, m2 the
// profile and m3 the reverse-specific part.
int HopscanService::createReverseSessionAuto(ClientSessionInfo& client, const ReverseAutoParams& in, uint64_t& handle)
{
    handle = 0;
    const uint64_t flowHandle = in.m0;
    if (const int r = reverseFlowCheck(client, flowHandle, "createReverseSessionAuto"); r < 0)
        return r;
    ReverseConf reverse;
    reverse.type = ReverseConf::Discovery;
    reverse.discoveryTimeoutS = in.m3.discovery_timeout_s;
    return createSessionImpl(client, flowHandle, in.m1, in.m2, reverse, handle);
}

int HopscanService::createReverseSessionTargeted(ClientSessionInfo& client, const ReverseTargetedParams& in,
                                                 uint64_t& handle)
{
    handle = 0;
    const uint64_t flowHandle = in.m0;
    if (const int r = reverseFlowCheck(client, flowHandle, "createReverseSessionTargeted"); r < 0)
        return r;
    ReverseConf reverse;
    reverse.type = ReverseConf::Target;
    // The proxy address is stored as a sockaddr_storage in the reverse configuration.
    reverse.proxy = NetAddr(in.m3.proxy_addr).storage();
    return createSessionImpl(client, flowHandle, in.m1, in.m2, reverse, handle);
}

// The checks run in this order: flow lookup in the client's table, IPv4, not multicast, RSVP
// registered, configuration check, then admission. The session is built only after all of them
// pass. The first failing check decides the error code returned.
int HopscanService::createSessionImpl(ClientSessionInfo& client, uint64_t flowHandle,
                                      const kiv_hs_session_conf_t& session, const kiv_hs_profile_conf_t& profile,
                                      const ReverseConf& reverse, uint64_t& handle)
{
    KIV_LOG(_logger, Logger::info,
            QStringLiteral("HopscanService::createSession(flow=0x") + hex(flowHandle) + QLatin1Char(')'));
    handle = 0;
    Flow* flow = nullptr;
    if (const int r = HandleManager<Flow>::of(client).lookup(flowHandle, flow); r < 0)
        return r;
    if (!isIPv4(flow->getFiveTuple())) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("HopscanService::createSession: can only be created for IPv4 flows"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (isMulticast(flow->getFiveTuple())) {
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("HopscanService::createSession: Hopscan on a multicast flow is not supported"));
        return KIV_ERR_INVALID_PARAMETER;
    }
    if (!_protocolManager.getInstance(QStringLiteral("RSVP"))) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("HopscanService::createSession: RSVP protocol is not registered"));
        return KIV_ERR_SERVICE_UNAVAILABLE;
    }
    // checkSessionConfiguration returns an empty string when the configuration is accepted, or the
    // reason it is not.
    if (const QString error = checkSessionConfiguration(session, profile, reverse, flow->getFiveTuple(), *_statistics);
        !error.isEmpty()) {
        KIV_LOG(_logger, Logger::error, QStringLiteral("HopscanService::createSession: ") + error);
        return KIV_ERR_INVALID_PARAMETER;
    }
    // Admission raises the InitiatorSessions counter before the session is constructed.
    if (!admitInitiatorSession(client))
        return KIV_ERR_NO_RESOURCES;
    auto* hs = new HSSession(_statistics, _vorp, client, _clientDispatcher, *flow, session, profile, reverse);
    // On activation failure the session's handle is removed from the client's table before the
    // object is deleted, so no handle points to freed memory.
    if (const int r = hs->activate(); r < 0) {
        HandleManager<HSSession>::of(client).remove(hs->getHandle());
        delete hs;
        return r;
    }
    handle = hs->getHandle();
    // UniqueConnection keeps a flow that carries several sessions connected only once.
    connect(flow, &Flow::flowDeletionPending, this, &HopscanService::flowDeletionPending, Qt::UniqueConnection);
    connect(hs, &HSSession::reportReady, this, &HopscanService::onReportReady);
    connect(hs, &HSSession::sessionFailed, this, &HopscanService::onSessionFailed);
    connect(hs, &HSSession::routeChanged, this, &HopscanService::onRouteChanged);
    // Only external clients get this notification. The configuration is attached only when both
    // the profile and the reverse conversion succeed; otherwise the notification goes out without
    // it.
    if (client.isExternal()) {
        hsep::HopscanCreated notification;
        fillGrouping(notification, *hs);
        hsep::HopscanCreated::HsConfig config;
        sessionConfToYang(hs->getSessionConf(), config.getHsSessionParamGrouping());
        if (profileConfToYang(hs->getProfileConf(), config.getHsProfileConfGrouping())
            && reverseConfToYang(hs->getReverseConf(), config.getHsReverseConfGrouping()))
            notification.setHsConfig(config);
        sendNotification(client, notification);
    }
    return KIV_OK;
}

// Fills the client, media session, flow and session index fields shared by the created, destroyed
// and report-ready notifications.
template <class N>
void HopscanService::fillGrouping(N& notification, const HSSession& session)
{
    hsep::HopscanNotifGrouping& g = notification.getHopscanNotifGrouping();
    g.getClientIdGrouping().setClientId(session.getOwnerId());
    g.getSessionIdGrouping().setSessionId(session.getMediaSessionHandle());
    g.getFlowIdGrouping().setFlowId(session.getFlowHandle());
    g.setSessionIndex(session.getHandle());
}

// Counts the sessions already in the client's table. With a limit of 30, a client holding 29 is
// admitted and a client holding 30 is refused.
bool HopscanService::admitInitiatorSession(ClientSessionInfo& client)
{
    const uint64_t limit = _statistics->read(HopscanStatistics::InitiatorSessionsPerClient);
    if (uint64_t(HandleManager<HSSession>::of(client).size()) < limit) {
        _statistics->increment(HopscanStatistics::InitiatorSessions);
        return true;
    }
    KIV_LOG(_logger, Logger::warn,
            QStringLiteral("Reached maximum number of HS initiator sessions (limit is ") + QString::number(limit)
                + QLatin1Char(')'));
    return false;
}

// Global counter shared by all responders. It is raised here on admission, and the check only
// compares it with the configured limit.
bool HopscanService::admitResponderSession()
{
    const uint64_t limit = _statistics->read(HopscanStatistics::ResponderSessionsAllowed);
    if (_statistics->read(HopscanStatistics::ResponderSessions) < limit) {
        _statistics->increment(HopscanStatistics::ResponderSessions);
        return true;
    }
    KIV_LOG(_logger, Logger::warn,
            QStringLiteral("Reached maximum number of HS responder sessions (limit is ") + QString::number(limit)
                + QLatin1Char(')'));
    return false;
}

// The lookup covers only the caller's own table, so a client cannot destroy another client's
// session this way.
int HopscanService::destroySession(ClientSessionInfo& client, const uint64_t& handle)
{
    KIV_LOG(_logger, Logger::info, QStringLiteral("HopscanService::destroySession(hs=0x") + hex(handle) + QLatin1Char(')'));
    HSSession* session = nullptr;
    HandleManager<HSSession>& table = HandleManager<HSSession>::of(client);
    if (const int r = table.lookup(handle, session); r < 0)
        return r;
    destroyInTable(client, table, session);
    return KIV_OK;
}

void HopscanService::destroyInTable(ClientSessionInfo& client, HandleManager<HSSession>& table, HSSession* session)
{
    // The session is taken out of the table before anything else, so later lookups miss it. A
    // mismatch is only logged, and the destruction still goes on.
    if (table.take(session->getHandle()) != session)
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("HopscanService::destroySession Failed to deregister this hopscansession from the "
                               "handle manager"));
    // The notification is sent while the session still exists, because fillGrouping reads its
    // fields.
    if (client.isExternal()) {
        hsep::HopscanDestroyed notification;
        fillGrouping(notification, *session);
        sendNotification(client, notification);
    }
    if (session->isCleanedUp())
        delete session;
    else
        session->cleanup(); // not in the table any more: it deletes itself from the event loop
}

int HopscanService::getFlow(ClientSessionInfo& client, const uint64_t& handle, uint64_t& flow)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("HopscanService::getFlow(hs=0x") + hex(handle) + QLatin1Char(')'));
    flow = 0;
    HSSession* session = nullptr;
    if (const int r = HandleManager<HSSession>::of(client).lookup(handle, session); r < 0)
        return r;
    flow = session->getFlowHandle();
    return KIV_OK;
}

// The defaults are written before the lookup, so a failed lookup still leaves NONE and a null
// string.
int HopscanService::getSessionStatus(ClientSessionInfo& client, const uint64_t& handle, kiv_hs_status_t& status)
{
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("HopscanService::getSessionStatus(hs=0x") + hex(handle) + QLatin1Char(')'));
    status.activity = KIV_HS_ACTIVITY_STATUS_NONE;
    status.status_string = nullptr;
    HSSession* session = nullptr;
    if (const int r = HandleManager<HSSession>::of(client).lookup(handle, session); r < 0)
        return r;
    session->getStatus(status);
    return KIV_OK;
}

// report.report stays null unless the session supplies a report for this sequence number. A
// negative result is logged and returned as it is.
int HopscanService::getReport(ClientSessionInfo& client, const kiv_hs_report_info_t& info, kiv_hs_report_tuple_t& report)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("HopscanService::getReport()"));
    report.report = nullptr;
    HSSession* session = nullptr;
    if (const int r = HandleManager<HSSession>::of(client).lookup(info.hs_handle, session); r < 0)
        return r;
    const int r = session->getReport(info.seq_number, report.report);
    if (r < 0)
        KIV_LOG(_logger, Logger::error,
                QStringLiteral("HopscanService::getReport: ") + QString::number(info.seq_number)
                    + QStringLiteral(" not found"));
    return r;
}

// A null return refuses the VORP session, and each refusal is counted.
VORPClientBase* HopscanService::createResponderSession(VORPSession* session)
{
    if (!admitResponderSession()) {
        _statistics->increment(HopscanStatistics::ResponderSessionsRefused);
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("Cannot create a new Hopscan Responder session because we reached a limit in the "
                               "number of sessions."));
        return nullptr;
    }
    return new HSResponderSession(_clientDispatcher, _self, _statistics, _vorp, session);
}

// Copies the session pointers first because destroyInTable removes entries from the table being
// walked. Each session is checked again before it is destroyed, since an earlier destroy may
// already have taken it out.
int HopscanService::clientGone(ClientSessionInfo& client)
{
    HandleManager<HSSession>* table = HandleManager<HSSession>::find(client);
    if (!table)
        return KIV_OK;
    std::vector<HSSession*> sessions;
    for (const auto& entry : table->objects())
        sessions.push_back(entry.second);
    for (HSSession* session : sessions)
        if (table->get(session->getHandle()) == session)
            destroyInTable(client, *table, session);
    return KIV_OK;
}

namespace {

// What an event needs to find its session again without touching it: a receiver may end the
// session or its owner while the event is delivered.
struct SessionPlace {
    // Records the owner, the owner's id, the table, the handle and the session pointer as plain
    // values. held() compares them and never dereferences the session.
    explicit SessionPlace(const HSSession& session)
        : owner(&session.getOwner())
        , ownerId(session.getOwnerId())
        , table(session.table())
        , handle(session.getHandle())
        , session(&session)
    {
    }
    // The owner still exists and still holds the session.
    bool held() const
    {
        // Each step dereferences only what the step before it confirmed. The id must still resolve
        // to the same owner object, that owner's table must still be this table, and the table
        // must map the handle to the same session.
        return ClientSessionInfo::getClientSessionInfo(ownerId) == owner && table
            && HandleManager<HSSession>::find(*owner) == table && table->get(handle) == session;
    }
    const ClientSessionInfo* owner;
    uint32_t ownerId;
    const HandleManager<HSSession>* table;
    Handle handle;
    const HSSession* session;
};

} // namespace

// Logs the dropped event with the session handle and the owner id, and returns false when the
// owner no longer holds the session.
bool HopscanService::ownerHolds(const HSSession& session, const char* event) const
{
    if (SessionPlace(session).held())
        return true;
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("HopscanService: ") + QLatin1String(event) + QStringLiteral(" of session 0x")
                + hex(session.getHandle()) + QStringLiteral(" dropped: its owner ") + QString::number(session.getOwnerId())
                + QStringLiteral(" is gone"));
    return false;
}

void HopscanService::onReportReady(HSSession* session, const kiv_hs_report_info_t& info)
{
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("HopscanService::onReportReady(hs=0x") + hex(session->getHandle()) + QLatin1Char(')'));
    if (!ownerHolds(*session, "report"))
        return;
    const SessionPlace place(*session);
    // The place is captured before the dispatch, so the check afterwards needs only the stored
    // values and not the session.
    _clientManager.getSubscriptionRegistry().dispatch(KIV_EVENT_HS_REPORT_READY, info, place.ownerId);
    // A receiver may have ended the session or its owner.
    if (!place.held())
        return;
    if (session->getOwner().isExternal()) {
        hsep::HopscanReportReady notification;
        fillGrouping(notification, *session);
        // For example, session 5 and sequence 12 give
        // "hopscan-endpoint/hopscan/session:[5]/hs-report:[12]".
        notification.setHsReportUri(QStringLiteral("hopscan-endpoint/hopscan/session:[")
                                    + QString::number(session->getHandle()) + QStringLiteral("]/hs-report:[")
                                    + QString::number(info.seq_number) + QLatin1Char(']'));
        sendNotification(session->getOwner(), notification);
    }
}

void HopscanService::onSessionFailed(HSSession* session, const kiv_hs_status_t& status)
{
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("HopscanService::onSessionFailed(hs=0x") + hex(session->getHandle()) + QLatin1Char(')'));
    if (!ownerHolds(*session, "failure"))
        return;
    kiv_hs_statusevent_t event{};
    event.hs_handle = session->getHandle();
    event.activity = status.activity;
    // The event borrows the status's string and does not copy it.
    event.status_string = status.status_string;
    _clientManager.getSubscriptionRegistry().dispatch(KIV_EVENT_HS_FAILED, event, session->getOwnerId());
}

void HopscanService::onRouteChanged(HSSession* session)
{
    KIV_LOG(_logger, Logger::info,
            QStringLiteral("HopscanService::onRouteChanged(hs=0x") + hex(session->getHandle()) + QLatin1Char(')'));
    if (!ownerHolds(*session, "route change"))
        return;
    kiv_hs_statusevent_t event{};
    event.hs_handle = session->getHandle();
    // A route change is always dispatched with the ACTIVE activity.
    event.activity = KIV_HS_ACTIVITY_STATUS_ACTIVE;
    _clientManager.getSubscriptionRegistry().dispatch(KIV_EVENT_HS_ROUTE_CHANGE, event, session->getOwnerId());
}

void HopscanService::flowDeletionPending(ClientSessionInfo* client, Flow* flow)
{
    // A flow deletion with no client has no table to search.
    if (!client)
        return;
    // The handles are collected first because each destroy removes entries from the table. Each
    // destroy then goes through the client dispatcher's HopscanDestroySession call rather than
    // through destroyInTable directly.
    std::vector<Handle> handles;
    if (HandleManager<HSSession>* table = HandleManager<HSSession>::find(*client))
        for (const auto& entry : table->objects())
            if (entry.second->getFlowHandle() == flow->getHandle())
                handles.push_back(entry.first);
    for (Handle handle : handles)
        _clientDispatcher.call(*client, fid::HopscanDestroySession, uint64_t(handle));
}

// A session the table still holds when its client goes. While the table is disposed it is no
// longer reachable through the client, so 0x0604 is only asked when it is; otherwise the
// service's own destroy runs on the table, and without a service (shutting down) the session
// leaves the table itself. Either way the table shrinks.
void destroyHandleObject(HSSession* session)
{
    // Read before requestDestroy, because after that call the session may no longer be held by
    // anyone.
    HandleManager<HSSession>* table = session->table();
    const Handle handle = session->getHandle();
    ClientSessionInfo& owner = session->getOwner();
    if (table && HandleManager<HSSession>::find(owner) == table) {
        session->requestDestroy();
        // If the request took the session out of the table, the work is already done.
        if (table->get(handle) != session)
            return;
    }
    // The table was disposed, or it still holds the session after the request. Only the second
    // case goes on to the service or to the fallback below.
    if (!table || table->get(handle) != session)
        return;
    if (HopscanService* service = HopscanService::instance()) {
        service->destroyInTable(owner, *table, session);
        return;
    }
    // Fallback with no service running: the session leaves the table, is cleaned up if needed, and
    // is deleted here directly.
    table->remove(handle);
    if (!session->isCleanedUp())
        session->cleanup(false);
    delete session;
}

} // namespace kiv
