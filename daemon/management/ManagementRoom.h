#pragma once

namespace kiv {

struct RoomRegistry;

// The management plane's start rules (endpoint, announcement, broker discovery) and the
// protocol manager's management registry.
void registerManagementRoom(RoomRegistry& rooms);

} // namespace kiv
