#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <map>

namespace kiv {

class BrokerFinder;
class CallDispatcher;
class ClientManager;
class Eastbound;
class Logger;
class ManagementRegistry;
class NMSFinder;
class ProtocolManager;
class ServerRpc;
class Service;
class SubscriptionManager;
class SubscriptionRegistry;

// Creates every part of the server and holds the registry of services by name.
class ServerFactory {
public:
    using ServiceCreator = std::function<Service*(ClientManager&, ProtocolManager&)>;

    ServerFactory();
    virtual ~ServerFactory();
    ServerFactory(const ServerFactory&) = delete;
    ServerFactory& operator=(const ServerFactory&) = delete;

    virtual CallDispatcher* createCallDispatcher(bool severalPerId, Logger& logger) = 0;
    virtual SubscriptionManager* createSubscriptionManager(CallDispatcher& clientDispatcher,
                                                           SubscriptionRegistry& registry, Logger& logger) = 0;
    virtual ClientManager* createClientManager() = 0;
    virtual ProtocolManager* createProtocolManager() = 0;
    // Null while the management plane is not part of the build.
    virtual Eastbound* createEastbound(CallDispatcher& clientDispatcher, CallDispatcher& protocolDispatcher,
                                       ManagementRegistry* registry) = 0;
    virtual NMSFinder* createNmsFinder(CallDispatcher& clientDispatcher, SubscriptionRegistry& registry) = 0;
    virtual BrokerFinder* createBrokerFinder(CallDispatcher& clientDispatcher, CallDispatcher& protocolDispatcher,
                                             SubscriptionRegistry& registry) = 0;
    // The client RPC server, or null when it cannot listen.
    virtual ServerRpc* createClientRpcServer() = 0;

    // The registered creator's result; null for an unknown name.
    Service* createService(const QString& name, ClientManager& clientManager, ProtocolManager& protocolManager);
    // Ascending order.
    QStringList serviceNames() const;
    void registerService(const QString& name, ServiceCreator creator);
    void unregisterService(const QString& name);

private:
    std::map<QString, ServiceCreator> _services;
};

// The daemon's factory: "Tech" and then every other service built into the program.
class ServerFactoryImpl : public ServerFactory {
public:
    ServerFactoryImpl();
    ~ServerFactoryImpl() override;

    CallDispatcher* createCallDispatcher(bool severalPerId, Logger& logger) override;
    SubscriptionManager* createSubscriptionManager(CallDispatcher& clientDispatcher, SubscriptionRegistry& registry,
                                                   Logger& logger) override;
    ClientManager* createClientManager() override;
    ProtocolManager* createProtocolManager() override;
    Eastbound* createEastbound(CallDispatcher& clientDispatcher, CallDispatcher& protocolDispatcher,
                               ManagementRegistry* registry) override;
    NMSFinder* createNmsFinder(CallDispatcher& clientDispatcher, SubscriptionRegistry& registry) override;
    BrokerFinder* createBrokerFinder(CallDispatcher& clientDispatcher, CallDispatcher& protocolDispatcher,
                                     SubscriptionRegistry& registry) override;
    ServerRpc* createClientRpcServer() override;

protected:
    void registerServices();
};

} // namespace kiv
