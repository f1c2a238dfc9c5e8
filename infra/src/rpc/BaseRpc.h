#pragma once

#include "rpc/BaseIpc.h"
#include "runtime/Condition.h"
#include "runtime/KivInfraExport.h"
#include "rpc/RpcMsg.h"

#include <QAtomicInteger>
#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QPointer>

#include <cstdint>

namespace kiv {

// The expected and received answers by transaction id. It owns the answers filed in it.
class KIV_INFRA_EXPORT RpcReplies {
public:
    RpcReplies() = default;
    RpcReplies(const RpcReplies&) = delete;
    RpcReplies& operator=(const RpcReplies&) = delete;
    ~RpcReplies();

    // 0, or -1 when the transaction is already expected.
    int expectReply(uint16_t transactionId);
    void addReply(RpcMsg* reply);
    bool hasReply(uint16_t transactionId) const;
    bool isExpected(uint16_t transactionId) const { return _entries.contains(transactionId); }
    // The filed answer or null; the entry goes either way.
    RpcMsg* removeReply(uint16_t transactionId);
    // Every expected transaction still without an answer gets the channel's error.
    void failAll(int code);
    int errorOf(uint16_t transactionId) const;
    int size() const { return _entries.size(); }

private:
    struct Entry {
        RpcMsg* reply = nullptr;
        int error = 0;
    };
    QHash<uint16_t, Entry> _entries;
};

// One end of an RPC conversation over a channel: queries with fresh transaction ids, waiting for
// their answers, and every other message handed to the owner's onMessage.
class KIV_INFRA_EXPORT BaseRpc : public IpcListener {
public:
    // 0: synchronous (a transaction id, an answer awaited); anything else: asynchronous.
    enum MessageType { Sync = 0, Async = 1 };

    static constexpr size_t MaxPayloadSize = 0xFFFFEF;

    BaseRpc(BaseIpc* channel, size_t timeout);
    ~BaseRpc() override;

    void messageReceived(const unsigned char* data, size_t size) override;
    void ipcError(int code, const QString& text) override;
    void ipcConnected() override;
    // Queries and events, in the event-loop thread; the message is deleted afterwards.
    virtual void onMessage(const RpcMsg& message) = 0;

    // 0 or a negative result code; hands back the transaction id.
    int sendMsg(uint16_t functionId, const QByteArray& payload, uint16_t& transactionId, MessageType type);
    // 0 when the answer is there, else a negative result code (the channel's error, or -9).
    int waitForReply(uint16_t transactionId);
    // The same with a time-out of this call's own; the endpoint's stays as it is.
    int waitForReply(uint16_t transactionId, size_t timeoutMs);
    // The caller owns the answer; null when there is none.
    RpcMsg* getReply(uint16_t transactionId);
    // A synchronous call without payload: the answer's result code or the failure.
    int callSync(uint16_t functionId);

    size_t setTimeoutMs(size_t timeout);
    // In the event-loop thread, wait for answers on the channel's socket alone instead of
    // running the event loop, so nothing else runs meanwhile (a test peer's single thread).
    void setWaitOnChannel(bool on) { _waitOnChannel = on; }
    int getIpcError();
    void resetIpcError();
    QString toString() const;
    BaseIpc* getChannel() const { return _channel; }

protected:
    bool haveToWait(uint16_t transactionId, bool timedOut);

    BaseIpc* _channel;

private:
    void forget(uint16_t transactionId);
    void waitInEventLoop(uint16_t transactionId, size_t timeoutMs);

    QPointer<BaseIpc> _channelGuard;
    int _ipcError = 0;
    QAtomicInteger<uint32_t> _transactionCounter{1};
    RpcReplies _replies;
    QMutex _mutex;
    Condition _condition{_mutex};
    size_t _timeout;
    bool _waitOnChannel = false;
};

// The client's endpoint: 5000 ms for an answer; it owns its channel and deletes it in the
// event-loop thread.
class KIV_INFRA_EXPORT BaseClientRpc : public BaseRpc {
public:
    static constexpr size_t DefaultTimeoutMs = 5000;
    explicit BaseClientRpc(BaseIpc* channel);
    ~BaseClientRpc() override;
};

} // namespace kiv
