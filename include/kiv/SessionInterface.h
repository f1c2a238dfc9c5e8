#pragma once

#include "xdr/Tuple.h"
#include "kiv.h"

#include <cstdint>

namespace kiv {

class ClientSessionInfo;

// Media sessions and their flows. Slot order is this interface's own, not that of the IDs.
class SessionInterface {
public:
    using HandleAttrParams = Tuple<uint64_t, kiv_session_attr_t>;
    using FlowAttrParams = Tuple<uint64_t, kiv_flow_attr_t>;
    // Session, local address, remote address, protocol, attributes, read/write (false: a view).
    using FlowCreateParams = Tuple<uint64_t, kiv_netaddr_t, kiv_netaddr_t, kiv_ip_protocol, kiv_flow_attr_t, bool>;
    // Local address, remote address, protocol.
    using FiveTupleParams = Tuple<kiv_netaddr_t, kiv_netaddr_t, kiv_ip_protocol>;

    virtual ~SessionInterface() = default;
    virtual int sessionCreate(ClientSessionInfo& session, const kiv_session_attr_t& attr, uint64_t& handle) = 0; // 0x0401
    virtual int sessionDestroy(ClientSessionInfo& session, const uint64_t& handle) = 0;                        // 0x0402
    virtual int sessionSetAttr(ClientSessionInfo& session, const HandleAttrParams& params) = 0;                // 0x040C
    virtual int sessionGetAttr(ClientSessionInfo& session, const uint64_t& handle, kiv_session_attr_t& attr) = 0; // 0x040D
    virtual int sessionStart(ClientSessionInfo& session, const uint64_t& handle) = 0;                          // 0x0403
    virtual int sessionEnd(ClientSessionInfo& session, const uint64_t& handle) = 0;                            // 0x0404
    virtual int sessionGetFlows(ClientSessionInfo& session, const uint64_t& handle, kiv_flow_list_t& flows) = 0; // 0x0405
    virtual int sessionFlowCreate(ClientSessionInfo& session, const FlowCreateParams& params, uint64_t& flow) = 0; // 0x0406
    virtual int sessionFlowDestroy(ClientSessionInfo& session, const uint64_t& flow) = 0;                      // 0x0407
    virtual int sessionFlowGetSession(ClientSessionInfo& session, const uint64_t& flow, uint64_t& handle) = 0; // 0x0408
    virtual int sessionFlowGet5Tuple(ClientSessionInfo& session, const uint64_t& flow, FiveTupleParams& tuple) = 0;  // 0x0409
    virtual int sessionFlowSetAttr(ClientSessionInfo& session, const FlowAttrParams& params) = 0;             // 0x040A
    virtual int sessionFlowGetAttr(ClientSessionInfo& session, const uint64_t& flow, kiv_flow_attr_t& attr) = 0; // 0x040B
};

} // namespace kiv
