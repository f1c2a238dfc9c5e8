/*
 * Builds the management side: a call dispatcher, a registry, the management service, the RPC
 * server on the local socket and the MQTT manager. Each part is built from parts listed before it,
 * and the MQTT manager shares the service's authorization. The constructor installs the dispatcher
 * as the management dispatcher. The destructor clears it first, then releases the parts in the
 * reverse of their construction order, so none outlives what it refers to.
 */
#include "management/Eastbound.h"

#include "management/MQTTManager.h"
#include "management/ManagementDispatcher.h"
#include "management/ManagementService.h"
#include "management/RoleClaims.h"

#include "core/CallDispatcher.h"
#include "core/ManagementRegistry.h"
#include "core/ServerFactory.h"
#include "core/ServerIpc.h"
#include "core/ServerRpc.h"

#include "log/Logger.h"
#include "rpc/AbstractSocket.h"
#include "rpc/SocketIpc.h"

namespace kiv {

namespace {

// The server of the management socket: each connection's session learns who connected, so that
// the roles its requests claim can be checked against the sender.
class ManagementRpcServer : public ServerRpcCallDispatcher {
public:
    using ServerRpcCallDispatcher::ServerRpcCallDispatcher;

    ServerRpcEndpoint* createEndpoint(BaseIpc* channel) override
    {
        ServerRpcEndpoint* endpoint = ServerRpcCallDispatcher::createEndpoint(channel);
        auto* socketChannel = dynamic_cast<SocketIpc*>(channel);
        PeerIdentity peer;
        // The peer is recorded only when the endpoint exists, the channel is a socket channel, and
        // the socket's peer identity can be read. Otherwise the session carries no ManagementPeer
        // data.
        if (endpoint && socketChannel && socketChannel->getSocket()
            && readPeerIdentity(int(socketChannel->getSocket()->plainDescriptor()), peer))
            endpoint->getSession().setData(ManagementPeer::clientDataKey, new ManagementPeer(peer));
        return endpoint;
    }
};

} // namespace

Eastbound::Eastbound(ServerFactory& factory, CallDispatcher& clientDispatcher, CallDispatcher& protocolDispatcher)
    : _logger(LoggerRepository::getLogger("server.eastbound"))
    , _dispatcher(factory.createCallDispatcher(false, _logger))
    , _registry(std::make_unique<ManagementRegistry>())
    , _service(std::make_unique<ManagementService>(*_dispatcher, *_registry, clientDispatcher, protocolDispatcher,
                                                   factory.managementHelpers()))
    , _rpcServer(std::make_unique<ManagementRpcServer>(new ServerLocalIpc, *_dispatcher))
    , _mqtt(std::make_unique<MQTTManager>(protocolDispatcher, *_registry, _service->authorization()))
{
    setManagementDispatcher(_dispatcher.get());
}

Eastbound::~Eastbound()
{
    // Cleared before any part is released, so the management dispatcher is never reached while it
    // is being torn down.
    setManagementDispatcher(nullptr);
    _mqtt.reset();
    _rpcServer.reset();
    _service.reset();
    _registry.reset();
    _dispatcher.reset();
}

} // namespace kiv
