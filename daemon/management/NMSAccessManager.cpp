/*
 * Sends HTTPS requests to management stations and reports each result to a subclass. sendRequest()
 * checks the URL and TLS configuration, starts a HEAD or POST through the shared network manager
 * and keeps the reply object. finished(), connected to each reply, removes that reply from the
 * list before calling requestFinished(). abortRequests() empties the list first, so replies it
 * aborts are never reported.
 */
#include "management/NMSAccessManager.h"

#include "management/KivNetworkAccessManager.h"

#include "log/Logger.h"
#include "tls/OpenSslFunctions.h"
#include "tls/SslSocketConfiguration.h"

#include <QHostAddress>
#include <QNetworkRequest>

#include <algorithm>

namespace kiv {

namespace {

// Log text for a URL with any password removed.
QString urlText(const QUrl& url)
{
    return url.toString(QUrl::RemovePassword);
}

} // namespace

NMSAccessManager::NMSAccessManager(int replyTimeoutMs)
    : _logger(LoggerRepository::getLogger("server.services.notification"))
    , _sslConfiguration(BaseSslSocketConfiguration::createSslSocketConfiguration())
    , _replyTimeoutMs(replyTimeoutMs)
{
}

NMSAccessManager::~NMSAccessManager()
{
    abortRequests();
}

QString NMSAccessManager::refusalOf(const QUrl& url)
{
    if (!url.isValid())
        return QStringLiteral("not a valid URL");
    if (url.scheme() != QLatin1String("https"))
        return QStringLiteral("not an https URL");
    if (url.host().isEmpty())
        return QStringLiteral("no host");
    if (!url.userInfo().isEmpty())
        return QStringLiteral("user information is never sent");
    if (url.hasQuery() || url.hasFragment())
        return QStringLiteral("a query or fragment is never sent");
    if (QHostAddress(url.host()).protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("an IPv6 address as host is not served");
    return QString();
}

bool NMSAccessManager::sendRequest(const QUrl& url, const QByteArray& body)
{
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("NMSAccessManager::sendRequest(") + urlText(url) + QLatin1Char(')'));
    // URL problems are reported before the TLS configuration is looked at, and nothing is started
    // in either case.
    const QString refusal = refusalOf(url);
    if (!refusal.isEmpty()) {
        log_error(QStringLiteral("Cannot connect to ") + urlText(url) + QStringLiteral(": ") + refusal);
        return false;
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/xml; charset=utf-8"));
    if (!_sslConfiguration || !_sslConfiguration->isValid()) {
        log_error(QStringLiteral("Cannot connect to ") + urlText(url) + QStringLiteral(": invalid SSL configuration"));
        return false;
    }
    KivNetworkAccessManager& manager = *KivNetworkAccessManager::instance();
    // An empty body means a HEAD probe; any other body is posted.
    std::unique_ptr<KivNetworkReply> reply = body.isEmpty()
        ? manager.head(request, *_sslConfiguration, _logger, _replyTimeoutMs)
        : manager.post(request, body, *_sslConfiguration, _logger, _replyTimeoutMs);
    connect(reply.get(), &KivNetworkReply::finished, this, &NMSAccessManager::finished);
    _replies.push_back(std::move(reply));
    return true;
}

void NMSAccessManager::finished()
{
    // Returns quietly when not called from a reply, or when the reply is no longer in the list
    // (already aborted).
    auto* done = qobject_cast<KivNetworkReply*>(sender());
    auto it = std::find_if(_replies.begin(), _replies.end(), [done](const auto& r) { return r.get() == done; });
    if (!done || it == _replies.end())
        return;
    std::unique_ptr<KivNetworkReply> reply = std::move(*it);
    // Removed before the report, so outstanding() no longer counts this request when
    // requestFinished() runs.
    _replies.erase(it);
    // No certificate when the connection ended before the handshake brought one.
    const TCertContext peer = reply->peerCertificate();
    const QString fingerprint = peer.isNull() ? QString() : getFingerprint(peer);
    const bool success = reply->isSuccess();
    const QUrl url = reply->url();
    if (success)
        KIV_LOG(_logger, LoggerBase::info, QStringLiteral("Notification successfully sent to ") + urlText(url));
    else
        log_error(QStringLiteral("Cannot send notification to ") + urlText(url));
    // Still inside the reply's own signal: it goes once the event loop is back.
    reply.release()->deleteLater();
    // Runs after the list is updated, so the subclass may start new requests from inside the
    // report.
    requestFinished(url, fingerprint, success);
}

void NMSAccessManager::abortRequests()
{
    // Moved out first: closing a connection must not reach a list being walked.
    std::vector<std::unique_ptr<KivNetworkReply>> replies;
    // The swapped-out replies are destroyed at the end of this function, after they have all been
    // aborted.
    replies.swap(_replies);
    for (auto& reply : replies)
        reply->abort();
}

} // namespace kiv
