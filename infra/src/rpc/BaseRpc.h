#pragma once

#include "rpc/BaseIpc.h"
#include "runtime/Condition.h"
#include "runtime/KivInfraExport.h"
#include "runtime/WakeGroup.h"
#include "rpc/RpcMsg.h"

#include <QAtomicInteger>
#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace kiv {

// A thread waiting for its answer on a channel whose callers read.
struct RpcWaiter {
    WakeGroup::Waiter waiter;
    // Its answer or its failure is filed.
    std::atomic<bool> settled{false};
    // Marked to wake and not yet awake again (under the endpoint's mutex).
    bool woken = false;
};

// The expected and received answers by transaction id. It owns the answers filed in it.
class KIV_INFRA_EXPORT RpcReplies {
public:
    RpcReplies() = default;
    RpcReplies(const RpcReplies&) = delete;
    RpcReplies& operator=(const RpcReplies&) = delete;
    ~RpcReplies();

    // 0, or -1 when the transaction is already expected.
    int expectReply(uint16_t transactionId);
    void addReply(RpcMsg* reply) { addReply(reply, nullptr); }
    // The same; the filed answer's waiter is marked settled and handed back with whether the
    // event-loop thread waits for it.
    RpcWaiter* addReply(RpcMsg* reply, bool* loopWaits);
    // Who waits for the transaction: a caller, or the event-loop thread (loopWaits).
    void setWaiter(uint16_t transactionId, RpcWaiter* waiter, bool loopWaits);
    // A caller still waiting without its answer, or null.
    RpcWaiter* waitingCaller() const;
    bool hasReply(uint16_t transactionId) const;
    bool isExpected(uint16_t transactionId) const { return _entries.contains(transactionId); }
    // The filed answer or null; the entry goes either way.
    RpcMsg* removeReply(uint16_t transactionId);
    // Every expected transaction still without an answer gets the channel's error; their
    // waiters are marked settled and added to woken.
    void failAll(int code, std::vector<RpcWaiter*>* woken = nullptr);
    int errorOf(uint16_t transactionId) const;
    int size() const { return _entries.size(); }

private:
    struct Entry {
        RpcMsg* reply = nullptr;
        int error = 0;
        RpcWaiter* waiter = nullptr;
        bool loopWaits = false;
    };
    QHash<uint16_t, Entry> _entries;
};

// One end of an RPC conversation over a channel: queries with fresh transaction ids, waiting for
// their answers, and every other message handed to the owner's onMessage.
//
// On a channel whose callers read (BaseIpc::callersRead), a thread waiting for its answer reads
// the connection itself while no other thread does (leader and followers): it files every answer
// it meets for its waiter and wakes that one thread, queues queries and events for the event-loop
// thread, and stops when its own answer is there; the next waiting caller then takes over. An
// uncontended call so sends, reads and returns in its own thread. The event-loop thread reads only
// while no caller waits, and delivers queries and events, always in it and in arrival order.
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
    void ipcReadable() override;
    void messagesDelivered() override;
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

    // Whether the peer may send messages nobody asked for (events; true by default). While it
    // may not and no answer is awaited in the event-loop thread, that thread watches a channel
    // whose callers read only for its end, so a call costs no change of the watch.
    void setUnsolicitedExpected(bool on);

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
    enum class Reader { None, Loop, Caller };

    void forget(uint16_t transactionId);
    void waitInEventLoop(uint16_t transactionId, size_t timeoutMs);
    bool callersRead() const { return _channel && _channel->callersRead(); }
    // A caller on a channel whose callers read.
    void waitAsCaller(uint16_t transactionId, size_t timeoutMs);
    // Under the mutex, once nobody reads: the next waiting caller is marked to wake and read
    // (woken after unlocking), else the event-loop thread watches again.
    void handOnReadingLocked();
    // Under the mutex: the waiter is to be woken by the next wakeMarked, and counted until it
    // runs again.
    void markLocked(RpcWaiter* waiter);
    // Under the mutex, in a caller that has just woken: whether it was the last of the callers
    // woken together to run again, so that queries held for their company leave now.
    bool awakeLocked(RpcWaiter& waiter);
    void setLoopReadsLocked(bool on);
    void applyUnsolicitedLocked();
    void drainInbox();
    static void wakeLoopThread();

    QPointer<BaseIpc> _channelGuard;
    int _ipcError = 0;
    QAtomicInteger<uint32_t> _transactionCounter{1};
    RpcReplies _replies;
    QMutex _mutex;
    Condition _condition{_mutex};
    // The callers waiting on a channel whose callers read; the answers of one read wake theirs
    // together once they are all filed.
    WakeGroup _wakes;
    size_t _timeout;
    bool _waitOnChannel = false;
    // Who reads a channel whose callers read; whether it can still be read; how many callers wait
    // on it; whether the event-loop thread watches it.
    Reader _reader = Reader::None;
    bool _readEnded = false;
    int _callersWaiting = 0;
    bool _loopReads = true;
    // Callers woken that have not run yet. While some have not, a query waits for theirs to
    // leave with it in one write (BaseIpc::sendCombined): on a busy CPU each woken caller sends
    // its next query before any answer can come, and the last of them to run sends what waits.
    int _wokenCallers = 0;
    // Messages the peer may send unasked, and answers the event-loop thread waits for.
    bool _unsolicited = true;
    int _loopWaiting = 0;
    bool _watchAll = true;
    // Queries and events read outside the event-loop thread, for it, in arrival order.
    std::deque<std::unique_ptr<RpcMsg>> _inbox;
    bool _drainPosted = false;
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
