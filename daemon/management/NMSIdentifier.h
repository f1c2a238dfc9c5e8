#pragma once

#include "management/NMSAccessManager.h"

namespace kiv {

class NotifSubscriptionManagerInterface;

// The probe of a station that announced itself: a HEAD request to its URL; a 2xx answer takes
// the station on under the identity of its certificate, anything else makes it forgotten so
// that its next announcement probes it again.
class NMSIdentifier : public NMSAccessManager {
    Q_OBJECT

public:
    // The owner (not owned) hears the outcome of every probe.
    explicit NMSIdentifier(NotifSubscriptionManagerInterface* owner,
                           int replyTimeoutMs = KivNetworkReply::defaultTimeoutMs);

    bool identify(const QUrl& url);
    void requestFinished(const QUrl& url, const QString& fingerprint, bool success) override;

private:
    NotifSubscriptionManagerInterface* _owner;
};

} // namespace kiv
