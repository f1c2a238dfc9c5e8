#include "rpc/SocketIpc.h"

#include "rpc/AbstractSocket.h"
#include "kiv.h"
#include "log/Logger.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace kiv {

SocketIpcSender::SocketIpcSender(SocketIpc* channel) : _channel(channel) {}

SocketIpcSender::~SocketIpcSender()
{
    if (_channel) {
        QMutexLocker lock(&_channel->_mutex);
        _channel->_pending.remove(this);
    }
}

void SocketIpcSender::run()
{
    // The frames queued meanwhile go in this turn too: the later turns find nothing, and a frame
    // queued behind them still waits for them, as this turn stays pending while it writes.
    // A turn without frames writes the tail of a frame left unfinished.
    for (bool first = true; _channel; first = false) {
        QByteArray frame;
        {
            QMutexLocker lock(&_channel->_mutex);
            if (_channel->_queuedFrames.empty() && !first)
                return;
            if (!_channel->_queuedFrames.empty()) {
                frame = std::move(_channel->_queuedFrames.front());
                _channel->_queuedFrames.pop_front();
                _channel->_pendingBytes -= size_t(frame.size());
            }
        }
        _channel->writeFrame({frame.constData(), size_t(frame.size())}, {nullptr, 0});
        if (frame.isEmpty())
            return;
    }
}

namespace {
// What an unbuffered socket is asked for at least: a burst of small frames from many callers in
// one read, while an idle connection's receive buffer stays small.
constexpr size_t DirectReadBytes = 4096;
// Frames gathered for one write at most: larger answers go on their own, and what waits for the
// end of a read stays small.
constexpr size_t GatherBytes = 16384;
} // namespace

// ---------------------------------------------------------------------------------------------

void SocketIpc::appendUnsent(QByteArray& out, Piece head, Piece body, size_t done)
{
    if (done < head.size)
        out.append(head.data + done, int(head.size - done));
    const size_t bodyDone = done > head.size ? done - head.size : 0;
    if (bodyDone < body.size)
        out.append(body.data + bodyDone, int(body.size - bodyDone));
}

SocketIpc::SocketIpc(const char* loggerName, QObject* parent) : BaseIpc(loggerName, parent) {}

SocketIpc::~SocketIpc()
{
    if (_logger.isEnabled(Logger::debug))
        _logger.log(QStringLiteral("IPC deleted socket=0x%1").arg(quintptr(_socket), 0, 16), Logger::debug);
    {
        QMutexLocker lock(&_mutex);
        if (!_pending.isEmpty()) {
            log_error(QStringLiteral("IPC: canceling un-sent asynchronous messages"));
            for (SocketIpcSender* s : qAsConst(_pending))
                s->cancel();
            _pending.clear();
            _queuedFrames.clear();
            _pendingBytes = 0;
        }
    }
    delete takeSocket();
}

void SocketIpc::setSocket(AbstractSocket* socket)
{
    delete takeSocket();
    _socket = socket;
    // A new connection owes nothing to a write that failed on the old one.
    _writeFailed = false;
    if (_socket) {
        // Direct: both are emitted in the event-loop thread, and the duplicate descriptor must
        // follow before the socket's own call returns.
        QObject::connect(_socket, &AbstractSocket::stateChanged, this, &SocketIpc::refreshWire, Qt::DirectConnection);
        QObject::connect(_socket, &AbstractSocket::bytesWritten, this, &SocketIpc::socketBytesWritten, Qt::DirectConnection);
    }
    refreshWire();
}

AbstractSocket* SocketIpc::takeSocket()
{
    AbstractSocket* s = _socket;
    if (s)
        QObject::disconnect(s, nullptr, this, nullptr);
    _socket = nullptr;
    QMutexLocker lock(&_mutex);
    // Answers gathered for the socket going away: what the system takes now, as a socket's own
    // buffer is dropped when it goes.
    if (!_gathered.empty() && directWritable(_socketFd))
        writeDirect(_socketFd, {_gathered.data(), _gathered.size()}, {nullptr, 0});
    _gathered.clear();
    _attached = false;
    _socketFd = -1;
    _wire.reset();
    _socketBuffered = false;
    _socketQueued = 0;
    _rest.clear();
    dropCombinedLocked();
    detachReaderLocked();
    return s;
}

