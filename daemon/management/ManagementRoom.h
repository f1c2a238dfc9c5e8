#pragma once

namespace kiv {

struct RoomRegistry;

// The management plane's start rules (announcement, broker discovery) and its hook for the
// management stations that discovery finds.
void registerManagementRoom(RoomRegistry& rooms);

} // namespace kiv
