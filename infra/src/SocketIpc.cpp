/*
 * Implements the framed socket channel. send prefixes each message with a 3-byte big-endian
 * length. On the object's own thread it writes the frame at once; from any other thread it queues
 * a SocketIpcSender on the main event loop. Incoming bytes are read in chunks into an
 * IpcFrameReceiver, which splits them into messages that deliver hands to messageReceived. An
 * announced length above the limit aborts the connection. Socket errors become kiv result codes,
 * and closes and network failures go to remoteHostClosed. QPointer guards stop work once a handler
 * has deleted the channel.
 */
#include "SocketIpc.h"

#include "AbstractSocket.h"
#include "kiv.h"
#include "Logger.h"

#include <QPointer>
#include <QThread>

#include <algorithm>

namespace kiv {

SocketIpcSender::SocketIpcSender(SocketIpc* channel, QByteArray frame) : _channel(channel), _frame(std::move(frame)) {}

SocketIpcSender::~SocketIpcSender()
{
    // The sender leaves the channel's pending set under the channel's mutex; a cancelled sender
    // has a null _channel and never touches a channel that is gone.
    if (_channel) {
        QMutexLocker lock(&_channel->_mutex);
        _channel->_pending.remove(this);
    }
}

void SocketIpcSender::run()
{
    // Runs from the event loop; a cancelled sender writes nothing.
    if (_channel)
        _channel->writeFrame(_frame.constData(), _frame.size());
}

// ---------------------------------------------------------------------------------------------

SocketIpc::SocketIpc(const char* loggerName, QObject* parent) : BaseIpc(loggerName, parent) {}

SocketIpc::~SocketIpc()
{
    if (_logger.isEnabled(Logger::debug))
        _logger.log(QStringLiteral("IPC deleted socket=0x%1").arg(quintptr(_socket), 0, 16), Logger::debug);
    {
        QMutexLocker lock(&_mutex);
        // Queued senders are cancelled, not deleted; their later run and destruction then leave
        // this object alone.
        if (!_pending.isEmpty()) {
            log_error(QStringLiteral("IPC: canceling un-sent asynchronous messages"));
            for (SocketIpcSender* s : qAsConst(_pending))
                s->cancel();
            _pending.clear();
        }
    }
    // Deleting the wrapper schedules deletion of the underlying device, as AbstractSocket's
    // destructor shows.
    delete _socket;
}

void SocketIpc::setSocket(AbstractSocket* socket)
{
    // Replaces the current wrapper and deletes the previous one, which this object owns.
    delete _socket;
    _socket = socket;
}

AbstractSocket* SocketIpc::takeSocket()
{
    AbstractSocket* s = _socket;
    _socket = nullptr;
    return s;
}

int SocketIpc::send(const QByteArray& message)
{
    if (!_socket) {
        log_error(QStringLiteral("IPC: Trying to send to a closed socket"));
        return KIV_ERR_CONNECTION_LOST;
    }
    const size_t size = size_t(message.size());
    // The length field has only 3 bytes, so the size is checked against MaxMessageSize before it
    // is encoded.
    if (size > MaxMessageSize) {
        log_error(QStringLiteral("IPC: Message size too big: %1").arg(size));
        return KIV_ERR_FAILED;
    }
    QByteArray frame;
    frame.reserve(int(IpcFrameReceiver::LengthBytes + size));
    // The length is big-endian, most significant byte first: a message of 300 bytes (0x12C) is
    // preceded by the bytes 0x00, 0x01 and 0x2C.
    frame.append(char(size >> 16)).append(char(size >> 8)).append(char(size));
    frame.append(message);

    // From another thread the frame is only queued and KIV_OK is returned before anything is
    // written, so a later write error reaches errorHandler, not this caller.
    if (QThread::currentThread() == thread()) {
        writeFrame(frame.constData(), frame.size());
        return KIV_OK;
    }
    auto* sender = new SocketIpcSender(this, std::move(frame));
    {
        QMutexLocker lock(&_mutex);
        _pending.insert(sender);
    }
    MainEventLoop::runLater(sender);
    return KIV_OK;
}

void SocketIpc::writeFrame(const char* data, qint64 size)
{
    if (!_socket)
        return;
    if (_logger.isEnabled(Logger::debug))
        _logger.log(QStringLiteral("Sending %1 bytes").arg(size), Logger::debug);
    qint64 done = 0;
    // write may take only part of the frame, so the loop continues until all bytes are accepted; a
    // return of 0 or less counts as a socket error.
    while (done < size) {
        const qint64 n = _socket->write(data + done, size - done);
        if (n <= 0) {
            log_error(QStringLiteral("IPC: Cannot write to the socket: ") + _socket->errorString());
            errorHandler(_socket->error());
            return;
        }
        done += n;
    }
    _socket->flush();
}

void SocketIpc::close()
{
    if (_socket)
        _socket->close();
}

QString SocketIpc::toString() const { return _socket ? _socket->toString() : QString(); }

void SocketIpc::waitForReadyRead(int msecs)
{
    if (_socket)
        _socket->waitForReadyRead(msecs);
}

void SocketIpc::readPending()
{
    if (_socket && _socket->bytesAvailable() > 0)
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
    // The handlers called below may delete this object, in which case alive becomes null.
    QPointer<SocketIpc> alive(this);
    size_t refused = 0;
    bool broken = false;
    while (_socket) {
        const qint64 available = _socket->bytesAvailable();
        if (available <= 0)
            break;
        // Each pass reads at most one receiver chunk: if readChunk() were 4096, 10000 available
        // bytes would take three passes.
        const size_t ask = std::min(size_t(available), _receiver.readChunk());
        size_t oldCapacity = 0, newCapacity = 0;
        // reserve reports the capacity before and after, so the error text can tell a failed first
        // allocation (old capacity 0) from a failed resize.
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
            log_error(QStringLiteral("IPC: Error while reading %1 bytes: %2").arg(ask).arg(_socket->errorString()));
            errorHandler(_socket->error());
            break;
        }
        // Only the bytes that read actually returned are committed, which may be fewer than ask.
        _receiver.commit(size_t(got));
        if (_logger.isEnabled(Logger::debug))
            _logger.log(toString() + QStringLiteral(" received %1 bytes (totAvail=%2)").arg(ask).arg(_receiver.held()),
                        Logger::debug);
        // When cut fails, refused holds the announced length that refuseStream logs before it
        // closes the connection.
        if (!_receiver.cut(refused)) {
            broken = true;
            break;
        }
        // A zero-byte read ends the loop, so it cannot spin while bytesAvailable stays positive.
        if (got == 0)
            break;
    }
    if (!alive)
        return;
    // Messages that completed before a bad frame are still delivered before the stream is refused.
    deliver();
    if (broken && alive)
        refuseStream(refused);
}

