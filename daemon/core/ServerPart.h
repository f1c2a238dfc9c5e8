#pragma once

namespace kiv {

class ClientManager;
class ProtocolManager;
class ServerFactory;

// Something a room starts beside the services (the management endpoint, the station and broker
// finders). The server owns it and deletes it at its stage's point of the tear-down.
class ServerPart {
public:
    virtual ~ServerPart() = default;
};

// The points of the server's start order where rooms start their parts. Within a stage, parts
// start in registration order and go in that same order.
enum class ServerStage {
    // After the client manager, before the services; deleted first at tear-down.
    BeforeServices,
    // After the protocols have started; deleted once the protocols and the interface notifier
    // have stopped, before the client manager.
    AfterProtocols,
};

// What a start rule may use: the parts of the server that exist at both stages.
struct ServerContext {
    ServerFactory& factory;
    ClientManager& clientManager;
    ProtocolManager& protocolManager;
};

} // namespace kiv
