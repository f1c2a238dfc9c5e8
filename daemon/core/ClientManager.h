#pragma once

#include "core/CallDispatcher.h"
#include "core/SubscriptionManager.h"
#include "core/SubscriptionRegistry.h"

#include "log/Logger.h"

#include <memory>

namespace kiv {

class ServerFactory;

// Home of everything client-visible: the client dispatcher (one function per ID), the event
// subscription registry and the subscription service.
class ClientManager {
public:
    explicit ClientManager(ServerFactory& factory);
    virtual ~ClientManager();
    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    CallDispatcher& getClientDispatcher() const { return *_dispatcher; }
    SubscriptionRegistry& getSubscriptionRegistry() const { return *_registry; }
    SubscriptionManager& getSubscriptionManager() const { return *_subscriptionManager; }

private:
    Logger& _logger;
    std::unique_ptr<CallDispatcher> _dispatcher;
    std::unique_ptr<SubscriptionRegistry> _registry;
    std::unique_ptr<SubscriptionManager> _subscriptionManager;
};

// [MultiClient] enabled (default true), read anew at every call.
bool isMultiClientMode();

} // namespace kiv
