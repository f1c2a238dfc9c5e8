/*
 * Holds one PresenceNotifier per station URL for a session, made at the first start and reused by
 * later starts and stops. The owner pointer is shared with every notifier. forget drops the
 * notifiers and the owner together, after which start does nothing and the destructor reports no
 * station.
 */
#include "management/PresenceManager.h"

namespace kiv {

const QString PresenceManager::clientDataKey = QStringLiteral("PresenceManager");

PresenceManager::PresenceManager(PresenceOwner* owner, const ClientSessionInfo* session)
    : _owner(owner)
    , _session(session)
{
}

PresenceManager::~PresenceManager()
{
    // Each URL is reported to the owner so that its station is probed afresh at its next
    // announcement.
    for (auto& entry : _notifiers) {
        if (_owner)
            _owner->forgetStation(entry.first);
        entry.second.reset();
    }
}

void PresenceManager::forget(const PresenceOwner* owner)
{
    if (owner != _owner)
        return;
    // The notifiers go before the owner pointer is cleared, so none of them can call sendTo on an
    // owner that is leaving. The destructor then finds an empty map.
    _notifiers.clear();
    _owner = nullptr;
}

void PresenceManager::start(const QUrl& url, quint64 period)
{
    // Notifiers are built only with a non-null owner, which announce relies on.
    if (!_owner)
        return;
    const auto it = _notifiers.find(url);
    if (it == _notifiers.end()) {
        _notifiers.emplace(url, std::make_unique<PresenceNotifier>(url, period, _session, _owner));
        return;
    }
    PresenceNotifier& notifier = *it->second;
    notifier.setPeriod(period);
    if (!notifier.isActive())
        notifier.restart();
}

void PresenceManager::stop(const QUrl& url)
{
    const auto it = _notifiers.find(url);
    if (it != _notifiers.end())
        it->second->stop();
}

PresenceNotifier* PresenceManager::notifier(const QUrl& url) const
{
    const auto it = _notifiers.find(url);
    return it == _notifiers.end() ? nullptr : it->second.get();
}

} // namespace kiv
