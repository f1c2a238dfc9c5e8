#pragma once

#include "xdr/Tuple.h"
#include "kiv.h"

#include <cstdint>

namespace kiv {

class ClientSessionInfo;

// Metadata attributes of flows, in the older and the current record format.
class MetadataInterface {
public:
    using SetAttrsOldParams = Tuple<uint64_t, kiv_md_attr_list_t>;
    using SetAttrsParams = Tuple<uint64_t, kiv_md_attribute_list_t>;

    virtual ~MetadataInterface() = default;
    virtual int setFlowAttrsOld(ClientSessionInfo& session, const SetAttrsOldParams& params) = 0;                     // 0x0901
    virtual int getFlowAttrsOld(ClientSessionInfo& session, const uint64_t& flow, kiv_md_attr_list_t& attrs) = 0;     // 0x0902
    virtual int setFlowAttributes(ClientSessionInfo& session, const SetAttrsParams& params) = 0;                      // 0x0904
    virtual int getFlowAttributes(ClientSessionInfo& session, const uint64_t& flow, kiv_md_attribute_list_t& attrs) = 0; // 0x0905
    virtual int clearFlowAttributes(ClientSessionInfo& session, const uint64_t& flow) = 0;                           // 0x0903
};

} // namespace kiv
