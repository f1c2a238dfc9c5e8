#pragma once

#include "runtime/KivInfraExport.h"

#include <cstdint>
#include <memory>

namespace kiv {

class GlobalsLocator;
class MessageWindow;

// Tells its owner when the machine suspends and when it resumes, through a broadcast-receiving
// message window from the registry's MessageWindowFactory. Calls arrive in the constructing
// thread's event loop.
class KIV_INFRA_EXPORT PowerStateNotifier {
public:
    class Handler {
    public:
        virtual void resume() = 0;
        virtual void suspend() = 0;

    protected:
        ~Handler() = default;
    };

    // Throws the registry's error when it has no MessageWindowFactory.
    PowerStateNotifier(Handler& handler, GlobalsLocator& globals);
    ~PowerStateNotifier();
    PowerStateNotifier(const PowerStateNotifier&) = delete;
    PowerStateNotifier& operator=(const PowerStateNotifier&) = delete;

    // For good: no handler call is made after this returns.
    void blockNotifications() { _blocked = true; }

private:
    static std::unique_ptr<MessageWindow> createMessageWindow(PowerStateNotifier* self, GlobalsLocator& globals);
    void onMessage(uint32_t message, uint64_t wParam, int64_t lParam);

    Handler& _handler;
    bool _blocked = false;
    std::unique_ptr<MessageWindow> _window;
};

} // namespace kiv
