/*
 * Supplies the do-nothing defaults of IpcListener and of BaseIpc's optional features, so a channel
 * that neither combines sends nor lets callers read behaves as a plain channel. BaseIpc forwards
 * connect, message and error events to its listener only when one is set.
 */
#include "rpc/BaseIpc.h"

#include "runtime/DeletionWaiter.h"
#include "log/Logger.h"
#include "runtime/MainEventLoop.h"

namespace kiv {

IpcListener::~IpcListener() = default;
void IpcListener::ipcConnected() {}
void IpcListener::ipcReadable() {}
void IpcListener::messagesDelivered() {}

BaseIpc::BaseIpc(const char* loggerName, QObject* parent)
    : QObject(parent), _logger(LoggerRepository::getLogger(loggerName))
{
    // Only a parentless object can be moved to another thread in Qt, so a channel with a parent
    // stays in its parent's thread.
    if (!parent)
        MainEventLoop::moveObject(this);
}

BaseIpc::~BaseIpc() = default;

// Without combining support, a combined send is an ordinary immediate send.
int BaseIpc::sendCombined(const QByteArray& message) { return send(message); }
void BaseIpc::sendCombinedNow() {}
bool BaseIpc::holdsCombined() const { return false; }
void BaseIpc::readPending() {}
void BaseIpc::sendHeldBack() {}

// The most the frame's 3-byte length can say.
size_t BaseIpc::maxMessageSize() const { return 0xFFFFFF; }

bool BaseIpc::callersRead() const { return false; }
bool BaseIpc::readMessages(int, const std::function<bool()>&) { return false; }
void BaseIpc::setLoopReads(bool) {}
void BaseIpc::setUnsolicitedExpected(bool) {}
void BaseIpc::interruptReader() {}

// The listener is checked when the queued call runs, not when it is posted, so clearing it in
// between stops the call.
void BaseIpc::listenerTurnLater()
{
    // Run by the channel, which lives in the event-loop thread: once it is gone, nothing runs.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (_listener)
                _listener->ipcReadable();
        },
        Qt::QueuedConnection);
}

bool BaseIpc::deleteNow() { return DeletionWaiter::deleteNow(this); }

void BaseIpc::ipcError(int code, const QString& text)
{
    if (_listener)
        _listener->ipcError(code, text);
}

void BaseIpc::messageReceived(const unsigned char* data, size_t size)
{
    if (_listener)
        _listener->messageReceived(data, size);
}

void BaseIpc::ipcConnected()
{
    if (_listener)
        _listener->ipcConnected();
}

} // namespace kiv
