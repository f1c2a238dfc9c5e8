/*
 * Sends stub queries over the shared endpoint and counts the calls in flight. transact is the
 * synchronous path: it sends with the Sync flag and waits for that transaction's reply, using the
 * given time-out or the endpoint's. It then hands the reply to the caller. callNone reads the
 * reply's result code, and sendAsync sends without waiting. An ActiveCall object keeps activeCalls
 * right on every return path.
 */
#include "StubCall.h"

#include "rpc/BaseRpc.h"
#include "rpc/Rpc.h"
#include "rpc/RpcMsg.h"

#include <atomic>

namespace kiv {
namespace stub {

namespace {

std::atomic<int> g_activeCalls{0};

// Counts the call while it runs.
class ActiveCall {
public:
    ActiveCall() { g_activeCalls.fetch_add(1); }
    ~ActiveCall() { g_activeCalls.fetch_sub(1); }
    ActiveCall(const ActiveCall&) = delete;
    ActiveCall& operator=(const ActiveCall&) = delete;
};

} // namespace

int activeCalls() { return g_activeCalls.load(); }

int transact(uint16_t functionId, const QByteArray& payload, std::unique_ptr<RpcMsg>& reply, size_t timeoutMs)
{
    ActiveCall active;
    // Keeps the endpoint alive for the whole call, also when the client stops meanwhile.
    const QSharedPointer<BaseRpc> rpc = Rpc::get();
    if (!rpc)
        return KIV_ERR_CONNECTION_LOST;
    uint16_t transactionId = 0;
    int rc = rpc->sendMsg(functionId, payload, transactionId, BaseRpc::Sync);
    if (rc < 0)
        return rc;
    rc = timeoutMs ? rpc->waitForReply(transactionId, timeoutMs) : rpc->waitForReply(transactionId);
    if (rc < 0)
        return rc;
    // If the send and wait succeed but leave no reply for the transaction, the call ends as
    // KIV_ERR_FAILED.
    reply.reset(rpc->getReply(transactionId));
    return reply ? KIV_OK : KIV_ERR_FAILED;
}

int callNone(uint16_t functionId)
{
    std::unique_ptr<RpcMsg> reply;
    const int rc = transact(functionId, QByteArray(), reply);
    return rc < 0 ? rc : reply->getRpcError();
}

int sendAsync(uint16_t functionId, const QByteArray& payload)
{
    ActiveCall active;
    const QSharedPointer<BaseRpc> rpc = Rpc::get();
    if (!rpc)
        return KIV_ERR_CONNECTION_LOST;
    uint16_t transactionId = 0;
    return rpc->sendMsg(functionId, payload, transactionId, BaseRpc::Async);
}

int resultOf(const RpcMsg& reply) { return reply.getRpcError(); }

} // namespace stub
} // namespace kiv
