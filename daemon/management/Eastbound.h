#pragma once

// The management endpoint: the management dispatcher, the registry of management functions, the
// management service, the server on the management socket and the MQTT side.

#include "core/ServerPart.h"

#include <memory>

namespace kiv {

class CallDispatcher;
class Logger;
class ManagementRegistry;
class ManagementService;
class MQTTManager;
class ServerFactory;
class ServerRpc;

class Eastbound : public ServerPart {
public:
    // Builds the members in order and makes its dispatcher the process's management dispatcher; the socket listens from
    // here on (a socket that cannot listen throws).
    Eastbound(ServerFactory& factory, CallDispatcher& clientDispatcher, CallDispatcher& protocolDispatcher);
    // In reverse order: the MQTT side, the socket's server, the service, the registry, the dispatcher.
    ~Eastbound() override;
    Eastbound(const Eastbound&) = delete;
    Eastbound& operator=(const Eastbound&) = delete;

    ManagementService& getManagementService() { return *_service; }
    CallDispatcher& getManagementDispatcher() { return *_dispatcher; }
    ManagementRegistry& getRegistry() { return *_registry; }
    ServerRpc& getRpcServer() { return *_rpcServer; }
    MQTTManager& getMqttManager() { return *_mqtt; }

private:
    Logger& _logger;
    std::unique_ptr<CallDispatcher> _dispatcher;
    std::unique_ptr<ManagementRegistry> _registry;
    std::unique_ptr<ManagementService> _service;
    std::unique_ptr<ServerRpc> _rpcServer;
    std::unique_ptr<MQTTManager> _mqtt;
};

} // namespace kiv
