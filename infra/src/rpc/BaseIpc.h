#pragma once

#include "runtime/KivInfraExport.h"

#include <QObject>
#include <QString>

#include <cstddef>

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
    virtual void close() = 0;
    virtual QString toString() const = 0;
    virtual bool isExternal() const = 0;
    virtual void waitForReadyRead(int msecs) = 0;
    // Hands on messages whose bytes already wait in the socket. A caller that waits for an answer
    // in the event-loop thread from inside a message handler needs it: the socket does not signal
    // new data again while its own signal is still being handled.
    virtual void readPending();
    // The largest message the channel accepts, in either direction.
    virtual size_t maxMessageSize() const;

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
