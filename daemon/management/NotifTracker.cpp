/*
 * Keeps one station session's subscriptions in a multimap keyed by host-and-port key, stored as
 * session data and made on first use. add and remove remember the manager they were called with,
 * and the destructor hands every remaining subscription back to that manager unless forget has
 * cleared it. Host lookups use equal_range on the key, while stream lookups walk every entry in
 * key order.
 */
#include "management/NotifTracker.h"

#include "management/NotifManagerInterface.h"
#include "management/NotifSubscriptionManager.h"

namespace kiv {

const QString NotifTracker::clientDataKey = QStringLiteral("NotifTracker");

NotifTracker::~NotifTracker()
{
    // Each entry leaves the tracker before the manager hears of it: the manager asks every
    // tracker, this one included, whether the host is still held.
    while (!_entries.empty()) {
        // A copy is taken because the entry is erased before the manager is called.
        const NotifSubscription subscription = _entries.begin()->second;
        _entries.erase(_entries.begin());
        if (_manager)
            _manager->releaseSubscription(subscription.stream, subscription.url);
    }
}

NotifTracker& NotifTracker::getOrCreate(ClientSessionInfo& session)
{
    if (NotifTracker* tracker = find(session))
        return *tracker;
    // Stored under clientDataKey, so every later find or getOrCreate on this session returns this
    // same object.
    auto* tracker = new NotifTracker;
    session.setData(clientDataKey, tracker);
    return *tracker;
}

NotifTracker* NotifTracker::find(const ClientSessionInfo& session)
{
    return session.getData<NotifTracker>(clientDataKey);
}

void NotifTracker::add(NotifSubscriptionManager* manager, const QString& stream, const QUrl& url)
{
    // Each add or remove overwrites the remembered manager; the destructor reports only to the
    // last one given.
    _manager = manager;
    const QString key = hostPortKey(url);
    // The hint is the first entry not below the key, so the new entry lands before any older entry
    // of the same key. Adding the same stream and URL twice leaves two equal entries.
    _entries.emplace_hint(_entries.lower_bound(key), key, NotifSubscription{stream, url});
}

void NotifTracker::remove(NotifSubscriptionManager* manager, const QString& stream, const QUrl& url)
{
    _manager = manager;
    const NotifSubscription wanted{stream, url};
    auto range = _entries.equal_range(hostPortKey(url));
    // Every entry equal to the pair is erased, duplicates included; a pair that is not held
    // changes nothing.
    for (auto it = range.first; it != range.second;) {
        if (it->second == wanted)
            it = _entries.erase(it);
        else
            ++it;
    }
}

bool NotifTracker::contains(const QString& stream, const QUrl& url) const
{
    const NotifSubscription wanted{stream, url};
    auto range = _entries.equal_range(hostPortKey(url));
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == wanted)
            return true;
    }
    return false;
}

QList<NotifSubscription> NotifTracker::entriesForHost(const QString& hostKey) const
{
    QList<NotifSubscription> result;
    auto range = _entries.equal_range(hostKey);
    for (auto it = range.first; it != range.second; ++it)
        result.append(it->second);
    return result;
}

QList<QUrl> NotifTracker::urlsForStream(const QString& stream) const
{
    QList<QUrl> result;
    for (const auto& entry : _entries) {
        if (entry.second.stream == stream)
            result.append(entry.second.url);
    }
    return result;
}

QList<NotifSubscription> NotifTracker::entries() const
{
    QList<NotifSubscription> result;
    for (const auto& entry : _entries)
        result.append(entry.second);
    return result;
}

// A different manager's forget leaves the pointer as it is.
void NotifTracker::forget(const NotifSubscriptionManager* manager)
{
    if (_manager == manager)
        _manager = nullptr;
}

} // namespace kiv
