#pragma once

#include "management/KivNetworkReply.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <vector>

namespace kiv {

class BaseSslSocketConfiguration;
class Logger;

// Base of everything that talks to a management station: turns a station URL and an XML body
// into a POST (a HEAD without body) over TLS and reports each outcome, with the fingerprint of
// the station's certificate, to the subclass. It owns its requests: those still open when it
// goes are closed without a report.
class NMSAccessManager : public QObject {
    Q_OBJECT

public:
    // Each request ends, at the latest, replyTimeoutMs after it was started or after its
    // connection came up.
    explicit NMSAccessManager(int replyTimeoutMs = KivNetworkReply::defaultTimeoutMs);
    ~NMSAccessManager() override;

    // True when the request was started: exactly one requestFinished() follows. False, with the
    // reason logged, when the URL is no station's https URL or the TLS configuration is unusable.
    bool sendRequest(const QUrl& url, const QByteArray& body);
    // Why a URL cannot be a station's, or an empty text when it can.
    static QString refusalOf(const QUrl& url);
    // Requests started and not finished yet.
    std::size_t outstanding() const { return _replies.size(); }

    // success: the station answered with a 2xx status.
    virtual void requestFinished(const QUrl& url, const QString& fingerprint, bool success) = 0;

public Q_SLOTS:
    void finished();

protected:
    // Closes every open request; none of them is reported.
    void abortRequests();

    Logger& _logger;

private:
    std::unique_ptr<BaseSslSocketConfiguration> _sslConfiguration;
    std::vector<std::unique_ptr<KivNetworkReply>> _replies;
    int _replyTimeoutMs;
};

} // namespace kiv
