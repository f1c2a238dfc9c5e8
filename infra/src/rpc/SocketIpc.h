#pragma once

#include "rpc/BaseIpc.h"
#include "rpc/IpcFrameReceiver.h"
#include "rpc/IpcLimits.h"
#include "rpc/ReadWatch.h"
#include "runtime/KivInfraExport.h"
#include "runtime/MainEventLoop.h"
#include "platform/UniqueFd.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QMutex>
#include <QSet>

#include <atomic>
#include <deque>
#include <memory>
#include <string>

class QSocketNotifier;
class QTimer;

namespace kiv {

class AbstractSocket;
class SocketIpc;

// The turn of the event-loop thread that writes what other threads queued: the channel's queued
// frames, oldest first, whichever thread's turn comes first (a thread may queue frames of others
// that waited to leave with its own, so the turns may run in another order than the frames came).
class KIV_INFRA_EXPORT SocketIpcSender : public MainEventLoop::Runnable {
public:
    explicit SocketIpcSender(SocketIpc* channel);
    ~SocketIpcSender() override;
    void run() override;
    // The channel is going away: running later does nothing.
    void cancel() { _channel = nullptr; }

private:
    SocketIpc* _channel;
};

// A channel over one socket: every message travels as a 3-byte big-endian length followed by the
// message.
//
// Writing: while the socket is connected and nothing is held back (no queued sender, nothing in
// the socket's own write buffer, no unfinished frame), the sending thread writes its frame straight
// to the system, without blocking and under the channel's mutex: the event-loop thread to the
// socket's own descriptor, other threads to a duplicate of it. Anything else takes the socket's
// own buffered path in the event-loop thread, other threads by queuing their frame there. A frame
// the system takes only in part leaves its tail as the next bytes any writer sends, so frames stay
// whole and each thread's frames keep their order. A thread other than the event-loop thread may
// leave its frame to wait for company instead (sendCombined): the next frame such a thread writes
// takes it along, ahead of itself, in the same system call.
//
// Reading: in the event-loop thread as the socket signals bytes; or, with callersRead, by the
// threads that wait for answers (see BaseRpc), straight from a duplicate of the descriptor, the
// socket itself opened unbuffered so that it never takes bytes of its own.
class KIV_INFRA_EXPORT SocketIpc : public BaseIpc {
    Q_OBJECT

public:
    static constexpr size_t MaxMessageSize = IpcFrameReceiver::MaxMessageSize;

    explicit SocketIpc(const char* loggerName, QObject* parent = nullptr);
    ~SocketIpc() override;

    int send(const QByteArray& message) override;
    int sendCombined(const QByteArray& message) override;
    void sendCombinedNow() override;
    bool holdsCombined() const override { return _combinedBytes.load(std::memory_order_relaxed) > 0; }
    void close() override;
    QString toString() const override;
    void waitForReadyRead(int msecs) override;
    void readPending() override;
    void sendHeldBack() override { flushGathered(); }

    // Before connecting, on a plain socket opened unbuffered: callers read (BaseIpc::callersRead).
    void setCallersRead(bool on);
    bool callersRead() const override { return _callersRead; }
    bool readMessages(int timeoutMs, const std::function<bool()>& done) override;
    void setLoopReads(bool on) override;
    void setUnsolicitedExpected(bool on) override;
    void interruptReader() override;

    virtual void errorHandler(QAbstractSocket::SocketError error);
    // The peer closed the connection or the network failed; the concrete channel decides.
    virtual void remoteHostClosed() = 0;

    // Takes ownership of the wrapper.
    void setSocket(AbstractSocket* socket);
    AbstractSocket* getSocket() const { return _socket; }
    static int socketError2kiv(QAbstractSocket::SocketError error);

