#pragma once

#include "runtime/KivInfraExport.h"

#include <QObject>
#include <QString>

#include <cstddef>
#include <functional>

namespace kiv {

class Logger;

// Receives a channel's events, always in the event-loop thread.
class KIV_INFRA_EXPORT IpcListener {
public:
    virtual ~IpcListener();
    // One whole message; the bytes are valid only during the call.
    virtual void messageReceived(const unsigned char* data, size_t size) = 0;
    // A channel error as a result code, with the socket's error text.
    virtual void ipcError(int code, const QString& text) = 0;
    virtual void ipcConnected();
    // On a channel whose callers read (BaseIpc::callersRead), in the event-loop thread: bytes
    // wait that no caller reads, or the listener asked for a turn (BaseIpc::listenerTurnLater).
    virtual void ipcReadable();
    // On a channel whose callers read, in the reading thread: the messages of one read have all
    // been handed to messageReceived.
    virtual void messagesDelivered();
};

// A message channel between two processes. It lives in the event-loop thread; send may be called
// from any thread.
class KIV_INFRA_EXPORT BaseIpc : public QObject {
    Q_OBJECT

public:
    explicit BaseIpc(const char* loggerName, QObject* parent = nullptr);
    ~BaseIpc() override;

    // 0 when the message was written or queued, else a negative result code.
    virtual int send(const QByteArray& message) = 0;
    // Any thread but the event-loop thread: the message waits to leave in one write with the
    // next message any thread sends, or at sendCombinedNow. A caller that expects other threads
    // to send in a moment so spares the system calls of their own writes. Plain send by default.
    virtual int sendCombined(const QByteArray& message);
    // Writes the messages that wait for company, if any.
    virtual void sendCombinedNow();
    // Whether messages wait for company.
    virtual bool holdsCombined() const;
    virtual void close() = 0;
    virtual QString toString() const = 0;
    virtual bool isExternal() const = 0;
    virtual void waitForReadyRead(int msecs) = 0;
    // Hands on messages whose bytes already wait in the socket. A caller that waits for an answer
    // in the event-loop thread from inside a message handler needs it: the socket does not signal
    // new data again while its own signal is still being handled.
    virtual void readPending();
    // Writes now what the channel holds back to write at the end of the read being handled: a
    // handler about to wait for its peer's answer must not keep its own messages back.
    virtual void sendHeldBack();
    // The largest message the channel accepts, in either direction.
    virtual size_t maxMessageSize() const;

    // Whether threads that wait for answers read the connection themselves, one at a time as the
    // listener decides; the event-loop thread then reads only while it is asked to (setLoopReads)
    // and hands what waits to the listener's ipcReadable instead of reading on its own.
    virtual bool callersRead() const;
    // With callersRead, in any thread that holds the listener's right to read: reads what has
    // arrived and hands each message to the listener in this thread; while done is given and
    // false it waits for more, at most timeoutMs in all. False once the connection cannot be read
    // any more (its end, a refused frame); its loss then reaches the listener from the event loop.
    virtual bool readMessages(int timeoutMs, const std::function<bool()>& done);
    // With callersRead, any thread: whether the event-loop thread watches for arriving bytes.
    virtual void setLoopReads(bool on);
    // With callersRead, any thread: whether the peer may send anything unasked. While it may not,
    // the event-loop thread watches only for the connection's end, and a call changes no watch.
    virtual void setUnsolicitedExpected(bool on);
    // With callersRead, any thread: the thread waiting in readMessages checks done again now.
    virtual void interruptReader();
    // Any thread: the listener's ipcReadable runs on a later turn of the event loop.
    void listenerTurnLater();

    void setIpcListener(IpcListener* listener) { _listener = listener; }
    IpcListener* getIpcListener() const { return _listener; }
    Logger& getLogger() const { return _logger; }

    // Deletes the channel in the event-loop thread and waits; false when that timed out.
    bool deleteNow();

public Q_SLOTS:
    void ipcError(int code, const QString& text);

protected:
    void messageReceived(const unsigned char* data, size_t size);
    void ipcConnected();

    Logger& _logger;

private:
    IpcListener* _listener = nullptr;
};

} // namespace kiv
