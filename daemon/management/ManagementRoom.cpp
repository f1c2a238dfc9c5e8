#include "management/ManagementRoom.h"

#include "management/BrokerFinder.h"
#include "management/Eastbound.h"
#include "management/KivNetworkAccessManager.h"
#include "management/ModuleManagementHelper.h"
#include "management/NMSFinder.h"
#include "management/RestNotifManagementHelper.h"

#include "core/CallDispatcher.h"
#include "core/ClientManager.h"
#include "core/Function.h"
#include "core/Notification.h"
#include "core/ProtocolManager.h"
#include "core/RoomRegistry.h"
#include "core/Server.h"
#include "core/ServerFactory.h"

#include "config/DynConf.h"
#include "runtime/FatalError.h"
#include "kiv/FunctionIds.h"
#include "log/Logger.h"

namespace kiv {

namespace {

const QString servicesSection = QStringLiteral("Services");

void log(Logger::Severity severity, const QString& text)
{
    KIV_LOG(LoggerRepository::getLogger("server.services"), severity, text);
}

bool managementEnabled(DynConf& conf)
{
    return conf.getBool(servicesSection, QStringLiteral("Management"), false);
}

bool serviceDiscoveryEnabled(DynConf& conf)
{
    return conf.getBool(servicesSection, QStringLiteral("ServiceDiscovery"), true);
}

// The management endpoint, with [Services] Management.
std::unique_ptr<ServerPart> startEndpoint(const ServerContext& server)
{
    if (!managementEnabled(DynConf::instance()))
        return nullptr;
    std::unique_ptr<Eastbound> eastbound;
    try {
        eastbound = std::make_unique<Eastbound>(server.factory, server.clientManager.getClientDispatcher(),
                                                server.protocolManager.getProtocolDispatcher());
    } catch (const FatalErrorReported&) {
        // An unsafe or missing authorization file: logged already, and it ends the run.
        throw;
    } catch (const std::exception& e) {
        log_error(QStringLiteral("Cannot start the Management service: ") + QString::fromLocal8Bit(e.what()));
        return nullptr;
    }
    log(Logger::success, QStringLiteral("Started Management service"));
    return eastbound;
}

// Holds a finder for the server, which deletes it at its stage's point of the tear-down.
class FinderPart : public ServerPart {
public:
    explicit FinderPart(std::unique_ptr<SDFinder> finder)
        : _finder(std::move(finder))
    {
    }

private:
    std::unique_ptr<SDFinder> _finder;
};

std::unique_ptr<ServerPart> startAnnouncement(const ServerContext& server)
{
    DynConf& conf = DynConf::instance();
    if (!conf.getBool(QStringLiteral("Announcement"), QStringLiteral("enabled"), false) || !serviceDiscoveryEnabled(conf)
        || !managementEnabled(conf)) {
        log(Logger::info, QStringLiteral("Not starting announcement"));
        return nullptr;
    }
    log(Logger::debug, QStringLiteral("Starting announcement"));
    auto part = std::make_unique<FinderPart>(std::make_unique<NMSFinder>(
        server.clientManager.getClientDispatcher(), server.clientManager.getSubscriptionRegistry()));
    log(Logger::success, QStringLiteral("Started announcement"));
    return part;
}

std::unique_ptr<ServerPart> startBrokerDiscovery(const ServerContext& server)
{
    DynConf& conf = DynConf::instance();
    const QString brokerDomain = conf.getString(QStringLiteral("MQTT"), QStringLiteral("broker_domain"), QString());
    const QString brokerHost = conf.getString(QStringLiteral("MQTT"), QStringLiteral("broker_host"), QString());
    const bool mqtt = conf.getBool(QStringLiteral("MQTT"), QStringLiteral("enabled"), false);
    if (!serviceDiscoveryEnabled(conf) || !managementEnabled(conf) || !mqtt
        || (isMultiClientMode() && (brokerDomain.isEmpty() || !brokerHost.isEmpty()))) {
        log(Logger::info, QStringLiteral("Not starting MQTT broker discovery service"));
        return nullptr;
    }
    log(Logger::debug, QStringLiteral("Starting MQTT Broker discovery service"));
    auto part = std::make_unique<FinderPart>(std::make_unique<BrokerFinder>(
        server.clientManager.getClientDispatcher(), server.protocolManager.getProtocolDispatcher(),
        server.clientManager.getSubscriptionRegistry()));
    log(Logger::success, QStringLiteral("Started Broker discovery"));
    return part;
}

// How long a notification request may take: 30 s, or what a test sets in
// KIV_TEST_NOTIFICATION_TIMEOUT_MS to see a stalled station without waiting that long.
int notificationReplyTimeoutMs()
{
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("KIV_TEST_NOTIFICATION_TIMEOUT_MS", &ok);
    return ok && ms > 0 ? ms : KivNetworkReply::defaultTimeoutMs;
}

// The daemon's own session for the station reports; created on first use and kept for the life
// of the process.
ClientSessionInfo& stationSession()
{
    static ClientSessionInfo* session = new ClientSessionInfo(false);
    return *session;
}

// Calls the one function taking a found management station on the protocol dispatcher, when it
// takes the record; its result is not looked at.
void reportStation(const kiv_sd_query_result& result)
{
    ProtocolManager* manager = serverState().protocolManager;
    if (!manager)
        return;
    const CallDispatcher::FunctionList& functions =
        manager->getProtocolDispatcher().getFunctions(fid::protocol::ManagementStationFound);
    if (functions.size() != 1)
        return;
    Function* function = functions.front();
    if (function->getInType() != kivTypeName<kiv_sd_query_result>() || function->getOutType())
        return;
    try {
        static_cast<FunctionBaseIn<kiv_sd_query_result>*>(function)->invoke(stationSession(), result);
    } catch (const KivException&) {
    }
}

} // namespace

void registerManagementRoom(RoomRegistry& rooms)
{
    rooms.notifications.reportManagementStation = &reportStation;
    rooms.factory.registerPart(ServerStage::BeforeServices, startEndpoint);
    rooms.managementHelpers.add(ManagementHelperSlot::Modules, [](const ManagementHelperContext& context) {
        return std::make_unique<ModuleManagementHelper>(context.registry);
    });
    rooms.managementHelpers.add(ManagementHelperSlot::Notifications, [](const ManagementHelperContext& context) {
        return std::make_unique<RestNotifManagementHelper>(context.registry, context.protocolDispatcher,
                                                           notificationReplyTimeoutMs());
    });
    // The announcement rule goes before the broker rule, at start and at tear-down.
    rooms.factory.registerPart(ServerStage::AfterProtocols, startAnnouncement);
    rooms.factory.registerPart(ServerStage::AfterProtocols, startBrokerDiscovery);
    // Last, so that the HTTPS client goes after everything that may still post through it.
    rooms.factory.registerPart(ServerStage::AfterProtocols, startNetworkAccess);
}

} // namespace kiv
