#pragma once

namespace kiv {

struct RoomRegistry;

// The service-discovery service ("ServiceDiscovery", on unless [Services] says otherwise) and
// its DNS-SD backend, the protocol "DNS_SD".
void registerDiscoveryRoom(RoomRegistry& rooms);

} // namespace kiv
