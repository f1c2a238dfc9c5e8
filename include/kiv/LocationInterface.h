#pragma once

#include "kiv.h"

namespace kiv {

class ClientSessionInfo;

// The locations learnt from the network.
class LocationInterface {
public:
    virtual ~LocationInterface() = default;
    virtual int getAll(ClientSessionInfo& session, kiv_location_list_t& locations) = 0; // 0x0201
    virtual int getBest(ClientSessionInfo& session, kiv_location_t& location) = 0;      // 0x0202
};

} // namespace kiv
