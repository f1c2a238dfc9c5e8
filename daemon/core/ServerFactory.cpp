/*
 * Holds what the rooms register, namely service creators with their switches and part creators by
 * stage, and answers the lookups ServerInit makes. ServerFactoryImpl creates the concrete managers
 * and dispatchers with new and leaves ownership to the caller.
 */
#include "core/ServerFactory.h"

#include "core/ClientManager.h"
#include "core/ProtocolManager.h"
#include "core/Server.h"
#include "core/Service.h"
#include "core/SubscriptionManager.h"

namespace kiv {

ServerFactory::ServerFactory() = default;
ServerFactory::~ServerFactory() = default;

Service* ServerFactory::createService(const QString& name, ClientManager& clientManager,
                                      ProtocolManager& protocolManager)
{
    auto it = _services.find(name);
    // An unknown name gives null, which ServerInit treats as a failed service.
    return it == _services.end() ? nullptr : it->second.creator(clientManager, protocolManager);
}

QStringList ServerFactory::serviceNames() const
{
    QStringList names;
    for (const auto& entry : _services)
        names.append(entry.first);
    return names;
}

ServiceSwitch ServerFactory::serviceSwitch(const QString& name) const
{
    auto it = _services.find(name);
    // An unregistered name counts as OnByDefault.
    return it == _services.end() ? ServiceSwitch::OnByDefault : it->second.serviceSwitch;
}

void ServerFactory::registerService(const QString& name, ServiceCreator creator, ServiceSwitch serviceSwitch)
{
    // Registering a name again replaces its creator and switch.
    _services[name] = ServiceEntry{std::move(creator), serviceSwitch};
}

void ServerFactory::unregisterService(const QString& name)
{
    _services.erase(name);
}

void ServerFactory::registerPart(ServerStage stage, PartCreator creator)
{
    // Creators of a stage are kept, and later run, in registration order.
    _parts[stage].push_back(std::move(creator));
}

const std::vector<ServerFactory::PartCreator>& ServerFactory::partCreators(ServerStage stage) const
{
    // A static empty list lets a stage with no creators still be returned by reference.
    static const std::vector<PartCreator> none;
    auto it = _parts.find(stage);
    return it == _parts.end() ? none : it->second;
}

ServerFactoryImpl::ServerFactoryImpl() = default;
ServerFactoryImpl::~ServerFactoryImpl() = default;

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

ServerRpc* ServerFactoryImpl::createClientRpcServer()
{
    // The kiv:: qualifier selects the free function; unqualified, the name would find this member
    // and call itself.
    return kiv::createClientRpcServer();
}

} // namespace kiv
