/*
 * Declares the abstract calls for path-trace sessions, one for each function ID noted beside it.
 * Every call takes the client's ClientSessionInfo, returns an int result and writes any output
 * through a non-const reference argument. The three create calls each yield a 64-bit handle, which
 * destroySession, getFlow and getSessionStatus then take as input.
 */
#pragma once

#include "xdr/Tuple.h"
#include "kiv.h"

#include <cstdint>

namespace kiv {

class ClientSessionInfo;

// Path-trace sessions on flows.
class HopscanInterface {
public:
    using ReverseAutoParams = Tuple<uint64_t, kiv_hs_session_conf_t, kiv_hs_profile_conf_t, kiv_hs_reverse_discovery_conf_t>;
    using ReverseTargetedParams = Tuple<uint64_t, kiv_hs_session_conf_t, kiv_hs_profile_conf_t, kiv_hs_reverse_target_conf_t>;

    virtual ~HopscanInterface() = default;
    virtual int createSession(ClientSessionInfo& session, const kiv_hs_creation_tuple_t& tuple, uint64_t& handle) = 0; // 0x0601
    // Each reverse variant packs a 64-bit value with session and profile settings plus discovery
    // or target settings into one Tuple, in the order the alias lists them.
    virtual int createReverseSessionAuto(ClientSessionInfo& session, const ReverseAutoParams& params, uint64_t& handle) = 0; // 0x0602
    virtual int createReverseSessionTargeted(ClientSessionInfo& session, const ReverseTargetedParams& params,
                                             uint64_t& handle) = 0;                                                 // 0x0603
    virtual int destroySession(ClientSessionInfo& session, const uint64_t& handle) = 0;                            // 0x0604
    virtual int getFlow(ClientSessionInfo& session, const uint64_t& handle, uint64_t& flow) = 0;                   // 0x0605
    virtual int getSessionStatus(ClientSessionInfo& session, const uint64_t& handle, kiv_hs_status_t& status) = 0; // 0x0606
    virtual int getReport(ClientSessionInfo& session, const kiv_hs_report_info_t& info, kiv_hs_report_tuple_t& report) = 0; // 0x0607
};

} // namespace kiv
