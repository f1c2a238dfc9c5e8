// Media sessions and their flows in the daemon.

#include "ApiHelpers.h"
#include "EventAttr.h"
#include "kiv/EventTable.h"
#include "kiv/SessionInterface.h"

#include <arpa/inet.h>

#include <cstring>

using namespace kiv;

namespace {

// Reads the first two bytes of the address as a raw family value in host order. It uses memcpy, so
// no alignment is assumed. createFlow only compares two such values for equality, so the byte
// order never matters.
uint16_t family(const kiv_netaddr_t& address)
{
    uint16_t value;
    std::memcpy(&value, &address, sizeof value);
    return value;
}

// The port sits at the same place in the IPv4 and the IPv6 layout.
uint16_t port(const kiv_netaddr_t& address)
{
    uint16_t value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&address) + 2, sizeof value);
    // The port bytes are in network order; ntohs turns them into the number that the zero check
    // and the log message use.
    return ntohs(value);
}

// The three public flow creators share this. readWrite is true for kiv_flow_create and
// kiv_flow_create_with_attr and false for kiv_flow_view_create. Every argument check runs before
// the client is looked up, so a bad argument is reported even before kiv_init().
kiv_err_t createFlow(kiv_handle_t session, const kiv_netaddr_t* local, const kiv_netaddr_t* remote, kiv_ip_protocol protocol,
                     const kiv_flow_attr_t* attr, bool readWrite, kiv_handle_t* flow)
{
    if (!flow)
        return refuse("kiv_flow[_view]_create: the flow handle is NULL");
    if (!local || !remote)
        return refuse("kiv_flow[_view]_create: local_addr or remote_addr cannot be NULL");
    if (!attr)
        return refuse("kiv_flow_create_with_attr: flow_attr is NULL");
    // Only TCP and UDP pass; any other protocol value is logged with its number and refused.
    if (protocol != KIV_IP_PROTOCOL_TCP && protocol != KIV_IP_PROTOCOL_UDP) {
        log_error(QStringLiteral("kiv_flow[_view]_create: un-supported protocol %1").arg(int32_t(protocol)));
        return KIV_ERR_INVALID_PARAMETER;
    }
    // Mixing an IPv4 address with an IPv6 one is refused before the ports are looked at.
    if (family(*local) != family(*remote))
        return refuse("kiv_flow[_view]_create: Inconsistent IP address family");
    // Either port being zero fails. For example, local port 5000 with remote port 0 is logged with
    // both numbers, 5000 and 0, and refused.
    if (port(*local) == 0 || port(*remote) == 0) {
        log_error(QStringLiteral("Flow cannot have port 0. Local address port %1. Remote address port %2").arg(port(*local)).arg(port(*remote)));
        return KIV_ERR_INVALID_PARAMETER;
    }
    KivClient* client = startedClient("kiv_flow[_view]_create: cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    // Bundles the session handle, both addresses, the protocol, the attribute record and the
    // access flag for the session interface. The caller's flow handle is passed on as the out
    // argument of sessionFlowCreate.
    const SessionInterface::FlowCreateParams params(session, *local, *remote, protocol, *attr, readWrite);
    return client->getSession()->sessionFlowCreate(client->getClientSession(), params, *flow);
}

// The flows made with default attributes.
kiv_err_t createDefaultFlow(kiv_handle_t session, const kiv_netaddr_t* local, const kiv_netaddr_t* remote,
                            kiv_ip_protocol protocol, bool readWrite, kiv_handle_t* flow)
{
    // Makes a temporary default attribute record. If it cannot be made, the call reports no memory
    // before any other argument is checked. The record is freed after createFlow whatever the
    // result.
    kiv_flow_attr_t* attr = nullptr;
    if (kiv_flow_attr_create(&attr) != KIV_OK)
        return KIV_ERR_NO_MEMORY;
    const kiv_err_t rc = createFlow(session, local, remote, protocol, attr, readWrite, flow);
    kiv_flow_attr_free(attr);
    return rc;
}

// One handle in, nothing out.
template <class Op>
kiv_err_t handleCall(const char* notStarted, Op op)
{
    // Without a started client it returns KIV_ERR_NO_INIT and passes the given text to
    // startedClient. Otherwise op receives the session interface and this client's session info,
    // and its result is returned unchanged.
    KivClient* client = startedClient(notStarted);
    if (!client)
        return KIV_ERR_NO_INIT;
    return op(*client->getSession(), client->getClientSession());
}

// The session and flow attribute getters share this. It rejects a null out pointer and requires a
// started client. It then lets getInto supply the record that get fills from the session
// interface.
template <class Attr, class Get>
kiv_err_t getAttr(const char* notStarted, Attr** attr, Get get)
{
    if (!attr)
        return refuse("get_attr: attr is NULL");
    KivClient* client = startedClient(notStarted);
    if (!client)
        return KIV_ERR_NO_INIT;
    return getInto(attr, [&](Attr& record) { return get(*client->getSession(), client->getClientSession(), record); });
}

// The attribute setters share this. It refuses a null record, then builds Params from the handle
// and the caller's record and hands it to set, whose result is returned.
template <class Params, class Attr, class Set>
kiv_err_t setAttr(const char* notStarted, kiv_handle_t handle, const Attr* attr, Set set)
{
    if (!attr)
        return refuse("set_attr: attr is NULL");
    KivClient* client = startedClient(notStarted);
    if (!client)
        return KIV_ERR_NO_INIT;
    return set(*client->getSession(), client->getClientSession(), Params(handle, *attr));
}

} // namespace

