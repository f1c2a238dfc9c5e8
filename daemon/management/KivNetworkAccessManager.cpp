/*
 * Keeps one manager per process, made when first asked for, and turns each head or post call into
 * its own KivNetworkReply. start() builds the reply with the caller's logger and time-out, has it
 * send at once and hands it to the caller, so the manager keeps no state but the instance pointer.
 * The manager is deleted through destroyInstance() when the server part made by startNetworkAccess
 * is destroyed.
 */
#include "management/KivNetworkAccessManager.h"

#include "core/ServerPart.h"

#include "runtime/DeletionWaiter.h"

namespace kiv {

// Null until the first instance() and again after destroyInstance().
KivNetworkAccessManager* KivNetworkAccessManager::_instance = nullptr;

KivNetworkAccessManager* KivNetworkAccessManager::instance()
{
    // Made when needed, so a call after destroyInstance() gets a new manager rather than null.
    if (!_instance)
        _instance = new KivNetworkAccessManager();
    return _instance;
}

void KivNetworkAccessManager::destroyInstance()
{
    KivNetworkAccessManager* manager = _instance;
    // The pointer is cleared before deletion starts, so instance() never returns the manager that
    // is being deleted.
    _instance = nullptr;
    if (manager)
        DeletionWaiter::deleteNow(manager);
}

std::unique_ptr<KivNetworkReply> KivNetworkAccessManager::head(const QNetworkRequest& request,
                                                               const BaseSslSocketConfiguration& configuration,
                                                               Logger& logger, int timeoutMs)
{
    return start("HEAD", request, QByteArray(), configuration, logger, timeoutMs);
}

std::unique_ptr<KivNetworkReply> KivNetworkAccessManager::post(const QNetworkRequest& request, const QByteArray& body,
                                                               const BaseSslSocketConfiguration& configuration,
                                                               Logger& logger, int timeoutMs)
{
    return start("POST", request, body, configuration, logger, timeoutMs);
}

std::unique_ptr<KivNetworkReply> KivNetworkAccessManager::start(const QByteArray& method, const QNetworkRequest& request,
                                                                const QByteArray& body,
                                                                const BaseSslSocketConfiguration& configuration,
                                                                Logger& logger, int timeoutMs)
{
    // The reply is sent before it is returned; a failed send still reaches the caller as
    // finished(), because send() defers that signal to the event loop.
    auto reply = std::make_unique<KivNetworkReply>(logger, timeoutMs);
    reply->send(method, request, body, configuration);
    return reply;
}

namespace {

class NetworkAccessPart : public ServerPart {
public:
    // The part does nothing when made; its only effect is deleting the shared manager when it is
    // destroyed.
    ~NetworkAccessPart() override { KivNetworkAccessManager::destroyInstance(); }
};

} // namespace

std::unique_ptr<ServerPart> startNetworkAccess(const ServerContext&)
{
    return std::make_unique<NetworkAccessPart>();
}

} // namespace kiv
