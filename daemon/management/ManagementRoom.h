#pragma once

namespace kiv {

struct RoomRegistry;

// The management plane's start rules (the endpoint, announcement, broker discovery), its hook
// for the management stations that discovery finds, and the creators of its own helpers.
void registerManagementRoom(RoomRegistry& rooms);

} // namespace kiv
