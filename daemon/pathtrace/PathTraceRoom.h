#pragma once

namespace kiv {

struct RoomRegistry;

// The path-trace service "Hopscan".
void registerPathTraceRoom(RoomRegistry& rooms);

} // namespace kiv
