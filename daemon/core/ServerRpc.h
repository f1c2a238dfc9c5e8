#pragma once

#include "core/CallDispatcher.h"
#include "core/ServerIpc.h"

#include "rpc/BaseRpc.h"
#include "runtime/ClientSessionInfo.h"
#include "log/Logger.h"
#include "rpc/EventHandlingInterface.h"

#include <QByteArray>

#include <cstdint>
#include <map>

namespace kiv {

// The RPC end of one accepted connection: owns the client's session, turns queries into calls
// and answers them.
class ServerRpcEndpoint : public BaseRpc {
public:
    static constexpr size_t ReplyTimeoutMs = 5000;
    static constexpr size_t MaxReplyPayload = 0xFFFFEF;

    explicit ServerRpcEndpoint(BaseIpc* channel);
    ~ServerRpcEndpoint() override;

    void onMessage(const RpcMsg& message) override;
    virtual int callFunction(uint16_t functionId, const QByteArray& input, QByteArray& output) = 0;

    ClientSessionInfo& getSession() { return _session; }

protected:
    ClientSessionInfo _session;
    Logger& _logger;
};

// An endpoint that hands its calls to a dispatcher and sends the client its events.
class ServerRpcEndpointImpl : public ServerRpcEndpoint, public EventHandlingInterface {
public:
    static constexpr size_t MaxEventPayload = 0xFFFFF0;
    // Function IDs that only the daemon calls (client gone, the threshold service's report
    // check and management reads): refused from a connection.
    static bool isDaemonOnly(uint16_t functionId);

    ServerRpcEndpointImpl(BaseIpc* channel, CallDispatcher& dispatcher);
    ~ServerRpcEndpointImpl() override;

    int callFunction(uint16_t functionId, const QByteArray& input, QByteArray& output) override;

    int handleEvent(const kiv_event_notification& notification, uint32_t subId) override;
    QString toString() const override { return BaseRpc::toString(); }
    uint32_t getId() const override { return _session.getId(); }

    // Detaches the endpoint from its channel, which no longer reports to it.
    void detach();

private:
    CallDispatcher& _dispatcher;
};

// Creates one endpoint per accepted channel and deletes it when the channel closes.
class ServerRpc : public ServerIpcListener {
public:
    // Takes the server and becomes its listener.
    explicit ServerRpc(ServerIpc* server);
    ~ServerRpc() override;

    int newConnection(BaseIpc* channel) override;
    void connectionClosed(BaseIpc* channel) override;
    // Null refuses the channel.
    virtual ServerRpcEndpoint* createEndpoint(BaseIpc* channel) = 0;

    ServerIpc* getServer() const { return _server; }
    size_t endpointCount() const { return _endpoints.size(); }

protected:
    std::map<BaseIpc*, ServerRpcEndpoint*> _endpoints;
    ServerIpc* _server;
    Logger& _logger;
};

class ServerRpcCallDispatcher : public ServerRpc {
public:
    ServerRpcCallDispatcher(ServerIpc* server, CallDispatcher& dispatcher);
    ServerRpcEndpoint* createEndpoint(BaseIpc* channel) override;

protected:
    CallDispatcher& _dispatcher;
};

// The applications' server: with [MultiClient] enabled false, one client at a time.
class ServerRpcCallDispatcherNB : public ServerRpcCallDispatcher {
public:
    ServerRpcCallDispatcherNB(ServerIpc* server, CallDispatcher& dispatcher);
    void connectionClosed(BaseIpc* channel) override;
    ServerRpcEndpoint* createEndpoint(BaseIpc* channel) override;

private:
    int32_t _count = 0;
};

} // namespace kiv
