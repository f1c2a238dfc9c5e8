/*
 * Sends a HEAD probe to a station and passes the result to the owner.
 */
#include "management/NMSIdentifier.h"

#include "management/NotifManagerInterface.h"

namespace kiv {

NMSIdentifier::NMSIdentifier(NotifSubscriptionManagerInterface* owner, int replyTimeoutMs)
    : NMSAccessManager(replyTimeoutMs)
    , _owner(owner)
{
}

bool NMSIdentifier::identify(const QUrl& url)
{
    return sendRequest(url, QByteArray());
}

void NMSIdentifier::requestFinished(const QUrl& url, const QString& fingerprint, bool success)
{
    // With no owner, results are dropped.
    if (!_owner)
        return;
    if (success)
        _owner->onPingNMSSuccess(fingerprint, url);
    else
        _owner->forgetStation(url);
}

} // namespace kiv
