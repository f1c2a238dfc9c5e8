#pragma once

#include "management/PresenceNotifier.h"

#include "runtime/ClientSessionInfo.h"

#include <QString>
#include <QUrl>

#include <map>
#include <memory>

namespace kiv {

// The presence announcements of one station session (session data "PresenceManager"), one
// notifier per station URL. When the session ends, its stations are forgotten so that their
// next announcement takes them on again.
class PresenceManager : public ClientSessionData {
public:
    static const QString clientDataKey;

    // Neither the owner nor the session is owned; the session holds this object.
    PresenceManager(PresenceOwner* owner, const ClientSessionInfo* session);
    ~PresenceManager() override;
    PresenceManager(const PresenceManager&) = delete;
    PresenceManager& operator=(const PresenceManager&) = delete;

    // Starts announcements to the URL (the first at once), or gives its notifier the period; a
    // stopped notifier restarts with it and announces at once, a running one keeps its interval
    // until its next restart. period in management time units.
    void start(const QUrl& url, quint64 period);
    // Stops the URL's announcements; the notifier stays for a later start. Unknown URLs are
    // ignored.
    void stop(const QUrl& url);

    // The owner goes first: announcements end and nothing is reported to it any more.
    void forget(const PresenceOwner* owner);

    // The URL's notifier, or null.
    PresenceNotifier* notifier(const QUrl& url) const;

private:
    PresenceOwner* _owner;
    const ClientSessionInfo* _session;
    std::map<QUrl, std::unique_ptr<PresenceNotifier>> _notifiers;
};

} // namespace kiv
