#pragma once

namespace kiv {

struct RoomRegistry;

// The metadata service, flow metadata in the Session service's flow notifications, and the
// flow-updated notifier.
void registerMetadataRoom(RoomRegistry& rooms);

} // namespace kiv
