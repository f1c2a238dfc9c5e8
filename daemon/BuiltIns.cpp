#include "BuiltIns.h"

#include "core/CoreRoom.h"
#include "core/FlowNotificationHooks.h"
#include "core/Notification.h"
#include "core/ProtocolRegistry.h"
#include "core/RoomRegistry.h"
#include "core/ServerFactory.h"

// One include and one call per room built into kivd; nothing else in the daemon names them all.
#include "discovery/DiscoveryRoom.h"
#include "l2/L2Room.h"
#include "management/ManagementRoom.h"
#include "metadata/MetadataRoom.h"
#include "monitoring/MonitoringRoom.h"
#include "pathtrace/PathTraceRoom.h"
#include "rsvp/RsvpRoom.h"

namespace kiv {

void registerBuiltIns(ServerFactory& factory)
{
    RoomRegistry rooms{factory, ProtocolRegistry::instance(), flowNotificationHooks(), factory.managementHelpers(),
                       notificationHooks()};
    registerCoreRoom(rooms);
    registerMetadataRoom(rooms);
    registerRsvpRoom(rooms);
    registerDiscoveryRoom(rooms);
    registerL2Room(rooms);
    registerMonitoringRoom(rooms);
    registerPathTraceRoom(rooms);
    registerManagementRoom(rooms);
}

} // namespace kiv