void SocketIpc::refreshWire()
{
    int own = -1;
    bool buffered = false;
    if (_socket && _socket->state() == QAbstractSocket::ConnectedState) {
        own = int(_socket->plainDescriptor());
        // Bytes written while connecting are still in the socket's buffer: they go first.
        buffered = _socket->bytesToWrite() > 0;
    }
    if (own >= 0 && _callersRead && !_watchNotifier && _watch && _watch->valid()) {
        _watchNotifier = new QSocketNotifier(_watch->loopFd(), QSocketNotifier::Read, this);
        QObject::connect(_watchNotifier, &QSocketNotifier::activated, this, &SocketIpc::loopWatchActivated);
    }
    QMutexLocker lock(&_mutex);
    _attached = _socket != nullptr;
    _socketFd = own;
    _wire.reset(own >= 0 && _wireWanted ? ::fcntl(own, F_DUPFD_CLOEXEC, 0) : -1);
    _socketBuffered = buffered;
    _socketQueued = _socket ? _socket->bytesToWrite() : 0;
    // A tail belongs to the connection that carried its head; a new connection must not get it,
    // nor frames that waited to leave on the old one.
    if (own < 0) {
        _rest.clear();
        dropCombinedLocked();
    } else {
        QMutexLocker combine(&_combineMutex);
        _combineOpen = true;
    }
    if (_callersRead) {
        if (own < 0)
            detachReaderLocked();
        else if (!_readWire)
            attachReaderLocked(own);
    }
}

void SocketIpc::socketBytesWritten()
{
    const qint64 queued = _socket ? _socket->bytesToWrite() : 0;
    QMutexLocker lock(&_mutex);
    _socketBuffered = queued > 0;
    _socketQueued = queued;
}

void SocketIpc::setLimits(const IpcLimits& limits)
{
    setMaxMessageSize(limits.maxMessageSize);
    _frameTimeoutMs = limits.frameTimeoutMs;
    QMutexLocker lock(&_mutex);
    _maxQueued = limits.maxQueuedBytes;
}

QString SocketIpc::peerText() const
{
    QString text = toString();
    const int fd = _socket ? int(_socket->plainDescriptor()) : -1;
    sockaddr_storage own{};
    socklen_t ownSize = sizeof own;
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize) == 0 && own.ss_family == AF_UNIX
        && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0)
        text += QStringLiteral(" (pid %1, uid %2)").arg(peer.pid).arg(peer.uid);
    return text;
}

int SocketIpc::checkSendable(size_t size, bool loopThread)
{
    bool attached;
    if (loopThread) {
        attached = _socket != nullptr;
    } else {
        // The event-loop thread may be dropping the socket right now.
        QMutexLocker lock(&_mutex);
        attached = _attached;
    }
    if (_cutOff || _writeFailed)
        return KIV_ERR_CONNECTION_LOST;
    if (!attached) {
        log_error(QStringLiteral("IPC: Trying to send to a closed socket"));
        return KIV_ERR_CONNECTION_LOST;
    }
    if (size > maxMessageSize()) {
        log_error(QStringLiteral("IPC: Message size too big: %1").arg(size));
        return KIV_ERR_FAILED;
    }
    return KIV_OK;
}

int SocketIpc::send(const QByteArray& message)
{
    const bool loopThread = QThread::currentThread() == thread();
    const size_t size = size_t(message.size());
    if (const int rc = checkSendable(size, loopThread))
        return rc;
    const char length[IpcFrameReceiver::LengthBytes] = {char(size >> 16), char(size >> 8), char(size)};
    const Piece head{length, sizeof length};
    const Piece body{message.constData(), size};
    if (loopThread) {
        writeFrame(head, body);
        return _cutOff || _writeFailed ? KIV_ERR_CONNECTION_LOST : KIV_OK;
    }
    return writeFromThread(head, body);
}

