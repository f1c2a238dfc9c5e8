#include "core/ServerFactory.h"

#include "core/ClientManager.h"
#include "core/ProtocolManager.h"
#include "core/Server.h"
#include "core/Service.h"
#include "core/SessionService.h"
#include "core/SubscriptionManager.h"
#include "core/TechService.h"

namespace kiv {

ServerFactory::ServerFactory() = default;
ServerFactory::~ServerFactory() = default;

Service* ServerFactory::createService(const QString& name, ClientManager& clientManager,
                                      ProtocolManager& protocolManager)
{
    auto it = _services.find(name);
    return it == _services.end() ? nullptr : it->second(clientManager, protocolManager);
}

QStringList ServerFactory::serviceNames() const
{
    QStringList names;
    for (const auto& entry : _services)
        names.append(entry.first);
    return names;
}

void ServerFactory::registerService(const QString& name, ServiceCreator creator)
{
    _services[name] = std::move(creator);
}

void ServerFactory::unregisterService(const QString& name)
{
    _services.erase(name);
}

ServerFactoryImpl::ServerFactoryImpl()
{
    registerServices();
}

ServerFactoryImpl::~ServerFactoryImpl() = default;

// The services (Tech, Neighbor, Location, Monitoring, Hopscan, ServiceDiscovery, Metadata,
// Threshold, TrafficRules, Session) enter their creators here as they are built.
void ServerFactoryImpl::registerServices()
{
    registerService(QStringLiteral("Tech"), [](ClientManager& cm, ProtocolManager& pm) -> Service* {
        return new TechService(cm, pm);
    });
    registerService(QStringLiteral("Session"), [](ClientManager& cm, ProtocolManager& pm) -> Service* {
        return new SessionService(cm, pm);
    });
}

CallDispatcher* ServerFactoryImpl::createCallDispatcher(bool severalPerId, Logger& logger)
{
    return new CallDispatcher(severalPerId, logger);
}

SubscriptionManager* ServerFactoryImpl::createSubscriptionManager(CallDispatcher& clientDispatcher,
                                                                  SubscriptionRegistry& registry, Logger& logger)
{
    return new SubscriptionManager(clientDispatcher, registry, logger);
}

ClientManager* ServerFactoryImpl::createClientManager()
{
    return new ClientManager(*this);
}

ProtocolManager* ServerFactoryImpl::createProtocolManager()
{
    return new ProtocolManager(*this);
}

Eastbound* ServerFactoryImpl::createEastbound(CallDispatcher&, CallDispatcher&, ManagementRegistry*)
{
    return nullptr;
}

NMSFinder* ServerFactoryImpl::createNmsFinder(CallDispatcher&, SubscriptionRegistry&)
{
    return nullptr;
}

BrokerFinder* ServerFactoryImpl::createBrokerFinder(CallDispatcher&, CallDispatcher&, SubscriptionRegistry&)
{
    return nullptr;
}

ServerRpc* ServerFactoryImpl::createClientRpcServer()
{
    return kiv::createClientRpcServer();
}

} // namespace kiv
