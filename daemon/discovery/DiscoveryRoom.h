#pragma once

namespace kiv {

struct RoomRegistry;

// The service-discovery service ("ServiceDiscovery", on unless [Services] says otherwise).
void registerDiscoveryRoom(RoomRegistry& rooms);

} // namespace kiv
