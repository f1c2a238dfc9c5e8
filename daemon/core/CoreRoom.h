#pragma once

namespace kiv {

struct RoomRegistry;

// The core's own services, Tech, which always runs, and Session, and the management helpers of
// the objects the core holds: clients and media sessions.
void registerCoreRoom(RoomRegistry& rooms);

} // namespace kiv
