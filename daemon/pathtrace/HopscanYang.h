#pragma once

#include "pathtrace/SessionConfiguration.h"

#include "yang/HopscanBase.h"
#include "kiv.h"

namespace kiv {

// A trace's timing as the management plane shows it.
void sessionConfToYang(const kiv_hs_session_conf_t& session, hsbase::HsSessionParamGrouping& grouping);
// The profile as its choice case (VM-RTP with its clock-rate pairs); false for a profile type
// without a case or a clock-rate text that does not read as pairs.
bool profileConfToYang(const kiv_hs_profile_conf_t& profile, hsbase::HsProfileConfGrouping& grouping);
// The reverse choice: the proxy's address or the discovery time-out; nothing for a forward trace.
bool reverseConfToYang(const ReverseConf& reverse, hsbase::HsReverseConfGrouping& grouping);

} // namespace kiv
