/*
 * Implements request and answer RPC over a BaseIpc channel. sendMsg frames a query with a header
 * and, for sync calls, a nonzero transaction id registered in RpcReplies under _mutex before the
 * query leaves. waitForReply then waits in one of three ways: by running events in the event-loop
 * thread, by reading the channel itself when callersRead holds, or on a condition variable.
 * messageReceived files incoming answers and marks their waiters for waking; queries and events go
 * to onMessage directly or through an inbox drained in the event-loop thread. _reader, _loopReads
 * and _watchAll decide which thread reads and what the event loop watches, and they change only
 * under _mutex.
 */
#include "rpc/BaseRpc.h"

#include "runtime/DeletionWaiter.h"
#include "kiv.h"
#include "log/Logger.h"
#include "runtime/MainEventLoop.h"

#include <QAbstractEventDispatcher>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace kiv {

// The table owns every reply not yet claimed through removeReply and deletes it here.
RpcReplies::~RpcReplies()
{
    if (!_entries.isEmpty())
        log_error(QStringLiteral("Some RPC replies have not been processed"));
    for (const Entry& e : qAsConst(_entries))
        delete e.reply;
}

// -1 when the id is already registered, for instance after the 16-bit counter wraps onto a
// transaction still open.
int RpcReplies::expectReply(uint16_t transactionId)
{
    if (_entries.contains(transactionId))
        return -1;
    _entries.insert(transactionId, Entry());
    return 0;
}

// The table takes ownership of the reply in every case and deletes it when rejected. The returned
// waiter, if any, has settled set so that a reader's done callback stops its read.
RpcWaiter* RpcReplies::addReply(RpcMsg* reply, bool* loopWaits)
{
    auto it = _entries.find(reply->getTransactionId());
    if (it == _entries.end()) {
        log_error(QStringLiteral("RPC: received an un-expected reply to function 0x%1").arg(reply->getFunctionId(), 0, 16));
        delete reply;
        return nullptr;
    }
    if (it->reply) {
        log_error(QStringLiteral("Received two replies for the same transaction of function 0x%1").arg(reply->getFunctionId(), 0, 16));
        delete reply;
        return nullptr;
    }
    it->reply = reply;
    if (loopWaits)
        *loopWaits = it->loopWaits;
    if (it->waiter)
        it->waiter->settled.store(true);
    return it->waiter;
}

// settled is set at once when the answer or an error came before the waiter registered, so that
// caller does not wait at all.
void RpcReplies::setWaiter(uint16_t transactionId, RpcWaiter* waiter, bool loopWaits)
{
    auto it = _entries.find(transactionId);
    if (it == _entries.end())
        return;
    it->waiter = waiter;
    it->loopWaits = loopWaits;
    if (waiter)
        waiter->settled.store(it->reply != nullptr || it->error < 0);
}

// The first still-open transaction with a registered waiter, chosen as the next caller to read.
RpcWaiter* RpcReplies::waitingCaller() const
{
    for (const Entry& e : _entries)
        if (e.waiter && !e.reply && e.error >= 0)
            return e.waiter;
    return nullptr;
}

bool RpcReplies::hasReply(uint16_t transactionId) const
{
    auto it = _entries.constFind(transactionId);
    return it != _entries.constEnd() && it->reply;
}

// Erases the entry in every case and returns its reply, possibly null; the caller then owns the
// reply.
RpcMsg* RpcReplies::removeReply(uint16_t transactionId)
{
    auto it = _entries.find(transactionId);
    if (it == _entries.end())
        return nullptr;
    RpcMsg* reply = it->reply;
    _entries.erase(it);
    return reply;
}

// Entries that already have an answer keep it. A non-negative code is recorded but wakes no one,
// and haveToWait keeps such transactions waiting.
void RpcReplies::failAll(int code, std::vector<RpcWaiter*>* woken)
{
    for (Entry& e : _entries) {
        if (e.reply)
            continue;
        e.error = code;
        if (e.waiter && code < 0) {
            e.waiter->settled.store(true);
            if (woken)
                woken->push_back(e.waiter);
        }
    }
}

// 0 for an unknown id, so an erased transaction reads as not failed.
int RpcReplies::errorOf(uint16_t transactionId) const
{
    auto it = _entries.constFind(transactionId);
    return it == _entries.constEnd() ? 0 : it->error;
}

// ---------------------------------------------------------------------------------------------