    // Messages announced larger than this close the connection, and larger ones are not sent
    // (at most the framing's maximum).
    void setMaxMessageSize(size_t size) { _receiver.setMaxMessageSize(size); }
    size_t maxMessageSize() const override { return _receiver.maxMessageSize(); }
    // What the peer may make this channel hold: the message size, the unsent bytes and the age
    // of an unfinished frame. Past any of them the connection is closed (once, with a log line);
    // the concrete channel's remoteHostClosed follows on a later turn of the event loop.
    void setLimits(const IpcLimits& limits);
    // The channel's text and, on a local socket, the peer process: what a limit's line names.
    QString peerText() const;

public Q_SLOTS:
    void errorSlot(QAbstractSocket::SocketError error);
    void readyReadSlot();
    void bytesWrittenSlot(qint64 bytes);

protected:
    // Detaches the socket wrapper; the caller owns it.
    AbstractSocket* takeSocket();

private:
    friend class SocketIpcSender;
    struct Piece {
        const char* data;
        size_t size;
    };
    // 0, or why a frame of this size cannot be sent now.
    int checkSendable(size_t size, bool loopThread);
    // From a thread other than the event-loop thread: the frames waiting for company, then the
    // frame given in two pieces (either may be empty).
    int writeFromThread(Piece head, Piece body);
    // Under the mutex: the frames waiting for company are taken, the given frame appended to
    // them; the pieces then name the whole.
    void takeCombinedLocked(Piece& head, Piece& body);
    // Under the mutex: the waiting frames belong to the connection that is going; they are dropped.
    void dropCombinedLocked();
    // In the event-loop thread: any held-back tail first, then the frame given in two pieces.
    void writeFrame(Piece head, Piece body);
    void writeThroughSocket(const QByteArray& bytes);
    // The bytes of the frame from `done` on.
    static void appendUnsent(QByteArray& out, Piece head, Piece body, size_t done);
    // Under the mutex: the bytes the system took at once, or -1.
    static qint64 writeDirect(int fd, Piece head, Piece body);
    bool directWritable(int fd) const { return fd >= 0 && !_socketBuffered && _rest.isEmpty(); }
    void logSending(size_t size);
    // The duplicate descriptor follows the socket's state.
    void refreshWire();
    void socketBytesWritten();
    void deliver();
    // Answers made while one read's messages are handled leave in one write at its end.
    void flushGathered();
    void refuseStream(size_t length);
    // Under the mutex: bytes given to send and not yet taken by the system.
    size_t queuedLocked() const { return size_t(_socketQueued) + size_t(_rest.size()) + _pendingBytes; }
    bool overQueueLocked() const { return _maxQueued > 0 && queuedLocked() > _maxQueued; }
    void queueOverflow();
    // The frame timer runs while an unfinished frame is held; a completed frame restarts it.
    void watchUnfinishedFrame(bool framesCompleted);
    void frameTimedOut();
    // Logs why, drops the socket now and reports the close later.
    void cutOff(const QString& reason);
    // Callers' reading, under the mutex: a duplicate of the connected descriptor, or none.
    void attachReaderLocked(int own);
    void detachReaderLocked();
    void loopWatchActivated();
    void listenerReadable();
    void deliverRead();
    // The connection cannot be read any more: its loss is reported from the event loop.
    void endReading();

    AbstractSocket* _socket = nullptr;
    IpcFrameReceiver _receiver;
    // Set once a limit has closed the connection: nothing more is sent or read.
    std::atomic<bool> _cutOff{false};
    int _frameTimeoutMs = 0;
    QTimer* _frameTimer = nullptr;
    int _deliveryDepth = 0;
    // Writes through the socket under way in the event-loop thread, and whether one failed: its
    // error is then handled on a later turn.
    int _writeDepth = 0;
    std::atomic<bool> _writeFailed{false};
    QMutex _mutex;
    QSet<SocketIpcSender*> _pending;
    // Frames other threads queued for the event-loop thread, oldest first.
    std::deque<QByteArray> _queuedFrames;
    // The socket's own descriptor while it is connected and plain, else -1; for the event-loop
    // thread only, where the socket alone may close it.
    int _socketFd = -1;
    // A duplicate of it for the other threads: its number stays valid whatever the socket does
    // with the original, and it is closed whenever the socket leaves the connected state, so the
    // connection still ends when the socket closes. Made once another thread has sent, so that
    // channels written only from the event-loop thread (the daemon's) hold no second descriptor.
    UniqueFd _wire;
    bool _wireWanted = false;
    // Whether a socket is attached, for senders on other threads.
    bool _attached = false;
    // The socket's write buffer may hold bytes, or the event-loop thread is writing through it.
    bool _socketBuffered = false;
    // Bytes in the socket's write buffer, and in frames queued by other threads.
    qint64 _socketQueued = 0;
    size_t _pendingBytes = 0;
    size_t _maxQueued = 0;
    // The unsent tail of a frame whose head is already on the wire.
    QByteArray _rest;
    // Frames of other threads waiting to leave with the next write (sendCombined), and whether
    // the connection takes them; a lock of their own, as a thread adding its frame must not wait
    // for a writer inside its system call. Taken after _mutex where both are held.
    QMutex _combineMutex;
    std::string _combined;
    bool _combineOpen = false;
    std::atomic<size_t> _combinedBytes{0};
    // Under _mutex: the waiting frames with the writer's own, while they are written.
    std::string _outgoing;
    // While above 0, frames written in the event-loop thread are gathered here (the buffer is
    // kept between reads).
    int _gatherDepth = 0;
    std::string _gathered;

    bool _callersRead = false;
    std::unique_ptr<ReadWatch> _watch;
    // On the watch's epoll set, in the event-loop thread.
    QSocketNotifier* _watchNotifier = nullptr;
    // The descriptor callers read; a reader keeps its own reference while it reads, and the
    // connection is shut down when the socket leaves it, so a reader blocked on it returns.
    std::shared_ptr<UniqueFd> _readWire;
    bool _loopReadsWanted = true;
    bool _unsolicitedExpected = true;
    std::atomic<bool> _readEnded{false};
};

} // namespace kiv
