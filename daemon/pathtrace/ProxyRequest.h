#pragma once

// The proxy request of a reverse trace: an XML string naming the target, the flow reversed,
// the inner request and the session's timing.
#include "flowrecord/ByteReader.h"
#include "flowrecord/FlowRecord.h"

#include "kiv.h"

#include <QByteArray>
#include <QString>

#include <sys/socket.h>

namespace kiv {

class FiveTuple;

// Appends the request string; for the video-monitoring profiles the reverse session's template
// is built into templateRecord.
void kiv_hs_encode_proxy_request(const sockaddr_storage& target, const FiveTuple& flow,
                                 const kiv_hs_profile_conf_t& profile, const kiv_hs_session_conf_t& session,
                                 NFv9::TemplateRecord& templateRecord, QByteArray& array);

// False (logged) for a string that is not well-formed, lacks an element, or carries a number
// out of its field's range.
bool parseProxyRequest(ByteReader& reader, sockaddr_storage& target, FiveTuple& flow, kiv_hs_session_conf_t& session,
                       QString& innerType, QString& innerRequest);

} // namespace kiv
