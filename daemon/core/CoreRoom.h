#pragma once

namespace kiv {

struct RoomRegistry;

// The core's own services: Tech, which always runs, and Session.
void registerCoreRoom(RoomRegistry& rooms);

} // namespace kiv
