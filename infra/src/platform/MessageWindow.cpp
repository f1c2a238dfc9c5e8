/*
 * Emulates message windows with Qt events. Each window is a QObject in its creating thread.
 * postMessage and broadcastMessage wrap the three values in a MessageEvent posted to the window,
 * and event() hands them to the callback on that thread. Windows made with broadcast support sit
 * in a mutex-guarded set, so broadcastMessage and injectPowerEvent reach each of them from any
 * thread.
 */
#include "platform/MessageWindow.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <mutex>
#include <set>
#include <stdexcept>

namespace kiv {

namespace {

class MessageEvent final : public QEvent {
public:
    static QEvent::Type eventType()
    {
        // Registered once, on first use; the initialisation of a function-local static is
        // thread-safe.
        static const int type = QEvent::registerEventType();
        return static_cast<QEvent::Type>(type);
    }

    MessageEvent(uint32_t message, uint64_t wParam, int64_t lParam)
        : QEvent(eventType())
        , message(message)
        , wParam(wParam)
        , lParam(lParam)
    {
    }

    const uint32_t message;
    const uint64_t wParam;
    const int64_t lParam;
};

class MessageWindowImpl;

// Windows that receive broadcasts; the lock also keeps a window alive while a broadcast is
// being posted to it.
std::mutex& broadcastMutex()
{
    static std::mutex m;
    return m;
}

std::set<MessageWindowImpl*>& broadcastWindows()
{
    static std::set<MessageWindowImpl*> windows;
    return windows;
}

class MessageWindowImpl final : public QObject, public MessageWindow {
public:
    // The creating thread is both the one postMessage checks and the QObject's thread, so events
    // are delivered there.
    MessageWindowImpl(const MessageWindowCreateParams& params)
        : _owner(QThread::currentThread())
        , _callback(params.getCallback())
        , _broadcast(params.supportBroadcast())
    {
        setObjectName(QStringLiteral("KivMessageWindowClass"));
        if (_broadcast) {
            std::lock_guard<std::mutex> lock(broadcastMutex());
            // Added and removed under the same lock, so broadcastMessage never posts to a window
            // past its destructor.
            broadcastWindows().insert(this);
        }
    }

    ~MessageWindowImpl() override
    {
        if (_broadcast) {
            std::lock_guard<std::mutex> lock(broadcastMutex());
            broadcastWindows().erase(this);
        }
        // Messages still queued for this window are dropped with it.
        QCoreApplication::removePostedEvents(this);
    }

    bool postMessage(uint32_t message, uint64_t wParam, int64_t lParam) override
    {
        // Posting from another thread throws instead of queueing; only broadcastMessage may come
        // from any thread.
        if (QThread::currentThread() != _owner)
            throw std::runtime_error("current thread does not own the target window");
        deliverLater(message, wParam, lParam);
        return true;
    }

    // After this, queued messages are still consumed but reach no callback.
    void resetCallback() override { _callback.reset(); }

    void deliverLater(uint32_t message, uint64_t wParam, int64_t lParam)
    {
        // postEvent takes ownership of the event, and Qt deletes it after delivery.
        QCoreApplication::postEvent(this, new MessageEvent(message, wParam, lParam));
    }

protected:
    bool event(QEvent* e) override
    {
        if (e->type() != MessageEvent::eventType())
            return QObject::event(e);
        // The cast holds because the type was checked just above.
        auto* m = static_cast<MessageEvent*>(e);
        // The callback may reset it; hold a reference for the length of the call.
        std::shared_ptr<MessageWindow::Callback> callback = _callback;
        if (callback)
            callback->onMessage(m->message, m->wParam, m->lParam);
        // True even without a callback, so the message never goes on to QObject::event.
        return true;
    }

private:
    QThread* _owner;
    std::shared_ptr<MessageWindow::Callback> _callback;
    bool _broadcast;
};

class MessageWindowFactoryImpl final : public MessageWindowFactory {
public:
    std::unique_ptr<MessageWindow> create(const MessageWindowCreateParams& params) override
    {
        return std::make_unique<MessageWindowImpl>(params);
    }
};

} // namespace

MessageWindow::Callback::~Callback() = default;
MessageWindow::~MessageWindow() = default;
MessageWindowFactory::~MessageWindowFactory() = default;

MessageWindowFactory& getMessageWindowFactory()
{
    static MessageWindowFactoryImpl factory;
    return factory;
}

void broadcastMessage(uint32_t message, uint64_t wParam, int64_t lParam)
{
    std::lock_guard<std::mutex> lock(broadcastMutex());
    // postEvent only queues, so no callback runs while the lock is held.
    for (MessageWindowImpl* window : broadcastWindows())
        window->deliverLater(message, wParam, lParam);
}

void injectPowerEvent(uint64_t powerEvent)
{
    // The power event travels in wParam, and lParam is always 0.
    broadcastMessage(KIV_WM_POWERBROADCAST, powerEvent, 0);
}

} // namespace kiv
