/*
 * Abstract interface for thresholds: creation fills a 64-bit handle by reference, destruction
 * later takes that handle back, and each call returns an int result.
 */
#pragma once

#include "kiv.h"

#include <cstdint>

namespace kiv {

class ClientSessionInfo;

// Thresholds on monitor reports.
class ThresholdInterface {
public:
    virtual ~ThresholdInterface() = default;
    virtual int createThreshold(ClientSessionInfo& session, const kiv_thresh_creation_tuple_t& tuple, uint64_t& handle) = 0; // 0x0B01
    virtual int destroyThreshold(ClientSessionInfo& session, const uint64_t& handle) = 0;                                 // 0x0B02
};

} // namespace kiv
