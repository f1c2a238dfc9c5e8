#pragma once

#include "core/ManagementHelper.h"
#include "core/ServerPart.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace kiv {

class CallDispatcher;
class ClientManager;
class Logger;
class ProtocolManager;
class ServerRpc;
class Service;
class SubscriptionManager;
class SubscriptionRegistry;

// Whether a service runs: always, or as its [Services] key says with this default.
enum class ServiceSwitch { AlwaysOn, OnByDefault, OffByDefault };

// Creates every part of the server and holds what the rooms registered: the services by name,
// the start rules of their other parts and the creators of their management helpers.
class ServerFactory {
public:
    using ServiceCreator = std::function<Service*(ClientManager&, ProtocolManager&)>;
    // Null when the rule decides that nothing starts.
    using PartCreator = std::function<std::unique_ptr<ServerPart>(const ServerContext&)>;

    ServerFactory();
    virtual ~ServerFactory();
    ServerFactory(const ServerFactory&) = delete;
    ServerFactory& operator=(const ServerFactory&) = delete;

    virtual CallDispatcher* createCallDispatcher(bool severalPerId, Logger& logger) = 0;
    virtual SubscriptionManager* createSubscriptionManager(CallDispatcher& clientDispatcher,
                                                           SubscriptionRegistry& registry, Logger& logger) = 0;
    virtual ClientManager* createClientManager() = 0;
    virtual ProtocolManager* createProtocolManager() = 0;
    // The client RPC server, or null when it cannot listen.
    virtual ServerRpc* createClientRpcServer() = 0;

    // The registered creator's result; null for an unknown name.
    Service* createService(const QString& name, ClientManager& clientManager, ProtocolManager& protocolManager);
    // Ascending order.
    QStringList serviceNames() const;
    // OnByDefault for an unknown name.
    ServiceSwitch serviceSwitch(const QString& name) const;
    void registerService(const QString& name, ServiceCreator creator,
                         ServiceSwitch serviceSwitch = ServiceSwitch::OnByDefault);
    void unregisterService(const QString& name);

    void registerPart(ServerStage stage, PartCreator creator);
    const std::vector<PartCreator>& partCreators(ServerStage stage) const;

    ManagementHelperCreators& managementHelpers() { return _managementHelpers; }
    const ManagementHelperCreators& managementHelpers() const { return _managementHelpers; }


private:
    struct ServiceEntry {
        ServiceCreator creator;
        ServiceSwitch serviceSwitch;
    };
    std::map<QString, ServiceEntry> _services;
    std::map<ServerStage, std::vector<PartCreator>> _parts;
    ManagementHelperCreators _managementHelpers;
};

// The daemon's factory, empty until the rooms register (registerBuiltIns).
class ServerFactoryImpl : public ServerFactory {
public:
    ServerFactoryImpl();
    ~ServerFactoryImpl() override;

    CallDispatcher* createCallDispatcher(bool severalPerId, Logger& logger) override;
    SubscriptionManager* createSubscriptionManager(CallDispatcher& clientDispatcher, SubscriptionRegistry& registry,
                                                   Logger& logger) override;
    ClientManager* createClientManager() override;
    ProtocolManager* createProtocolManager() override;
    ServerRpc* createClientRpcServer() override;
};

} // namespace kiv
