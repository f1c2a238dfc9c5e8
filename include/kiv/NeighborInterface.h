/*
 * Declares the abstract calls for layer-2 neighbours, endpoint identity, application data and SNMP
 * settings, one for each function ID noted beside it. Each call takes the client's
 * ClientSessionInfo and returns an int result. Getters fill a reference argument and setters take
 * a const one.
 */
#pragma once

#include "kiv.h"

#include <cstdint>

namespace kiv {

class ClientSessionInfo;

// Layer-2 neighbours, the endpoint's identity and the applications' needs.
class NeighborInterface {
public:
    virtual ~NeighborInterface() = default;
    virtual int getNeighbors(ClientSessionInfo& session, kiv_nghbr_list_t& neighbors) = 0;                        // 0x0101
    // Takes a 64-bit interface value and fills the same list type as getNeighbors.
    virtual int getNeighborByIf(ClientSessionInfo& session, const uint64_t& netif, kiv_nghbr_list_t& neighbors) = 0; // 0x0102
    virtual int getEndpointInfo(ClientSessionInfo& session, kiv_endpoint_info_t& info) = 0;                       // 0x0103
    virtual int setEndpointInfo(ClientSessionInfo& session, const kiv_endpoint_info_t& info) = 0;                 // 0x0104
    virtual int setAppInfo(ClientSessionInfo& session, const kiv_app_info_impl_t& info) = 0;                      // 0x0105
    // Reads and writes the same list type as setAppTlvs, so a list that was read can be passed
    // back.
    virtual int getAppTlvs(ClientSessionInfo& session, kiv_app_spec_tlv_list_t& tlvs) = 0;                        // 0x0106
    virtual int setAppTlvs(ClientSessionInfo& session, const kiv_app_spec_tlv_list_t& tlvs) = 0;                  // 0x0107
    virtual int setSnmpInfo(ClientSessionInfo& session, const kiv_nghbr_snmp_info_t& info) = 0;                   // 0x0108
};

} // namespace kiv