void SocketIpc::deliver()
{
    QPointer<SocketIpc> alive(this);
    // deliver can nest when a handler reads again; the receiver releases its buffer only when the
    // outermost call ends, so an outer loop's remaining messages are not freed under it.
    ++_deliveryDepth;
    const unsigned char* data = nullptr;
    size_t size = 0;
    while (_receiver.next(data, size)) {
        messageReceived(data, size);
        // A handler deleted the channel, so the method returns at once without touching any
        // member.
        if (!alive)
            return;
    }
    if (--_deliveryDepth == 0)
        _receiver.release();
}

void SocketIpc::refuseStream(size_t length)
{
    // The stream cannot be resynchronised after a bad length: the connection goes.
    log_error(QStringLiteral("IPC: Message size too big: %1 (limit %2), closing %3")
                  .arg(length)
                  .arg(_receiver.maxMessageSize())
                  .arg(toString()));
    if (_socket)
        _socket->abort();
    // After the abort the channel is treated as closed by the peer, and the concrete subclass
    // decides what follows.
    remoteHostClosed();
}

void SocketIpc::errorHandler(QAbstractSocket::SocketError error)
{
    // A remote close, a network failure or a failed TLS handshake goes to remoteHostClosed and not
    // to ipcError; every other error is mapped and reported.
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
    // The text is empty when there is no socket wrapper left to ask for one.
    ipcError(socketError2kiv(error), text);
}

// For example, ConnectionRefusedError gives KIV_ERR_KIV_UNAVAILABLE; any error not listed gives
// KIV_ERR_FAILED.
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

} // namespace kiv