BaseRpc::BaseRpc(BaseIpc* channel, size_t timeout) : _channel(channel), _channelGuard(channel), _timeout(timeout)
{
    if (_channel)
        _channel->setIpcListener(this);
}

// Detaches only when still the channel's listener, leaving any listener set later in place.
BaseRpc::~BaseRpc()
{
    if (_channelGuard && _channelGuard->getIpcListener() == this)
        _channelGuard->setIpcListener(nullptr);
}

int BaseRpc::sendMsg(uint16_t functionId, const QByteArray& payload, uint16_t& transactionId, MessageType type)
{
    const bool sync = type == Sync;
    transactionId = 0;
    // Id 0 marks a message with no answer. The loop skips it on wrap: a counter value of 65536
    // truncates to 0, so the next value, 1, is used.
    if (sync) {
        do
            transactionId = uint16_t(_transactionCounter.fetchAndAddOrdered(1));
        while (transactionId == 0);
    }
    if (size_t(payload.size()) > MaxPayloadSize) {
        log_error(QStringLiteral("RPC: message too big: %1").arg(payload.size()));
        return KIV_ERR_INVALID_PARAMETER;
    }
    QByteArray message(int(RpcMsgHeader::WireSize) + payload.size(), Qt::Uninitialized);
    RpcMsgHeader::createQuery(functionId, payload.size(), transactionId)
        .writeTo(reinterpret_cast<unsigned char*>(message.data()));
    if (!payload.isEmpty())
        memcpy(message.data() + RpcMsgHeader::WireSize, payload.constData(), size_t(payload.size()));
    // Registered before sending, so an answer that arrives at once finds its entry.
    if (sync) {
        QMutexLocker lock(&_mutex);
        if (_replies.expectReply(transactionId) != 0) {
            log_error(QStringLiteral("RPC: cannot expect a reply twice for the same transaction"));
            return KIV_ERR_FAILED;
        }
        // This caller reads its answer: the event-loop thread must not wake for it, so it stops
        // watching before the query leaves.
        if (callersRead() && QThread::currentThread() != MainEventLoop::getThread()) {
            setLoopReadsLocked(false);
            // Added under the mutex: the last woken caller, which sends what waits as it runs
            // again, cannot run in between and leave this query behind.
            if (_wokenCallers > 0) {
                const int result = _channel ? _channel->sendCombined(message) : KIV_ERR_CONNECTION_LOST;
                // Nothing could have answered a query that failed to leave, so only the empty
                // entry is dropped.
                if (result < 0)
                    delete _replies.removeReply(transactionId);
                return result;
            }
        }
    }
    const int result = _channel ? _channel->send(message) : KIV_ERR_CONNECTION_LOST;
    // A failed sync send leaves no entry behind to wait on.
    if (result < 0 && sync)
        forget(transactionId);
    return result;
}

bool BaseRpc::haveToWait(uint16_t transactionId, bool timedOut)
{
    // Waiting goes on only while time is left, no answer is filed, and no negative error is
    // recorded.
    return !timedOut && !_replies.hasReply(transactionId) && _replies.errorOf(transactionId) >= 0;
}

int BaseRpc::waitForReply(uint16_t transactionId)
{
    size_t timeout;
    {
        // Read under the mutex because setTimeoutMs may change it from any thread.
        QMutexLocker lock(&_mutex);
        timeout = _timeout;
    }
    return waitForReply(transactionId, timeout);
}

int BaseRpc::waitForReply(uint16_t transactionId, size_t timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    if (QThread::currentThread() == MainEventLoop::getThread()) {
        waitInEventLoop(transactionId, timeoutMs);
    } else if (callersRead()) {
        waitAsCaller(transactionId, timeoutMs);
    } else {
        QMutexLocker lock(&_mutex);
        for (;;) {
            const qint64 left = qint64(timeoutMs) - clock.elapsed();
            if (!haveToWait(transactionId, left <= 0))
                break;
            // Woken by notifyAll in messageReceived and ipcError; the remaining time is recomputed
            // on each turn.
            _condition.wait(uint64_t(left));
        }
    }

    // On success the reply stays in the table for getReply. On error or timeout the entry is
    // erased, so a late answer is logged as unexpected by addReply. An error also clears
    // _ipcError, since this caller has now seen it.
    QMutexLocker lock(&_mutex);
    if (_replies.hasReply(transactionId))
        return 0;
    const int error = _replies.errorOf(transactionId);
    _replies.removeReply(transactionId);
    if (error < 0) {
        _ipcError = 0;
        return error;
    }
    log_error(QStringLiteral("Timeout waiting for the RPC answer from the daemon"));
    return KIV_ERR_TIMEOUT;
}