int SocketIpc::sendCombined(const QByteArray& message)
{
    if (QThread::currentThread() == thread())
        return send(message);
    const size_t size = size_t(message.size());
    if (_cutOff || _writeFailed || size > maxMessageSize())
        return send(message);
    const char length[IpcFrameReceiver::LengthBytes] = {char(size >> 16), char(size >> 8), char(size)};
    QMutexLocker lock(&_combineMutex);
    // Not connected (yet or any more): the frame takes the ordinary way, which knows what to do.
    if (!_combineOpen) {
        lock.unlock();
        return send(message);
    }
    _combined.append(length, sizeof length);
    _combined.append(message.constData(), size);
    _combinedBytes.store(_combined.size(), std::memory_order_relaxed);
    return KIV_OK;
}

void SocketIpc::sendCombinedNow()
{
    if (!holdsCombined())
        return;
    if (QThread::currentThread() != thread()) {
        writeFromThread({nullptr, 0}, {nullptr, 0});
        return;
    }
    std::string frames;
    {
        QMutexLocker lock(&_mutex);
        QMutexLocker combine(&_combineMutex);
        frames.swap(_combined);
        _combinedBytes.store(0, std::memory_order_relaxed);
    }
    if (!frames.empty())
        writeFrame({frames.data(), frames.size()}, {nullptr, 0});
}

void SocketIpc::takeCombinedLocked(Piece& head, Piece& body)
{
    if (!holdsCombined())
        return;
    {
        QMutexLocker combine(&_combineMutex);
        _outgoing.swap(_combined);
        _combinedBytes.store(0, std::memory_order_relaxed);
    }
    if (_outgoing.empty())
        return;
    _outgoing.append(head.data, head.size);
    _outgoing.append(body.data, body.size);
    head = {_outgoing.data(), _outgoing.size()};
    body = {nullptr, 0};
}

void SocketIpc::dropCombinedLocked()
{
    QMutexLocker combine(&_combineMutex);
    _combined.clear();
    _combinedBytes.store(0, std::memory_order_relaxed);
    _combineOpen = false;
}

int SocketIpc::writeFromThread(Piece head, Piece body)
{
    SocketIpcSender* sender = nullptr;
    bool overflow;
    {
        QMutexLocker lock(&_mutex);
        // Lost between the check and now: nothing would ever write the frame.
        if (!_attached)
            return KIV_ERR_CONNECTION_LOST;
        takeCombinedLocked(head, body);
        const size_t total = head.size + body.size;
        if (total == 0)
            return KIV_OK;
        // Without a duplicate yet, the event-loop thread makes one when it writes this frame.
        if (!_wire.valid())
            _wireWanted = true;
        if (_pending.isEmpty() && directWritable(_wire.get())) {
            const qint64 n = writeDirect(_wire.get(), head, body);
            const size_t done = n > 0 ? size_t(n) : 0;
            if (done == total) {
                _outgoing.clear();
                lock.unlock();
                logSending(total);
                return KIV_OK;
            }
            if (done > 0) {
                // The head is on the wire: the tail has to be the next bytes, whoever writes
                // next. A turn with no frame of its own makes the event-loop thread write it.
                appendUnsent(_rest, head, body, done);
                sender = new SocketIpcSender(this);
            }
        }
        if (!sender) {
            QByteArray frame;
            frame.reserve(int(total));
            appendUnsent(frame, head, body, 0);
            _queuedFrames.push_back(std::move(frame));
            _pendingBytes += total;
            sender = new SocketIpcSender(this);
        }
        _outgoing.clear();
        _pending.insert(sender);
        overflow = overQueueLocked();
    }
    MainEventLoop::runLater(sender);
    if (overflow)
        queueOverflow();
    return KIV_OK;
}

