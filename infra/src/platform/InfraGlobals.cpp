#include "runtime/GlobalsLocator.h"
#include "platform/MessageWindow.h"
#include "platform/WinIpHelper.h"
#include "platform/WindowsServiceManager.h"

namespace kiv {

namespace {

// The platform layer's services, in this order: the service manager (getWindowsServiceManager),
// the message-window factory (getMessageWindowFactory) and the IP Helper (getWinIpHelper), each
// registered under its interface type with its accessor as provider.
void fillInfraGlobals(GlobalsLocator& globals)
{
    globals.registerGlobal<WindowsServiceManager>(&getWindowsServiceManager);
    globals.registerGlobal<MessageWindowFactory>(&getMessageWindowFactory);
    globals.registerGlobal<WinIpHelper>(&getWinIpHelper);
}

} // namespace

GlobalsLocator& getInfraGlobalsLocator()
{
    static GlobalsLocator* globals = [] {
        auto* g = new GlobalsLocator(true);
        fillInfraGlobals(*g);
        return g;
    }();
    return *globals;
}

} // namespace kiv
