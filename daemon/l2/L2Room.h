#pragma once

namespace kiv {

struct RoomRegistry;

// The Neighbor and Location services and the layer-2 discovery protocols.
void registerL2Room(RoomRegistry& rooms);

} // namespace kiv