qint64 SocketIpc::writeDirect(int fd, Piece head, Piece body)
{
    iovec pieces[2] = {{const_cast<char*>(head.data), head.size}, {const_cast<char*>(body.data), body.size}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = body.size > 0 ? 2 : 1;
    ssize_t n;
    do
        n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return qint64(n);
}

void SocketIpc::logSending(size_t size)
{
    if (_logger.isEnabled(Logger::debug))
        _logger.log(QStringLiteral("Sending %1 bytes").arg(size), Logger::debug);
}

void SocketIpc::writeFrame(Piece head, Piece body)
{
    if (!_socket || _cutOff || _writeFailed)
        return;
    const size_t total = head.size + body.size;
    if (total > 0)
        logSending(total);
    if (_gatherDepth > 0 && total > 0) {
        if (_gathered.size() + total > GatherBytes)
            flushGathered();
        if (total <= GatherBytes && !_cutOff && !_writeFailed) {
            _gathered.append(head.data, head.size);
            _gathered.append(body.data, body.size);
            return;
        }
    }
    QByteArray slow;
    {
        QMutexLocker lock(&_mutex);
        if (_wireWanted && !_wire.valid() && _socketFd >= 0)
            _wire.reset(::fcntl(_socketFd, F_DUPFD_CLOEXEC, 0));
        slow.swap(_rest);
        size_t done = 0;
        // A held-back tail goes first, and so through the socket's buffer with this frame.
        if (total > 0 && slow.isEmpty() && directWritable(_socketFd)) {
            const qint64 n = writeDirect(_socketFd, head, body);
            done = n > 0 ? size_t(n) : 0;
            if (done == total) {
                lock.unlock();
                bytesWrittenSlot(qint64(total));
                return;
            }
        }
        if (slow.isEmpty() && total == 0)
            return;
        // What the system did not take at once (or an error, which the socket's own write then
        // meets and reports) goes through the socket's buffer; direct writers wait for it.
        appendUnsent(slow, head, body, done);
        _socketBuffered = true;
    }
    writeThroughSocket(slow);
    bool overflow;
    {
        QMutexLocker lock(&_mutex);
        overflow = overQueueLocked();
    }
    if (overflow)
        queueOverflow();
}

void SocketIpc::queueOverflow()
{
    size_t held;
    {
        QMutexLocker lock(&_mutex);
        held = queuedLocked();
    }
    cutOff(QStringLiteral("IPC: Unsent data over the limit of %1 bytes (%2 held)").arg(_maxQueued).arg(held));
}

void SocketIpc::writeThroughSocket(const QByteArray& bytes)
{
    QPointer<SocketIpc> alive(this);
    const char* data = bytes.constData();
    const qint64 size = bytes.size();
    qint64 done = 0;
    bool failed = false;
    // The socket reports a failed write through its error signal, inside write or flush.
    ++_writeDepth;
    while (done < size && _socket) {
        const qint64 n = _socket->write(data + done, size - done);
        if (n <= 0) {
            log_error(QStringLiteral("IPC: Cannot write to the socket: ") + _socket->errorString());
            errorHandler(_socket->error());
            failed = true;
            break;
        }
        done += n;
    }
    if (!failed && _socket)
        _socket->flush();
    if (!alive)
        return;
    --_writeDepth;
    socketBytesWritten();
}

void SocketIpc::close()
{
    flushGathered();
    if (_socket)
        _socket->close();
}

QString SocketIpc::toString() const { return _socket ? _socket->toString() : QString(); }

void SocketIpc::waitForReadyRead(int msecs)
{
    if (_callersRead) {
        // The unbuffered socket leaves the bytes to the reader: wait on the connection itself.
        std::shared_ptr<UniqueFd> wire;
        {
            QMutexLocker lock(&_mutex);
            wire = _readWire;
        }
        if (wire && _watch->wait(wire->get(), msecs) == ReadWatch::Readable)
            listenerReadable();
        return;
    }
    if (_socket)
        _socket->waitForReadyRead(msecs);
}

void SocketIpc::readPending()
{
    if (_callersRead)
        listenerReadable();
    else if (_socket && _socket->bytesAvailable() > 0)
        readyReadSlot();
}

void SocketIpc::errorSlot(QAbstractSocket::SocketError error) { errorHandler(error); }

void SocketIpc::bytesWrittenSlot(qint64 bytes)
{
    if (_logger.isEnabled(Logger::debug))
        _logger.log(toString() + QStringLiteral(" bytes written: %1").arg(bytes), Logger::debug);
}

void SocketIpc::readyReadSlot()
{
    if (_cutOff)
        return;
    // The unbuffered socket announces bytes it leaves where they are.
    if (_callersRead) {
        listenerReadable();
        return;
    }
    QPointer<SocketIpc> alive(this);
    size_t refused = 0;
    bool broken = false;
    const size_t framesBefore = _receiver.framesCut();
    // An unbuffered socket is read straight into the receive buffer, one system call a read. A
    // buffered one has read ahead already and hands over what it holds.
    const bool direct = _socket && _socket->unbuffered();
    bool failed = false;
    QAbstractSocket::SocketError readError = QAbstractSocket::UnknownSocketError;
    while (_socket) {
        size_t ask;
        if (direct) {
            ask = std::min(std::max(DirectReadBytes, _receiver.capacity() - _receiver.held()), _receiver.readChunk());
        } else {
            const qint64 available = _socket->bytesAvailable();
            if (available <= 0)
                break;
            ask = std::min(size_t(available), _receiver.readChunk());
        }
        size_t oldCapacity = 0, newCapacity = 0;
        unsigned char* room = _receiver.reserve(ask, oldCapacity, newCapacity);
        if (!room) {
            ipcError(KIV_ERR_NO_MEMORY, oldCapacity == 0 ? QStringLiteral("Cannot allocate the receive buffer")
                                                           : QStringLiteral("Cannot resize the receive buffer"));
            break;
        }
        if (newCapacity != oldCapacity && _logger.isEnabled(Logger::debug))
            _logger.log(QStringLiteral("Receive buffer resized from %1 to %2").arg(oldCapacity).arg(newCapacity),
                        Logger::debug);
        const qint64 got = _socket->read(reinterpret_cast<char*>(room), qint64(ask));
        if (got < 0) {
            readError = _socket->error();
            failed = true;
            if (direct) {
                // The unbuffered socket drops its descriptor on a failed read (the peer's close
                // among them) without a signal: nothing can be written any more, and nothing may
                // be written to that number.
                _writeFailed = true;
                refreshWire();
            }
            if (!direct || readError != QAbstractSocket::RemoteHostClosedError)
                log_error(QStringLiteral("IPC: Error while reading %1 bytes: %2").arg(ask).arg(_socket->errorString()));
            break;
        }
        _receiver.commit(size_t(got));
        if (got > 0 && _logger.isEnabled(Logger::debug))
            _logger.log(toString() + QStringLiteral(" received %1 bytes (totAvail=%2)").arg(got).arg(_receiver.held()),
                        Logger::debug);
        if (!_receiver.cut(refused)) {
            broken = true;
            break;
        }
        // One read a turn for an unbuffered socket: the event loop reports what is left, and the
        // peer's close is always met after the messages before it are answered.
        if (got == 0 || direct)
            break;
    }
    if (!alive)
        return;
    if (!broken && !failed)
        watchUnfinishedFrame(_receiver.framesCut() != framesBefore);
    // Messages that came before the end are handled before the end is, and their answers leave
    // before it too.
    if (direct)
        ++_gatherDepth;
    deliver();
    if (!alive)
        return;
    if (direct && --_gatherDepth == 0)
        flushGathered();
    if (!alive)
        return;
    if (failed)
        errorHandler(readError);
    else if (broken)
        refuseStream(refused);
}

void SocketIpc::watchUnfinishedFrame(bool framesCompleted)
{
    if (_frameTimeoutMs <= 0)
        return;
    if (_receiver.held() == 0) {
        if (_frameTimer)
            _frameTimer->stop();
        return;
    }
    if (!_frameTimer) {
        _frameTimer = new QTimer(this);
        _frameTimer->setSingleShot(true);
        QObject::connect(_frameTimer, &QTimer::timeout, this, &SocketIpc::frameTimedOut);
    }
    // The bytes held now began after the last completed frame.
    if (framesCompleted || !_frameTimer->isActive())
        _frameTimer->start(_frameTimeoutMs);
}

void SocketIpc::frameTimedOut()
{
    cutOff(QStringLiteral("IPC: Frame still unfinished after the limit of %1 ms (%2 bytes held)")
               .arg(_frameTimeoutMs)
               .arg(_receiver.held()));
}

void SocketIpc::deliver()
{
    QPointer<SocketIpc> alive(this);
    ++_deliveryDepth;
    const unsigned char* data = nullptr;
    size_t size = 0;
    while (_receiver.next(data, size)) {
        messageReceived(data, size);
        if (!alive)
            return;
    }
    if (--_deliveryDepth == 0)
        _receiver.release();
}

void SocketIpc::flushGathered()
{
    if (_gathered.empty())
        return;
    std::string frames;
    frames.swap(_gathered);
    const int depth = _gatherDepth;
    _gatherDepth = 0;
    QPointer<SocketIpc> alive(this);
    writeFrame({frames.data(), frames.size()}, {nullptr, 0});
    if (!alive)
        return;
    _gatherDepth = depth;
    // The buffer's room serves the next read.
    if (_gathered.empty()) {
        frames.clear();
        _gathered.swap(frames);
    }
}

void SocketIpc::refuseStream(size_t length)
{
    // The stream cannot be resynchronised after a bad length: the connection goes.
    cutOff(QStringLiteral("IPC: Message size too big: %1 (limit %2)").arg(length).arg(_receiver.maxMessageSize()));
}

void SocketIpc::cutOff(const QString& reason)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(this, [this, reason] { cutOff(reason); }, Qt::QueuedConnection);
        return;
    }
    if (_cutOff.exchange(true))
        return;
    log_error(reason + QStringLiteral(", closing ") + peerText());
    if (_frameTimer)
        _frameTimer->stop();
    // Dropping the socket now frees what it buffers; the caller may be inside this connection's
    // own handlers (an answer, an event), so the close is reported on a later turn.
    if (_socket)
        _socket->abort();
    QMetaObject::invokeMethod(this, [this] { remoteHostClosed(); }, Qt::QueuedConnection);
}

