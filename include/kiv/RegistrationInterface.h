#pragma once

#include "kiv.h"

#include <cstdint>

namespace kiv {

class ClientSessionInfo;

// Service registration between endpoints; the results come as events.
class RegistrationInterface {
public:
    virtual ~RegistrationInterface() = default;
    virtual int request(ClientSessionInfo& session, const kiv_reg_request_attr_impl_t& request) = 0; // 0x0801
    virtual int cancel(ClientSessionInfo& session, const kiv_reg_cancel_attr_t& cancel) = 0;        // 0x0802
    virtual int closeRequest(ClientSessionInfo& session, const uint64_t& request) = 0;              // 0x0803
    virtual int respond(ClientSessionInfo& session, const kiv_reg_response_attr_t& response) = 0;   // 0x0804
    virtual int closeServing(ClientSessionInfo& session, const uint64_t& request) = 0;              // 0x0805
};

} // namespace kiv
