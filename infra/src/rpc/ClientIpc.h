/*
 * Adds a client's connection lifecycle to a channel base T. Connecting and aborting always run in
 * the event-loop thread through callInEventLoopThread, and any exception they raise is logged
 * rather than passed on. A ready flag, guarded by _readyMutex and signalled through
 * _readyCondition, lets other threads block in waitReady. connectedSlot tells the listener first
 * and then sets the flag; doAbort clears it again. The flag only means that an attempt has ended,
 * so isReady and waitReady also check that the socket is really connected.
 */
#pragma once

#include "rpc/AbstractSocket.h"
#include "runtime/Condition.h"
#include "kiv.h"
#include "log/Logger.h"
#include "runtime/Runner.h"

#include <QMutex>

#include <exception>

namespace kiv {

// The client end of a channel: connect, abort and wait until ready, written once for the local
// and the TCP kind. The ready flag is set by a connection and, on TCP, by a failed attempt too.
template <class T>
class ClientIpc : public T {
public:
    // Starts connecting one socket to its target.
    class ClientConnector {
    public:
        virtual void connect() = 0;
        virtual ~ClientConnector() = default;
    };

    void abort()
    {
        try {
            // The abort runs in the event-loop thread; if marshalling it throws, the error is only
            // logged and abort returns normally.
            callInEventLoopThread([this] { doAbort(); });
        } catch (const std::exception& e) {
            log_error(QStringLiteral("Got an error while aborting IPC connection: ") + QString::fromLocal8Bit(e.what()));
        }
    }

    bool isReady()
    {
        QMutexLocker lock(&_readyMutex);
        // The flag alone is not enough: on TCP a failed attempt also sets it, so the socket state
        // decides.
        return _ready && socketConnected();
    }

    bool waitReady(int msecs)
    {
        QMutexLocker lock(&_readyMutex);
        // The loop rechecks the flag after every wake, and returns false as soon as a wait gives
        // up; a negative msecs is clamped to 0 first.
        while (!_ready)
            if (!_readyCondition.wait(uint64_t(msecs < 0 ? 0 : msecs)))
                return false;
        // A woken waiter can still get false, for example after a refused TCP attempt that set
        // ready but left the socket unconnected.
        return socketConnected();
    }

    // The socket goes; the listener hears of the lost connection once.
    void remoteHostClosed() override
    {
        AbstractSocket* socket = this->getSocket();
        if (!socket)
            return;
        if (this->_logger.isEnabled(Logger::info))
            this->_logger.log(QStringLiteral("Remote host closed connection for IPC socket ") + socket->toString(), Logger::info);
        // The error text is read before the socket is deleted, because it cannot be read
        // afterwards.
        const QString text = socket->errorString();
        // The socket is taken out before the listener is told, so a repeated close finds no socket
        // at the null check and reports nothing a second time.
        delete this->takeSocket();
        this->ipcError(KIV_ERR_CONNECTION_LOST, text);
    }

    // For the bootstrap: it waits on this mutex and condition.
    QMutex& readyMutex() { return _readyMutex; }

protected:
    explicit ClientIpc(const char* loggerName) : T(loggerName) {}

    void connect(ClientConnector& connector)
    {
        try {
            // The connector is the caller's local, captured by reference, and runs inside
            // doConnect in the event-loop thread.
            callInEventLoopThread([this, &connector] { doConnect(connector); });
        } catch (const std::exception& e) {
            log_error(QStringLiteral("Got an error while connecting IPC: ") + QString::fromLocal8Bit(e.what()));
        }
    }

    void connectedSlot()
    {
        AbstractSocket* socket = this->getSocket();
        if (this->_logger.isEnabled(Logger::debug))
            this->_logger.log(QStringLiteral("Connection slot called for IPC socket ") + (socket ? socket->toString() : QString()),
                              Logger::debug);
        // The listener hears of the connection before the flag is set, so a thread woken from
        // waitReady finds it already told.
        this->ipcConnected();
        setReady();
    }

    void setReady()
    {
        QMutexLocker lock(&_readyMutex);
        // Only the first transition notifies; a later setReady, such as a TCP error after
        // connecting, wakes nobody again.
        if (!_ready) {
            _ready = 1;
            _readyCondition.notifyAll();
        }
    }

private:
    bool socketConnected() const
    {
        AbstractSocket* socket = this->getSocket();
        return socket && socket->state() == QAbstractSocket::ConnectedState;
    }

    void doConnect(ClientConnector& connector)
    {
        AbstractSocket* socket = this->getSocket();
        if (!socket) {
            log_error(QStringLiteral("Connecting IPC with a NULL socket!"));
            return;
        }
        const QAbstractSocket::SocketState state = socket->state();
        // An attempt already in progress, or a live connection, is left alone; only other states
        // start a new attempt through the connector.
        if (state == QAbstractSocket::ConnectingState || state == QAbstractSocket::HostLookupState) {
            if (this->_logger.isEnabled(Logger::debug))
                this->_logger.log(QStringLiteral("IPC socket ") + socket->toString() + QStringLiteral(" is still in connecting state"),
                                  Logger::debug);
            return;
        }
        if (state == QAbstractSocket::ConnectedState) {
            if (this->_logger.isEnabled(Logger::debug))
                this->_logger.log(QStringLiteral("IPC socket ") + socket->toString() + QStringLiteral(" is already in connected state"),
                                  Logger::debug);
            return;
        }
        if (this->_logger.isEnabled(Logger::debug))
            this->_logger.log(QStringLiteral("Connecting IPC using socket ") + socket->toString() + QStringLiteral("..."), Logger::debug);
        connector.connect();
    }

    void doAbort()
    {
        if (AbstractSocket* socket = this->getSocket()) {
            if (this->_logger.isEnabled(Logger::debug))
                this->_logger.log(QStringLiteral("Aborting IPC socket connection ") + socket->toString() + QStringLiteral("..."),
                                  Logger::debug);
            socket->abort();
        }
        QMutexLocker lock(&_readyMutex);
        // After an abort, waitReady blocks again until the next connection or failed attempt.
        _ready = 0;
    }

    int _ready = 0;
    QMutex _readyMutex;
    Condition _readyCondition{_readyMutex};
};

} // namespace kiv
