/*
 * Turns the messages arriving on accepted IPC channels into dispatcher calls and sends back
 * answers and events. ServerRpc listens to a ServerIpc: for each accepted channel it asks
 * createEndpoint for an endpoint, stores it by channel and deletes it when the channel closes. An
 * endpoint checks each query, runs callFunction and, when the transaction ID is nonzero, sends one
 * frame made of a header, the result code and the payload. The dispatcher endpoint refuses
 * daemon-only IDs, sends broadcast IDs to the dispatcher's broadcast and, when deleted, broadcasts
 * ClientGone before clearing its session.
 */
#include "core/ServerRpc.h"

#include "core/ClientManager.h"
#include "core/EndPointSubscriptions.h"

#include "kiv/FunctionIds.h"
#include "platform/MemoryRelease.h"

#include "runtime/DeletionWaiter.h"
#include "rpc/RpcMsg.h"

#include <algorithm>
#include <new>

namespace kiv {

namespace {
QString hex(uint32_t value)
{
    return QString::number(value, 16);
}

// The most payload one message to the client may carry: the client refuses larger frames.
size_t payloadRoom(const BaseIpc* channel, size_t framingLimit)
{
    // A null channel, or one whose frame is no larger than the header, gives a room of 0, so every
    // reply then fails the size check. A frame limit of WireSize + 100 gives a room of
    // min(framingLimit, 100).
    const size_t frame = channel ? channel->maxMessageSize() : 0;
    return std::min(framingLimit, frame > RpcMsgHeader::WireSize ? frame - RpcMsgHeader::WireSize : 0);
}
} // namespace

// The session is marked external or not from the channel; the services check this before sending
// notifications.
ServerRpcEndpoint::ServerRpcEndpoint(BaseIpc* channel)
    : BaseRpc(channel, ReplyTimeoutMs)
    , _session(channel->isExternal())
    , _logger(LoggerRepository::getLogger("server.ipc"))
{
}

ServerRpcEndpoint::~ServerRpcEndpoint() = default;

void ServerRpcEndpoint::onMessage(const RpcMsg& message)
{
    if (message.getMsgType() != KIV_RPC_MESSAGE_TYPE_QUERY) {
        log_error(QStringLiteral("Invalid message type: ") + QString::number(message.getMsgType()) + QStringLiteral(" != ")
                  + QString::number(int(KIV_RPC_MESSAGE_TYPE_QUERY)) + QStringLiteral(" (version=")
                  + QString::number(message.getVersion()));
        // A message that is not a query gets no reply.
        return;
    }
    const QByteArray& input = message.getPayloadBytes();
    QByteArray output;
    int result;
    // A request that cannot get its memory fails alone; the daemon goes on serving.
    try {
        result = callFunction(message.getFunctionId(), input, output);
    } catch (const std::bad_alloc&) {
        log_error(QStringLiteral("RPC: function ID 0x") + hex(message.getFunctionId())
                  + QStringLiteral(" ran out of memory"));
        // Whatever the function wrote before failing is discarded, so only the error code goes
        // out.
        output.clear();
        result = KIV_ERR_NO_MEMORY;
    }

    // Transaction ID 0 marks a call that expects no answer. Nothing is sent, so an error code or
    // an output can only be logged.
    if (message.getTransactionId() == 0) {
        if (result < 0)
            log_error(QStringLiteral("RPC: function ID 0x") + hex(message.getFunctionId())
                      + QStringLiteral(" will not be able to report KIV error code ") + QString::number(result)
                      + QStringLiteral(" to an asynchronous call"));
        if (!output.isEmpty())
            log_error(QStringLiteral("RPC: function ID 0x") + hex(message.getFunctionId())
                      + QStringLiteral(" is trying to return a result to an asynchronous call"));
        return;
    }
    // The 4 bytes are the result code. With a large enough frame, an output of 0xFFFFEC bytes
    // gives 0xFFFFEC + 4 = 0xFFFFF0, which is above MaxReplyPayload 0xFFFFEF, so the reply becomes
    // an empty KIV_ERR_FAILED answer.
    if (size_t(output.size()) + 4 > payloadRoom(_channel, MaxReplyPayload)) {
        log_error(QStringLiteral("RPC: reply to function 0x") + hex(message.getFunctionId()) + QStringLiteral(" too big: ")
                  + hex(uint32_t(output.size())));
        output.clear();
        result = KIV_ERR_FAILED;
    }
    // Header, result code and the encoded answer in one allocation.
    QByteArray answer;
    answer.reserve(int(RpcMsgHeader::WireSize) + 4 + output.size());
    answer.resize(int(RpcMsgHeader::WireSize));
    // The header's payload length includes the result code: 10 bytes of output give a length of
    // 14.
    message.createAnswer(output.size() + 4).writeTo(reinterpret_cast<unsigned char*>(answer.data()));
    RpcMsg::writeKivErr(answer, result);
    answer.append(output);
    // After detach the channel is null, and the answer built above is dropped.
    if (_channel)
        _channel->send(answer);
}

// ---------------------------------------------------------------------------------------------

bool ServerRpcEndpointImpl::isDaemonOnly(uint16_t functionId)
{
    return fid::isInternalClientFunction(functionId);
}

ServerRpcEndpointImpl::ServerRpcEndpointImpl(BaseIpc* channel, CallDispatcher& dispatcher)
    : ServerRpcEndpoint(channel)
    , _dispatcher(dispatcher)
{
    // The client's subscription state is kept in the session under clientDataKey, and the
    // destructor removes it from there.
    _session.setData(EndPointSubscriptions::clientDataKey, new EndPointSubscriptions(*this));
}

ServerRpcEndpointImpl::~ServerRpcEndpointImpl()
{
    // One order for every client that goes: each service first stops what runs for the client
    // (traces, monitors, queries) while the session still exists, then the subscriptions go, so
    // that nothing the handles' teardown raises is for this client, then the handles.
    _dispatcher.broadcast(_session, fid::ClientGone);
    if (_session.hasData(EndPointSubscriptions::clientDataKey))
        _session.erase(EndPointSubscriptions::clientDataKey);
    _session.clear();
    MemoryRelease::soon();
}

void ServerRpcEndpointImpl::detach()
{
    // The listener is cleared only if it still points to this endpoint, so a different listener on
    // the channel is left in place.
    if (_channel && _channel->getIpcListener() == this)
        _channel->setIpcListener(nullptr);
    _channel = nullptr;
}

int ServerRpcEndpointImpl::callFunction(uint16_t functionId, const QByteArray& input, QByteArray& output)
{
    // Every call reaches MemoryRelease::busy before any check, refused calls included.
    MemoryRelease::busy();
    if (isDaemonOnly(functionId)) {
        log_error(QStringLiteral("RPC: function ID 0x") + hex(functionId)
                  + QStringLiteral(" is raised by the daemon only; refused from ") + toString());
        return KIV_ERR_PERMISSION_DENIED;
    }
    // Broadcast IDs produce no output; the result is whatever the dispatcher's broadcast returns.
    if (functionId >= CallDispatcher::FirstBroadcastId)
        return _dispatcher.broadcast(_session, functionId, input);
    return _dispatcher.call(_session, functionId, input, output);
}

int ServerRpcEndpointImpl::handleEvent(const kiv_event_notification& notification, uint32_t subId)
{
    const QByteArray encoded = encodeXdr(notification);
    // An event that cannot be encoded is refused before the channel is checked, so it reports an
    // invalid parameter even after detach.
    if (encoded.isEmpty())
        return KIV_ERR_INVALID_PARAMETER;
    // A detached endpoint, as during the ClientGone broadcast in its destructor, reports the
    // connection as lost instead of sending.
    if (!_channel)
        return KIV_ERR_CONNECTION_LOST;
    // MaxEventPayload - 1 is 0xFFFFEF, the same bound as for replies.
    if (size_t(encoded.size()) > payloadRoom(_channel, MaxEventPayload - 1)) {
        log_error(QStringLiteral("RPC: Event payload size too big: ") + QString::number(encoded.size()));
        return KIV_ERR_INVALID_PARAMETER;
    }
    QByteArray message = RpcMsgHeader::createEvent(subId, encoded.size()).write();
    message.append(encoded);
    return _channel->send(message);
}

// ---------------------------------------------------------------------------------------------

ServerRpc::ServerRpc(ServerIpc* server)
    : _server(server)
    , _logger(LoggerRepository::getLogger("server.ipc"))
{
    _server->setListener(this);
}

ServerRpc::~ServerRpc()
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("ServerRpc destructor"));
    // Deleting the server runs its closeAll, which reports each open channel to connectionClosed
    // and so removes that channel's endpoint. The loop below deletes any endpoints that remain.
    if (_server && !DeletionWaiter::deleteNow(_server))
        log_error(QStringLiteral("Timeout deleting the IPC server"));
    _server = nullptr;
    KIV_LOG(_logger, Logger::debug, QStringLiteral("Deleting RPC endpoints"));
    for (auto& entry : _endpoints)
        delete entry.second;
    _endpoints.clear();
}

