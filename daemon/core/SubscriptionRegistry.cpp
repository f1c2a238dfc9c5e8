#include "core/SubscriptionRegistry.h"

namespace kiv {

int SubscriptionRegistry::removeListener(const EventListenerBase* listener)
{
    const size_t before = _subscriptions.size();
    _subscriptions.erase(std::remove_if(_subscriptions.begin(), _subscriptions.end(),
                                        [listener](const std::unique_ptr<SubscriptionBase>& s) {
                                            return s->isForListener(listener);
                                        }),
                         _subscriptions.end());
    return _subscriptions.size() == before ? KIV_ERR_INVALID_PARAMETER : KIV_OK;
}

} // namespace kiv
