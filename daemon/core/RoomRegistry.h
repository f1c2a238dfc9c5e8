#pragma once

namespace kiv {

struct FlowNotificationHooks;
class ProtocolRegistry;
class ServerFactory;

// Where a daemon room enters what it brings: its services by name and the parts it starts
// beside them (the factory), its protocol descriptors, and its share of flow notifications.
// Each room has one registration function taking this; the list of built-in rooms calls them
// all, explicitly, so that nothing depends on a static library's initialisers being linked.
struct RoomRegistry {
    ServerFactory& factory;
    ProtocolRegistry& protocols;
    FlowNotificationHooks& flowNotifications;
};

} // namespace kiv
