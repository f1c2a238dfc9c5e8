#pragma once

namespace kiv {

struct RoomRegistry;

// RSVP signalling: enters the protocol "RSVP".
void registerRsvpRoom(RoomRegistry& rooms);

} // namespace kiv
