#include "management/ManagementRoom.h"

#include "management/BrokerFinder.h"
#include "management/Eastbound.h"
#include "management/ManagementRegistry.h"
#include "management/NMSFinder.h"

#include "core/ClientManager.h"
#include "core/ProtocolManager.h"
#include "core/RoomRegistry.h"
#include "core/ServerFactory.h"

#include "config/DynConf.h"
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

// The endpoint and the finders come with the management plane itself; until then none is made
// and the rules below log that nothing started.
std::unique_ptr<Eastbound> createEastbound(ServerFactory&, CallDispatcher&, CallDispatcher&, ManagementRegistry*)
{
    return nullptr;
}

std::unique_ptr<NMSFinder> createNmsFinder(CallDispatcher&, SubscriptionRegistry&)
{
    return nullptr;
}

std::unique_ptr<BrokerFinder> createBrokerFinder(CallDispatcher&, CallDispatcher&, SubscriptionRegistry&)
{
    return nullptr;
}

std::unique_ptr<ServerPart> startEndpoint(const ServerContext& server)
{
    if (!managementEnabled(DynConf::instance()))
        return nullptr;
    std::unique_ptr<Eastbound> eastbound =
        createEastbound(server.factory, server.clientManager.getClientDispatcher(),
                        server.protocolManager.getProtocolDispatcher(), server.protocolManager.getManagementRegistry());
    if (eastbound)
        log(Logger::success, QStringLiteral("Started Management service"));
    return eastbound;
}

std::unique_ptr<ServerPart> startAnnouncement(const ServerContext& server)
{
    DynConf& conf = DynConf::instance();
    std::unique_ptr<NMSFinder> finder;
    if (conf.getBool(QStringLiteral("Announcement"), QStringLiteral("enabled"), false) && serviceDiscoveryEnabled(conf)
        && managementEnabled(conf)) {
        log(Logger::debug, QStringLiteral("Starting announcement"));
        finder = createNmsFinder(server.clientManager.getClientDispatcher(),
                                 server.clientManager.getSubscriptionRegistry());
    }
    if (finder)
        log(Logger::success, QStringLiteral("Started announcement"));
    else
        log(Logger::info, QStringLiteral("Not starting announcement"));
    return finder;
}

std::unique_ptr<ServerPart> startBrokerDiscovery(const ServerContext& server)
{
    DynConf& conf = DynConf::instance();
    const QString brokerDomain = conf.getString(QStringLiteral("MQTT"), QStringLiteral("broker_domain"), QString());
    const QString brokerHost = conf.getString(QStringLiteral("MQTT"), QStringLiteral("broker_host"), QString());
    const bool mqtt = conf.getBool(QStringLiteral("MQTT"), QStringLiteral("enabled"), false);
    std::unique_ptr<BrokerFinder> finder;
    if (serviceDiscoveryEnabled(conf) && managementEnabled(conf) && mqtt
        && (!isMultiClientMode() || (!brokerDomain.isEmpty() && brokerHost.isEmpty()))) {
        log(Logger::debug, QStringLiteral("Starting MQTT Broker discovery service"));
        finder = createBrokerFinder(server.clientManager.getClientDispatcher(),
                                    server.protocolManager.getProtocolDispatcher(),
                                    server.clientManager.getSubscriptionRegistry());
        if (finder)
            log(Logger::success, QStringLiteral("Started Broker discovery"));
    }
    if (!finder)
        log(Logger::info, QStringLiteral("Not starting MQTT broker discovery service"));
    return finder;
}

} // namespace

void registerManagementRoom(RoomRegistry& rooms)
{
    ServerFactory& factory = rooms.factory;
    factory.setManagementRegistryCreator([] { return std::make_shared<ManagementRegistry>(); });
    factory.registerPart(ServerStage::BeforeServices, startEndpoint);
    // The announcement finder goes before the broker finder, at start and at tear-down.
    factory.registerPart(ServerStage::AfterProtocols, startAnnouncement);
    factory.registerPart(ServerStage::AfterProtocols, startBrokerDiscovery);
}

} // namespace kiv
