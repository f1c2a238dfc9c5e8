/*
 * Removes subscriptions from the registry's vector without upsetting a running dispatch. Outside a
 * dispatch, entries are erased at once. During one, they are marked withdrawn and counted, and
 * eraseWithdrawn, run when the outermost walk ends, erases every marked entry and resets the
 * count.
 */
#include "core/SubscriptionRegistry.h"

namespace kiv {

int SubscriptionRegistry::removeListener(const EventListenerBase* listener)
{
    bool found = false;
    for (auto it = _subscriptions.begin(); it != _subscriptions.end();) {
        // Entries already withdrawn are skipped, so they neither count as found nor raise
        // _withdrawn a second time.
        if ((*it)->isWithdrawn() || !(*it)->isForListener(listener)) {
            ++it;
            continue;
        }
        found = true;
        if (_dispatchDepth > 0) {
            withdraw(it);
            ++it;
        } else {
            // erase returns the iterator to the next entry, so no entry is skipped.
            it = _subscriptions.erase(it);
        }
    }
    return found ? KIV_OK : KIV_ERR_INVALID_PARAMETER;
}

void SubscriptionRegistry::withdraw(std::vector<std::unique_ptr<SubscriptionBase>>::iterator it)
{
    if (_dispatchDepth == 0) {
        _subscriptions.erase(it);
        return;
    }
    (*it)->markWithdrawn();
    ++_withdrawn;
}

void SubscriptionRegistry::eraseWithdrawn()
{
    _subscriptions.erase(std::remove_if(_subscriptions.begin(), _subscriptions.end(),
                                        [](const std::unique_ptr<SubscriptionBase>& s) { return s->isWithdrawn(); }),
                         _subscriptions.end());
    _withdrawn = 0;
}

} // namespace kiv