void SocketIpc::errorHandler(QAbstractSocket::SocketError error)
{
    if (_writeDepth > 0) {
        // The writer may be deep inside the handlers of this connection or of its client (an
        // answer, an event raised from a timer): the error is handled on a later turn, from the
        // event loop, and nothing more is written meanwhile.
        if (!_writeFailed.exchange(true)) {
            const AbstractSocket* failedOn = _socket;
            QMetaObject::invokeMethod(
                this,
                [this, error, failedOn] {
                    if (_socket == failedOn)
                        errorHandler(error);
                },
                Qt::QueuedConnection);
        }
        return;
    }
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::NetworkError:
        remoteHostClosed();
        return;
    case QAbstractSocket::SslHandshakeFailedError:
        log_error(QStringLiteral("Handshake failed error: ") + (_socket ? _socket->errorString() : QString()));
        remoteHostClosed();
        return;
    default:
        break;
    }
    QString text;
    if (_socket) {
        text = _socket->errorString();
        if (_logger.isEnabled(Logger::info))
            _logger.log(QStringLiteral("IPC: Socket error: ") + text, Logger::info);
    }
    ipcError(socketError2kiv(error), text);
}

int SocketIpc::socketError2kiv(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return KIV_ERR_KIV_UNAVAILABLE;
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::ProxyConnectionClosedError:
        return KIV_ERR_CONNECTION_LOST;
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::AddressInUseError:
    case QAbstractSocket::SocketAddressNotAvailableError:
    case QAbstractSocket::UnsupportedSocketOperationError:
    case QAbstractSocket::ProxyNotFoundError:
        return KIV_ERR_INVALID_PARAMETER;
    case QAbstractSocket::SocketAccessError:
    case QAbstractSocket::ProxyAuthenticationRequiredError:
    case QAbstractSocket::ProxyConnectionRefusedError:
        return KIV_ERR_PERMISSION_DENIED;
    case QAbstractSocket::SocketResourceError:
        return KIV_ERR_NO_RESOURCES;
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return KIV_ERR_TIMEOUT;
    case QAbstractSocket::SslHandshakeFailedError:
        return KIV_ERR_SSL_FAILED;
    default:
        return KIV_ERR_FAILED;
    }
}