// A null out pointer and a null attribute are both refused before the client is looked up. The new
// session handle comes back through sessionCreate's out argument.
kiv_err_t kiv_session_create_with_attr(kiv_handle_t* session, const kiv_session_attr_t* attr)
{
    if (!session)
        return refuse("kiv_session_create(_with_attr): session is NULL");
    if (!attr)
        return refuse("kiv_session_create(_with_attr): attr is NULL");
    KivClient* client = startedClient("kiv_session_create(_with_attr) cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    return client->getSession()->sessionCreate(client->getClientSession(), *attr, *session);
}

// Works like the attribute variant but with a freshly made default record, which is freed
// afterwards. If that record cannot be made, the call returns KIV_ERR_NO_MEMORY.
kiv_err_t kiv_session_create(kiv_handle_t* session)
{
    kiv_session_attr_t* attr = nullptr;
    if (kiv_session_attr_create(&attr) != KIV_OK)
        return KIV_ERR_NO_MEMORY;
    const kiv_err_t rc = kiv_session_create_with_attr(session, attr);
    kiv_session_attr_free(attr);
    return rc;
}

kiv_err_t kiv_session_destroy(kiv_handle_t session)
{
    return handleCall("kiv_session_destroy cannot be called before kiv_init()",
                      [session](SessionInterface& s, ClientSessionInfo& c) { return s.sessionDestroy(c, session); });
}

kiv_err_t kiv_session_start(kiv_handle_t session)
{
    return handleCall("kiv_session_start cannot be called before kiv_init()",
                      [session](SessionInterface& s, ClientSessionInfo& c) { return s.sessionStart(c, session); });
}

kiv_err_t kiv_session_end(kiv_handle_t session)
{
    return handleCall("kiv_session_end cannot be called before kiv_init()",
                      [session](SessionInterface& s, ClientSessionInfo& c) { return s.sessionEnd(c, session); });
}

kiv_err_t kiv_session_get_flows(kiv_handle_t session, kiv_flow_list_t** flow_list)
{
    if (!flow_list)
        return refuse("kiv_session_get_flows: flow_list is NULL");
    KivClient* client = startedClient("kiv_session_get_flows cannot be called before kiv_init()");
    if (!client)
        return KIV_ERR_NO_INIT;
    // getInto manages the caller's list pointer; the lambda fills the list it is given from
    // sessionGetFlows for this session.
    return getInto(flow_list, [client, session](kiv_flow_list_t& list) {
        return client->getSession()->sessionGetFlows(client->getClientSession(), session, list);
    });
}

kiv_err_t kiv_session_get_attr(kiv_handle_t session, kiv_session_attr_t** attr)
{
    return getAttr("kiv_session_get_attr cannot be called before kiv_init()", attr, [session](SessionInterface& s, ClientSessionInfo& c, kiv_session_attr_t& r) { return s.sessionGetAttr(c, session, r); });
}

kiv_err_t kiv_session_set_attr(kiv_handle_t session, const kiv_session_attr_t* attr)
{
    return setAttr<SessionInterface::HandleAttrParams>("kiv_session_set_attr cannot be called before kiv_init()", session, attr, [](SessionInterface& s, ClientSessionInfo& c, const auto& p) {
        return s.sessionSetAttr(c, p);
    });
}

kiv_err_t kiv_flow_create(kiv_handle_t session, const kiv_netaddr_t* local_addr, const kiv_netaddr_t* remote_addr,
                          kiv_ip_protocol protocol, kiv_handle_t* flow)
{
    // Uses default attributes and readWrite true.
    return createDefaultFlow(session, local_addr, remote_addr, protocol, true, flow);
}

kiv_err_t kiv_flow_create_with_attr(kiv_handle_t session, const kiv_netaddr_t* local_addr, const kiv_netaddr_t* remote_addr,
                                    kiv_ip_protocol protocol, const kiv_flow_attr_t* flow_attr, kiv_handle_t* flow)
{
    return createFlow(session, local_addr, remote_addr, protocol, flow_attr, true, flow);
}

kiv_err_t kiv_flow_view_create(kiv_handle_t session, const kiv_netaddr_t* local_addr, const kiv_netaddr_t* remote_addr,
                               kiv_ip_protocol protocol, kiv_handle_t* flow)
{
    // Same as kiv_flow_create except that readWrite is false.
    return createDefaultFlow(session, local_addr, remote_addr, protocol, false, flow);
}

kiv_err_t kiv_flow_destroy(kiv_handle_t flow)
{
    return handleCall("kiv_flow_destroy cannot be called before kiv_init()",
                      [flow](SessionInterface& s, ClientSessionInfo& c) { return s.sessionFlowDestroy(c, flow); });
}

kiv_err_t kiv_flow_get_session(kiv_handle_t flow, kiv_handle_t* session_handle)
{
    if (!session_handle)
        return refuse("kiv_flow_get_session: session_handle is NULL");
    // The session handle is written only when the daemon call returns a non-negative code, so on
    // failure the caller's variable keeps its old value.
    return handleCall("kiv_flow_get_session cannot be called before kiv_init()", [flow, session_handle](SessionInterface& s, ClientSessionInfo& c) {
        uint64_t session = 0;
        const int rc = s.sessionFlowGetSession(c, flow, session);
        if (rc >= 0)
            *session_handle = session;
        return rc;
    });
}

kiv_err_t kiv_flow_get_5tuple(kiv_handle_t flow, kiv_netaddr_t* local_addr, kiv_netaddr_t* remote_addr, kiv_ip_protocol* protocol)
{
    if (!local_addr || !remote_addr || !protocol)
        return refuse("kiv_flow_get_5tuple: local_addr, remote_addr and/or protocol is NULL");
    // All three out pointers are checked before the client lookup. They are filled together, and
    // only when rc is non-negative; otherwise none of them changes.
    return handleCall("kiv_flow_get_5tuple cannot be called before kiv_init()", [&](SessionInterface& s, ClientSessionInfo& c) {
        SessionInterface::FiveTupleParams tuple;
        const int rc = s.sessionFlowGet5Tuple(c, flow, tuple);
        if (rc >= 0) {
            *local_addr = tuple.m0;
            *remote_addr = tuple.m1;
            *protocol = tuple.m2;
        }
        return rc;
    });
}

kiv_err_t kiv_flow_get_attr(kiv_handle_t flow, kiv_flow_attr_t** attr)
{
    return getAttr("kiv_flow_get_attr cannot be called before kiv_init()", attr, [flow](SessionInterface& s, ClientSessionInfo& c, kiv_flow_attr_t& r) { return s.sessionFlowGetAttr(c, flow, r); });
}

kiv_err_t kiv_flow_set_attr(kiv_handle_t flow, const kiv_flow_attr_t* attr)
{
    return setAttr<SessionInterface::FlowAttrParams>("kiv_flow_set_attr cannot be called before kiv_init()", flow, attr, [](SessionInterface& s, ClientSessionInfo& c, const auto& p) {
        return s.sessionFlowSetAttr(c, p);
    });
}

void kiv_flow_list_free(kiv_flow_list_t* list) { freeRecord(list); }

kiv_err_t kiv_event_attr_flow_destroyed_handler_set(kiv_event_attr_t* attr, kiv_event_flow_destroyed_handler handler)
{
    // A null attr returns the error code directly.
    if (!attr)
        return KIV_ERR_INVALID_PARAMETER;
    // With a null handler, wrapped stays null and setSubscription receives that null with the
    // flow-destroyed event code. A non-null handler is wrapped so the flow handle is unpacked from
    // each notification.
    EventHandler* wrapped = nullptr;
    if (handler)
        wrapped = makeEventHandler([handler](const kiv_event_notification& n, kiv_event_ctx ctx) {
            // A notification without a flow payload still reaches the handler, with flow 0.
            const uint64_t* flow = EventRow<uint64_t>::payload(n);
            handler(n.event, flow ? *flow : 0, ctx);
        });
    attr->setSubscription(wrapped, EventRow<uint64_t>::code);
    return KIV_OK;
}
