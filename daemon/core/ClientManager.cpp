#include "core/ClientManager.h"

#include "core/ServerFactory.h"

#include "config/DynConf.h"

namespace kiv {

ClientManager::ClientManager(ServerFactory& factory)
    : _logger(LoggerRepository::getLogger("server.client"))
    , _dispatcher(factory.createCallDispatcher(false, _logger))
    , _registry(new SubscriptionRegistry(_logger))
    , _subscriptionManager(factory.createSubscriptionManager(*_dispatcher, *_registry, _logger))
{
}

ClientManager::~ClientManager()
{
    // The subscription service withdraws its functions from the dispatcher before it goes; the
    // registry, and every subscription still in it, goes last.
    _subscriptionManager.reset();
    _dispatcher.reset();
    _registry.reset();
}

bool isMultiClientMode()
{
    return !DynConf::initialized() || DynConf::instance().getBool(QStringLiteral("MultiClient"), QStringLiteral("enabled"), true);
}

} // namespace kiv