namespace {
// How long queries may wait for company at most: the woken callers that were to send theirs
// have not all run by then (a crowded host), and the waiting caller sends them itself.
constexpr qint64 CombineWaitMs = 2;
} // namespace

// Loops until the answer, an error or the timeout. If this caller's combined query is still held,
// it flushes it once 2 ms have passed and until then waits in 2 ms slices: at elapsed 0 with left
// 500, the slice is 2. Otherwise it reads the channel itself when no thread reads, or sleeps on
// _wakes until marked.
void BaseRpc::waitAsCaller(uint16_t transactionId, size_t timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    RpcWaiter me;
    QMutexLocker lock(&_mutex);
    _replies.setWaiter(transactionId, &me, false);
    ++_callersWaiting;
    bool combinedSent = false;
    for (;;) {
        const qint64 elapsed = clock.elapsed();
        const qint64 left = qint64(timeoutMs) - elapsed;
        if (!haveToWait(transactionId, left <= 0))
            break;
        // A query of this caller may still wait for company: it waits no longer than that.
        qint64 slice = left;
        if (!combinedSent && _channel->holdsCombined()) {
            if (elapsed >= CombineWaitMs) {
                combinedSent = true;
                lock.unlock();
                _channel->sendCombinedNow();
                lock.relock();
                continue;
            }
            slice = std::min(left, CombineWaitMs - elapsed);
        }
        // Only one thread reads at a time, and the event loop stops watching while a caller does,
        // so no message is read twice.
        if (_reader == Reader::None && !_readEnded) {
            _reader = Reader::Caller;
            setLoopReadsLocked(false);
            lock.unlock();
            // The done callback ends the read as soon as this caller's answer is filed, even while
            // more bytes arrive.
            const bool readable = _channel->readMessages(int(slice), [&me] { return me.settled.load(); });
            lock.relock();
            _reader = Reader::None;
            // Once the channel cannot be read, no thread becomes a reader again until ipcConnected
            // clears _readEnded.
            if (!readable)
                _readEnded = true;
            continue;
        }
        _wakes.wait(me.waiter, _mutex, uint64_t(slice));
        // True only for the last woken caller while messages still wait for company: it sends
        // them, so none are left behind.
        if (awakeLocked(me)) {
            lock.unlock();
            _channel->sendCombinedNow();
            lock.relock();
        }
    }
    // On leaving, reading passes to another waiting caller, or back to the event loop when no
    // caller waits; the marked thread is woken after the unlock.
    _replies.setWaiter(transactionId, nullptr, false);
    --_callersWaiting;
    handOnReadingLocked();
    lock.unlock();
    _wakes.wakeMarked();
}

void BaseRpc::markLocked(RpcWaiter* waiter)
{
    // The woken flag keeps a caller from being counted twice; _wokenCallers counts callers marked
    // but not yet run, and sendMsg combines queries while it is nonzero.
    if (!waiter->woken && _wakes.mark(waiter->waiter)) {
        waiter->woken = true;
        ++_wokenCallers;
    }
}

bool BaseRpc::awakeLocked(RpcWaiter& waiter)
{
    if (!waiter.woken)
        return false;
    waiter.woken = false;
    return --_wokenCallers == 0 && _channel && _channel->holdsCombined();
}

void BaseRpc::handOnReadingLocked()
{
    // Nothing is handed on while some thread still reads; that reader hands on when it finishes.
    if (_reader != Reader::None)
        return;
    if (!_readEnded) {
        if (RpcWaiter* next = _replies.waitingCaller()) {
            markLocked(next);
            return;
        }
    }
    if (_callersWaiting == 0)
        setLoopReadsLocked(true);
}

void BaseRpc::setLoopReadsLocked(bool on)
{
    // The cached flag spares the channel redundant calls.
    if (_loopReads == on || !_channel)
        return;
    _loopReads = on;
    _channel->setLoopReads(on);
}

void BaseRpc::setUnsolicitedExpected(bool on)
{
    QMutexLocker lock(&_mutex);
    _unsolicited = on;
    applyUnsolicitedLocked();
}

void BaseRpc::applyUnsolicitedLocked()
{
    // The event loop must watch for everything while unsolicited messages are expected or while an
    // event-loop thread waits for an answer that no caller may read.
    const bool all = _unsolicited || _loopWaiting > 0;
    if (all == _watchAll || !_channel)
        return;
    _watchAll = all;
    _channel->setUnsolicitedExpected(all);
}