int ServerRpc::newConnection(BaseIpc* channel)
{
    ServerRpcEndpoint* endpoint = createEndpoint(channel);
    // A null endpoint makes the server close and delete the channel.
    if (!endpoint)
        return 1;
    _endpoints[channel] = endpoint;
    return 0;
}

void ServerRpc::connectionClosed(BaseIpc* channel)
{
    auto it = _endpoints.find(channel);
    if (it == _endpoints.end()) {
        log_error(QStringLiteral("Cannot find the endPoint for connection ") + channel->toString());
        return;
    }
    ServerRpcEndpoint* endpoint = it->second;
    _endpoints.erase(it);
    // Detaching first clears the endpoint's channel pointer, so nothing its destructor raises for
    // this client is sent over the closing channel.
    if (auto* impl = dynamic_cast<ServerRpcEndpointImpl*>(endpoint))
        impl->detach();
    delete endpoint;
}

ServerRpcCallDispatcher::ServerRpcCallDispatcher(ServerIpc* server, CallDispatcher& dispatcher)
    : ServerRpc(server)
    , _dispatcher(dispatcher)
{
}

ServerRpcEndpoint* ServerRpcCallDispatcher::createEndpoint(BaseIpc* channel)
{
    return new ServerRpcEndpointImpl(channel, _dispatcher);
}

ServerRpcCallDispatcherNB::ServerRpcCallDispatcherNB(ServerIpc* server, CallDispatcher& dispatcher)
    : ServerRpcCallDispatcher(server, dispatcher)
{
}

void ServerRpcCallDispatcherNB::connectionClosed(BaseIpc* channel)
{
    // Refused channels never reach this method, because the server reports only listed channels as
    // closed. The count therefore matches the accepted channels.
    --_count;
    ServerRpcCallDispatcher::connectionClosed(channel);
}

ServerRpcEndpoint* ServerRpcCallDispatcherNB::createEndpoint(BaseIpc* channel)
{
    // With multi-client mode off, the first channel moves _count from 0 to 1 and is accepted. A
    // second channel is refused while the count stays at 1, and closing the first brings it back
    // to 0. In multi-client mode every channel is accepted and counted.
    if (_count == 0 || isMultiClientMode()) {
        ++_count;
        return ServerRpcCallDispatcher::createEndpoint(channel);
    }
    log_error(QStringLiteral("Not in multi-client mode => second client connection refused"));
    return nullptr;
}

} // namespace kiv
