/*
 * Turns power broadcast messages into suspend and resume calls on the handler. The constructor
 * gets a broadcast-enabled message window that calls onMessage, which forwards only suspend and
 * automatic-resume events until blockNotifications is called.
 */
#include "platform/PowerStateNotifier.h"

#include "runtime/GlobalsLocator.h"
#include "platform/MessageWindow.h"

namespace kiv {

PowerStateNotifier::PowerStateNotifier(Handler& handler, GlobalsLocator& globals)
    : _handler(handler)
    , _window(createMessageWindow(this, globals))
{
}

PowerStateNotifier::~PowerStateNotifier()
{
    // Detached first, so that messages still queued reach nobody.
    _window->resetCallback();
    _window.reset();
}

std::unique_ptr<MessageWindow> PowerStateNotifier::createMessageWindow(PowerStateNotifier* self, GlobalsLocator& globals)
{
    MessageWindowFactory& factory = globals.lookup<MessageWindowFactory>();
    MessageWindowCreateParams params;
    // The window's callback holds this pointer, which is why the destructor detaches it before
    // destroying the window.
    params.enableBroadcastSupport().setCallback(self, &PowerStateNotifier::onMessage);
    return factory.create(params);
}

void PowerStateNotifier::onMessage(uint32_t message, uint64_t wParam, int64_t)
{
    // Every other message or event is ignored.
    if (_blocked || message != KIV_WM_POWERBROADCAST)
        return;
    if (wParam == KIV_PBT_APMRESUMEAUTOMATIC)
        _handler.resume();
    else if (wParam == KIV_PBT_APMSUSPEND)
        _handler.suspend();
}

} // namespace kiv
