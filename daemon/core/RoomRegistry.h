#pragma once

namespace kiv {

struct FlowNotificationHooks;
class ManagementHelperCreators;
struct NotificationHooks;
class ProtocolRegistry;
class ServerFactory;

// Where a daemon room enters what it brings: its services by name and the parts it starts
// beside them (the factory), its protocol descriptors, its share of flow notifications, the
// creators of its management helpers, and (the management room) the plane's notification hooks.
// Each room has one registration function taking this; the list of built-in rooms calls them
// all, explicitly, so that nothing depends on a static library's initialisers being linked.
struct RoomRegistry {
    ServerFactory& factory;
    ProtocolRegistry& protocols;
    FlowNotificationHooks& flowNotifications;
    ManagementHelperCreators& managementHelpers;
    NotificationHooks& notifications;
};

} // namespace kiv
