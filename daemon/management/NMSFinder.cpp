/*
 * Discovers management stations by service discovery. The constructor passes the service type and
 * the [Announcement] timing values to SDFinder, and processResults() passes each query result on
 * for reporting.
 */
#include "management/NMSFinder.h"

#include "core/Notification.h"

#include "config/DynConf.h"
#include "yang/KivPresence.h"

namespace kiv {

namespace {

// Reads the key from [Announcement], e.g. discovery_period defaults to 30 and max_start_delay to
// 60.
quint32 announcementValue(const char* key, quint32 def)
{
    return DynConf::instance().getUInt32(QStringLiteral("Announcement"), QLatin1String(key), def);
}

} // namespace

NMSFinder::NMSFinder(CallDispatcher& clientDispatcher, SubscriptionRegistry& subscriptions)
    : SDFinder(QStringLiteral("_zephlane-nms._tcp"), QString(), announcementValue("discovery_period", 30),
               announcementValue("max_start_delay", 60), clientDispatcher, subscriptions)
{
    announceNotificationStream(kp::moduleName);
}

void NMSFinder::processResults(const kiv_sd_query_result_list& results)
{
    // num_res bounds the loop, so an empty result list reports nothing.
    for (uint32_t i = 0; i < results.num_res; ++i) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Found NMS in Service Discovery query...processing"));
        reportManagementStation(results.res[i]);
    }
}

} // namespace kiv
