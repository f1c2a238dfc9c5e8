/*
 * Makes the monitoring and threshold parts known to the daemon. It registers one factory lambda
 * per service name and one builder per management helper slot. It also offers readSetting, which
 * the services call to read their numeric settings.
 */
#include "monitoring/MonitoringRoom.h"

#include "monitoring/MonitoringService.h"
#include "monitoring/PerfMonManagementHelper.h"
#include "monitoring/ThresholdManagementHelper.h"
#include "monitoring/ThresholdService.h"

#include "core/ManagementHelper.h"
#include "core/RoomRegistry.h"
#include "core/ServerFactory.h"

#include "config/DynConf.h"

namespace kiv {

void registerMonitoringRoom(RoomRegistry& rooms)
{
    // Each lambda builds a new service from the client and protocol managers it is handed. The
    // registration itself creates nothing.
    rooms.factory.registerService(QStringLiteral("Monitoring"), [](ClientManager& cm, ProtocolManager& pm) -> Service* {
        return new MonitoringService(cm, pm);
    });
    rooms.factory.registerService(QStringLiteral("Threshold"), [](ClientManager& cm, ProtocolManager& pm) -> Service* {
        return new ThresholdService(cm, pm);
    });
    // The helpers are built from the context's registry and client dispatcher, and each is handed
    // back as a unique_ptr.
    rooms.managementHelpers.add(ManagementHelperSlot::PerformanceMonitoring, [](const ManagementHelperContext& context) {
        return std::make_unique<PerfMonManagementHelper>(context.registry, context.clientDispatcher);
    });
    rooms.managementHelpers.add(ManagementHelperSlot::Thresholds, [](const ManagementHelperContext& context) {
        return std::make_unique<ThresholdManagementHelper>(context.registry, context.clientDispatcher);
    });
}

quint32 readSetting(const QString& section, const QString& key, quint32 def)
{
    return DynConf::initialized() ? DynConf::instance().getUInt32(section, key, def) : def;
}

} // namespace kiv
