/*
 * Registers the metadata room. It sets the flow-notification hooks that add metadata and send
 * flow-updated, adds factories for the Metadata service and for TrafficRules (which is off by
 * default), and adds the flows management helper.
 */
#include "metadata/MetadataRoom.h"

#include "metadata/FlowManagementHelper.h"
#include "metadata/FlowMetadata.h"
#include "metadata/FlowUpdatedNotifier.h"
#include "metadata/MetadataService.h"
#include "metadata/rules/TrafficRulesService.h"

#include "core/FlowNotificationHooks.h"
#include "core/ManagementHelper.h"
#include "core/RoomRegistry.h"
#include "core/ServerFactory.h"

namespace kiv {

void registerMetadataRoom(RoomRegistry& rooms)
{
    // Plain function hooks, so the flow-notification code reaches this room's metadata without
    // depending on MetadataService.
    rooms.flowNotifications.metadataToYang = flowMetadataToYang;
    rooms.flowNotifications.notifyUpdated = notifyFlowUpdated;
    rooms.factory.registerService(QStringLiteral("Metadata"), [](ClientManager& cm, ProtocolManager& pm) -> Service* {
        return new MetadataService(cm, pm);
    });
    rooms.factory.registerService(
        QStringLiteral("TrafficRules"),
        [](ClientManager& cm, ProtocolManager& pm) -> Service* { return new TrafficRulesService(cm, pm); },
        ServiceSwitch::OffByDefault);
    // Each context gets its own helper, which registers its getters on that context's registry.
    rooms.managementHelpers.add(ManagementHelperSlot::Flows, [](const ManagementHelperContext& context) {
        return std::make_unique<FlowManagementHelper>(context.registry);
    });
}

} // namespace kiv