// Wakes the event-loop dispatcher so that waitInEventLoop, sleeping in processEvents, checks its
// answer again.
void BaseRpc::wakeLoopThread()
{
    if (QThread* thread = MainEventLoop::getThread())
        if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread))
            dispatcher->wakeUp();
}

void BaseRpc::ipcReadable()
{
    bool read = false;
    {
        QMutexLocker lock(&_mutex);
        // The event-loop thread reads only when no caller does; it reads what already arrived
        // (timeout 0, no done), then hands reading on.
        if (_reader == Reader::None && !_readEnded) {
            _reader = Reader::Loop;
            read = true;
        } else if (_reader == Reader::Caller) {
            // A caller reads: this thread has nothing to watch meanwhile.
            setLoopReadsLocked(false);
        }
    }
    if (read) {
        const bool readable = _channel && _channel->readMessages(0, nullptr);
        {
            QMutexLocker lock(&_mutex);
            _reader = Reader::None;
            if (!readable)
                _readEnded = true;
            handOnReadingLocked();
        }
        _wakes.wakeMarked();
    }
    drainInbox();
}

void BaseRpc::messagesDelivered()
{
    // The waiters whose answers this read filed, at once.
    _wakes.wakeMarked();
}

// Takes one message at a time under the mutex and handles it unlocked, so handlers may send and
// wait. _drainPosted clears only on an empty inbox, so a message pushed during the drain needs no
// second posted turn.
void BaseRpc::drainInbox()
{
    for (;;) {
        std::unique_ptr<RpcMsg> message;
        {
            QMutexLocker lock(&_mutex);
            if (_inbox.empty()) {
                _drainPosted = false;
                return;
            }
            message = std::move(_inbox.front());
            _inbox.pop_front();
        }
        onMessage(*message);
    }
}

void BaseRpc::waitInEventLoop(uint16_t transactionId, size_t timeoutMs)
{
    // The answer arrives on this very thread: keep its events running, never under the mutex.
    // A caller that reads may file it instead, and wakes this thread then.
    QElapsedTimer clock;
    clock.start();
    // A handler's query (and what it wrote before it) leaves now, not when the handler returns.
    if (_channel)
        _channel->sendHeldBack();
    {
        QMutexLocker lock(&_mutex);
        _replies.setWaiter(transactionId, nullptr, true);
        // The answer may come while no caller reads: this thread must see it arrive.
        ++_loopWaiting;
        applyUnsolicitedLocked();
    }
    QEventLoop loop;
    QTimer wakeUp;
    wakeUp.setSingleShot(true);
    auto stillWaiting = [&](qint64& left) {
        QMutexLocker lock(&_mutex);
        left = qint64(timeoutMs) - clock.elapsed();
        return haveToWait(transactionId, left <= 0);
    };
    qint64 left = 0;
    while (stillWaiting(left)) {
        // With _waitOnChannel the thread blocks on the socket itself instead of running events.
        if (_waitOnChannel) {
            if (_channel)
                _channel->waitForReadyRead(int(left));
            continue;
        }
        // While processEvents reports true the wait is checked again at once; otherwise pending
        // bytes are read and the thread sleeps.
        if (MainEventLoop::processEvents(loop))
            continue;
        // Bytes may already wait in the socket when this call runs inside a message handler.
        if (_channel)
            _channel->readPending();
        if (!stillWaiting(left))
            break;
        // Sleep until the next event rather than polling; the timer bounds the wait.
        wakeUp.start(int(left));
        loop.processEvents(QEventLoop::WaitForMoreEvents);
        wakeUp.stop();
    }
    // Undoes the registration and the watch count taken before the loop, so the event loop stops
    // watching when no one needs it.
    QMutexLocker lock(&_mutex);
    _replies.setWaiter(transactionId, nullptr, false);
    --_loopWaiting;
    applyUnsolicitedLocked();
}

// Transfers ownership of the answer to the caller; null when no answer is filed.
RpcMsg* BaseRpc::getReply(uint16_t transactionId)
{
    QMutexLocker lock(&_mutex);
    if (!_replies.hasReply(transactionId))
        return nullptr;
    return _replies.removeReply(transactionId);
}

