#pragma once

// IPv4 socket addresses in the API's address record.
#include "kiv.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace testaddr {

// The address in host order.
inline kiv_netaddr_t v4(uint32_t address, uint16_t port)
{
    kiv_netaddr_t a{};
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(address);
    return a;
}

// The address in dotted text.
inline kiv_netaddr_t v4(const char* text, uint16_t port)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return v4(ntohl(address.s_addr), port);
}

} // namespace testaddr
