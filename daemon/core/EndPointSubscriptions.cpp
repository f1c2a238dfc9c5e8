/*
 * Holds the out-of-line parts of a client's subscription set: the loggers it binds at construction
 * and the withdrawal of every listener, which the destructor runs.
 */
#include "core/EndPointSubscriptions.h"

namespace kiv {

const QString EndPointSubscriptions::clientDataKey = QStringLiteral("EndPointSubscriptions");

EndPointSubscriptions::EndPointSubscriptions(EventHandlingInterface& endpoint)
    : _endpoint(endpoint)
    , _ipcLogger(LoggerRepository::getLogger("server.ipc"))
    , _paramsLogger(LoggerRepository::getLogger("server.ipc.params"))
{
}

EndPointSubscriptions::~EndPointSubscriptions()
{
    unsubscribeAll();
}

// Clears every listener even when no registry is set or a removal fails. The result is KIV_OK or
// the last negative code.
int EndPointSubscriptions::unsubscribeAll()
{
    int result = KIV_OK;
    for (auto& entry : _listeners) {
        if (_registry) {
            const int r = _registry->removeListener(entry.second.get());
            if (r < 0)
                result = r;
        }
    }
    _listeners.clear();
    return result;
}

} // namespace kiv