// ---------------------------------------------------------------------------------------------
// Callers' reading

namespace {
// One read's worth: a few answers and events at once without growing the receive buffer for
// the largest frame.
constexpr size_t CallerReadBytes = 65536;
} // namespace

void SocketIpc::setCallersRead(bool on)
{
    _callersRead = on;
    if (on && !_watch) {
        _watch.reset(new ReadWatch());
        QMutexLocker lock(&_mutex);
        _watch->setUnsolicitedExpected(_unsolicitedExpected);
    }
}

void SocketIpc::attachReaderLocked(int own)
{
    if (!_watch || !_watch->valid())
        return;
    auto wire = std::make_shared<UniqueFd>(::fcntl(own, F_DUPFD_CLOEXEC, 0));
    if (!wire->valid())
        return;
    _readWire = std::move(wire);
    _readEnded = false;
    _watch->attach(_readWire->get(), _loopReadsWanted);
    if (_watchNotifier)
        _watchNotifier->setEnabled(true);
}

void SocketIpc::detachReaderLocked()
{
    if (!_readWire)
        return;
    _watch->detach();
    ::shutdown(_readWire->get(), SHUT_RDWR);
    _readWire.reset();
}

void SocketIpc::setLoopReads(bool on)
{
    QMutexLocker lock(&_mutex);
    _loopReadsWanted = on;
    if (_watch)
        _watch->setLoopReads(on);
}

