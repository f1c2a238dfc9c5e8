#pragma once

#include "runtime/KivInfraExport.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace kiv {

// Message numbers and power events the library's windows understand.
enum : uint32_t { KIV_WM_POWERBROADCAST = 536 };
enum : uint64_t {
    KIV_PBT_APMSUSPEND = 4,
    KIV_PBT_APMPOWERSTATUSCHANGE = 10,
    KIV_PBT_APMRESUMEAUTOMATIC = 18
};

// A receiver of messages in the thread that created it. Messages posted to it, and broadcasts
// when it was created with broadcast support, reach its callback from that thread's event loop.
class KIV_INFRA_EXPORT MessageWindow {
public:
    class KIV_INFRA_EXPORT Callback {
    public:
        virtual ~Callback();
        virtual void onMessage(uint32_t message, uint64_t wParam, int64_t lParam) = 0;
    };

    virtual ~MessageWindow();
    // Queues a message for the window; only its creating thread may post. Throws
    // std::runtime_error from any other thread.
    virtual bool postMessage(uint32_t message, uint64_t wParam, int64_t lParam) = 0;
    // Later messages reach no callback.
    virtual void resetCallback() = 0;
};

class KIV_INFRA_EXPORT MessageWindowCreateParams {
public:
    MessageWindowCreateParams() = default;

    MessageWindowCreateParams& enableBroadcastSupport()
    {
        _broadcast = true;
        return *this;
    }
    bool supportBroadcast() const { return _broadcast; }

    // Binds a member function (uint32_t, uint64_t, int64_t) of an object as the callback.
    template <class T>
    MessageWindowCreateParams& setCallback(T* object, void (T::*member)(uint32_t, uint64_t, int64_t))
    {
        _callback = std::make_shared<MemberCallback>(
            [object, member](uint32_t m, uint64_t w, int64_t l) { (object->*member)(m, w, l); });
        return *this;
    }
    std::shared_ptr<MessageWindow::Callback> getCallback() const { return _callback; }

private:
    class MemberCallback final : public MessageWindow::Callback {
    public:
        explicit MemberCallback(std::function<void(uint32_t, uint64_t, int64_t)> f)
            : _f(std::move(f))
        {
        }
        void onMessage(uint32_t message, uint64_t wParam, int64_t lParam) override { _f(message, wParam, lParam); }

    private:
        std::function<void(uint32_t, uint64_t, int64_t)> _f;
    };

    bool _broadcast = false;
    std::shared_ptr<MessageWindow::Callback> _callback;
};

class KIV_INFRA_EXPORT MessageWindowFactory {
public:
    virtual ~MessageWindowFactory();
    virtual std::unique_ptr<MessageWindow> create(const MessageWindowCreateParams& params) = 0;
};

// The process-wide factory of the library.
KIV_INFRA_EXPORT MessageWindowFactory& getMessageWindowFactory();

// Sends a message to every window made with broadcast support; callable from any thread.
KIV_INFRA_EXPORT void broadcastMessage(uint32_t message, uint64_t wParam, int64_t lParam);
// Raises a power event (KIV_PBT_...) as the system would: a power broadcast to every window.
KIV_INFRA_EXPORT void injectPowerEvent(uint64_t powerEvent);

} // namespace kiv