int BaseRpc::callSync(uint16_t functionId)
{
    uint16_t transactionId = 0;
    int result = sendMsg(functionId, QByteArray(), transactionId, Sync);
    if (result < 0)
        return result;
    result = waitForReply(transactionId);
    if (result < 0)
        return result;
    std::unique_ptr<RpcMsg> reply(getReply(transactionId));
    // The answer's RPC error code; KIV_ERR_FAILED when the entry is gone despite a successful
    // wait.
    return reply ? reply->getRpcError() : KIV_ERR_FAILED;
}

void BaseRpc::forget(uint16_t transactionId)
{
    QMutexLocker lock(&_mutex);
    delete _replies.removeReply(transactionId);
}

void BaseRpc::messageReceived(const unsigned char* data, size_t size)
{
    // A query or event handled here and now (the daemon's every query) lives on the stack and
    // borrows the channel's bytes, which stay until the delivery ends: no allocation, no copy.
    if (!callersRead() && size > 0 && (data[0] & 0x0F) != KIV_RPC_MESSAGE_TYPE_ANSWER) {
        const RpcMsg message(data, size, RpcMsg::Borrowed);
        if (!message.isValid())
            log_error(message.errorMsg());
        else
            onMessage(message);
        return;
    }
    std::unique_ptr<RpcMsg> message(new RpcMsg(data, size));
    if (!message->isValid()) {
        log_error(message->errorMsg());
        return;
    }
    const bool loopThread = QThread::currentThread() == MainEventLoop::getThread();
    if (message->isReply()) {
        bool loopWaits = false;
        {
            QMutexLocker lock(&_mutex);
            if (RpcWaiter* waiter = _replies.addReply(message.release(), &loopWaits))
                markLocked(waiter);
        }
        // Woken after the unlock, so that a waiter preempting this thread does not block on
        // the mutex at once; a read's answers wake their callers together when it is delivered.
        if (!callersRead())
            _wakes.wakeMarked();
        // An event-loop waiter needs a dispatcher wake-up when the answer was filed by another
        // thread, such as a reading caller.
        if (loopWaits && !loopThread)
            wakeLoopThread();
        // Wakes threads waiting on the condition variable, the path used when callers do not read.
        _condition.notifyAll();
        return;
    }
    if (!callersRead()) {
        onMessage(*message);
        return;
    }
    bool post = false;
    {
        QMutexLocker lock(&_mutex);
        _inbox.push_back(std::move(message));
        // Only a non-loop thread posts a drain, and only once until the inbox empties.
        if (!loopThread && !_drainPosted)
            post = _drainPosted = true;
    }
    // In the event-loop thread the reading turn delivers it next.
    if (post && _channel)
        _channel->listenerTurnLater();
}

void BaseRpc::ipcError(int code, const QString&)
{
    std::vector<RpcWaiter*> woken;
    bool interrupt = false;
    {
        QMutexLocker lock(&_mutex);
        _ipcError = code;
        // Every caller still waiting learns of the failure, not only the first one to wake.
        if (code < 0) {
            _replies.failAll(code, &woken);
            for (RpcWaiter* w : woken)
                markLocked(w);
            interrupt = _reader == Reader::Caller;
        }
    }
    _wakes.wakeMarked();
    if (interrupt && _channel)
        _channel->interruptReader();
    _condition.notifyAll();
}

void BaseRpc::ipcConnected()
{
    // A new connection clears the last error and lets threads read again.
    QMutexLocker lock(&_mutex);
    _ipcError = 0;
    _readEnded = false;
}

// Returns the previous timeout so a caller can restore it.
size_t BaseRpc::setTimeoutMs(size_t timeout)
{
    QMutexLocker lock(&_mutex);
    const size_t previous = _timeout;
    _timeout = timeout;
    return previous;
}

int BaseRpc::getIpcError()
{
    QMutexLocker lock(&_mutex);
    return _ipcError;
}

void BaseRpc::resetIpcError()
{
    QMutexLocker lock(&_mutex);
    _ipcError = 0;
}

QString BaseRpc::toString() const { return _channel ? _channel->toString() : QString(); }

// ---------------------------------------------------------------------------------------------

BaseClientRpc::BaseClientRpc(BaseIpc* channel) : BaseRpc(channel, DefaultTimeoutMs) {}

BaseClientRpc::~BaseClientRpc()
{
    // _channel is cleared before the channel is deleted, so nothing in this object reaches it
    // during the wait; a timed-out deletion is only logged.
    BaseIpc* channel = _channel;
    _channel = nullptr;
    if (channel && !DeletionWaiter::deleteNow(channel))
        log_error(QStringLiteral("Timeout deleting the client IPC"));
}

} // namespace kiv