void SocketIpc::setUnsolicitedExpected(bool on)
{
    QMutexLocker lock(&_mutex);
    _unsolicitedExpected = on;
    if (_watch)
        _watch->setUnsolicitedExpected(on);
}

void SocketIpc::interruptReader()
{
    if (_watch)
        _watch->interrupt();
}

void SocketIpc::loopWatchActivated()
{
    // At the end of the stream the set stays readable until the loss has been handled.
    if (_readEnded && _watchNotifier)
        _watchNotifier->setEnabled(false);
    listenerReadable();
}

void SocketIpc::listenerReadable()
{
    if (IpcListener* listener = getIpcListener())
        listener->ipcReadable();
}

bool SocketIpc::readMessages(int timeoutMs, const std::function<bool()>& done)
{
    std::shared_ptr<UniqueFd> wire;
    {
        QMutexLocker lock(&_mutex);
        wire = _readWire;
    }
    if (!wire || _readEnded || _cutOff)
        return false;
    const int fd = wire->get();
    QElapsedTimer clock;
    clock.start();
    // A read that took less than it asked for emptied the socket: the next bytes are waited for
    // rather than asked for, so that a message costs one read. A caller has just sent its query,
    // so it waits first.
    bool drained = bool(done);
    for (;;) {
        if (done && done())
            return true;
        if (drained) {
            if (!done)
                return true;
            const qint64 left = qint64(timeoutMs) - clock.elapsed();
            if (left <= 0)
                return true;
            if (_watch->wait(fd, int(left)) != ReadWatch::Readable)
                continue;
        }
        const size_t ask = std::min(CallerReadBytes, _receiver.readChunk());
        size_t oldCapacity = 0, newCapacity = 0;
        unsigned char* room = _receiver.reserve(ask, oldCapacity, newCapacity);
        if (!room) {
            cutOff(QStringLiteral("IPC: Cannot allocate the receive buffer"));
            endReading();
            return false;
        }
        const ssize_t got = ::recv(fd, room, ask, MSG_DONTWAIT);
        if (got > 0) {
            _receiver.commit(size_t(got));
            size_t refused = 0;
            const bool whole = _receiver.cut(refused);
            deliverRead();
            if (!whole) {
                refuseStream(refused);
                endReading();
                return false;
            }
            drained = size_t(got) < ask;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            drained = true;
            continue;
        }
        if (got < 0 && _logger.isEnabled(Logger::info))
            _logger.log(QStringLiteral("IPC: Error while reading: ") + QString::fromLocal8Bit(::strerror(errno)), Logger::info);
        endReading();
        return false;
    }
}

void SocketIpc::deliverRead()
{
    // The listener only files answers and queues the rest while a caller reads: no delivery
    // nests inside this one.
    const unsigned char* data = nullptr;
    size_t size = 0;
    while (_receiver.next(data, size))
        messageReceived(data, size);
    _receiver.release();
    if (IpcListener* listener = getIpcListener())
        listener->messagesDelivered();
}

void SocketIpc::endReading()
{
    if (_readEnded.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (getSocket() && !_cutOff)
                remoteHostClosed();
        },
        Qt::QueuedConnection);
}

} // namespace kiv
