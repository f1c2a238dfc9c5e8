#pragma once

#include "kiv.h"

#include <QString>

#include <sys/socket.h>

namespace kiv {

class FiveTuple;
class HopscanStatistics;

// How an initiator session runs back along the flow: not at all, discovering the far end within
// a time-out, or through a given proxy.
struct ReverseConf {
    enum Type { None = 0, Discovery = 1, Target = 2 };
    Type type = None;
    uint32_t discoveryTimeoutS = 0; // Discovery
    sockaddr_storage proxy{};       // Target
    bool isReverse() const { return type != None; }
};

// The first rule a session configuration breaks, as a text naming the field and the value;
// empty when it breaks none.
QString checkSessionConfiguration(const kiv_hs_session_conf_t& session, const kiv_hs_profile_conf_t& profile,
                                  const ReverseConf& reverse, const FiveTuple& flow,
                                  const HopscanStatistics& statistics);

} // namespace kiv
