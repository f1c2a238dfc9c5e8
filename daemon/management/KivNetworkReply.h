#pragma once

#include "management/HttpResponse.h"

#include "tls/CertStore.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>
#include <QUrl>

namespace kiv {

class BaseSslSocketConfiguration;
class Logger;
class TlsClientConnection;

// One HTTP/1.0 request to a station on its own TLS connection (on the client context its
// configuration shares among its requests): writes the request, collects the answer until the
// connection ends and judges its status line. Made by the network access manager; whoever asked
// for it owns it. Never reused.
class KivNetworkReply : public QObject {
    Q_OBJECT

public:
    // A station that accepts and never answers must not hold its sender forever.
    static constexpr int defaultTimeoutMs = 30000;

    // Every message of the reply goes to the logger at debug. The time-out bounds the connection
    // and, once connected, the answer.
    KivNetworkReply(Logger& logger, int timeoutMs);
    // Ends a connection still open without finished().
    ~KivNetworkReply() override;

    // Opens the connection and sends the request (only the manager calls it).
    void send(const QByteArray& method, const QNetworkRequest& request, const QByteArray& body,
              const BaseSslSocketConfiguration& configuration);
    // The request as it goes on the wire: request line, the raw headers, Content-length when
    // there is a body, the blank line and the body. The target is the URL's path as it travels
    // percent-encoded, so that nothing a station's URL holds becomes a line of its own.
    static QByteArray requestBytes(const QByteArray& method, const QNetworkRequest& request, const QByteArray& body);

    bool isSuccess() const;
    const QUrl& url() const { return _url; }
    // The station's certificate once the handshake brought one, kept after the connection ends.
    TCertContext peerCertificate() const;
    const HttpResponse& response() const { return _response; }

    // Closes the connection at once; finished() does not follow.
    void abort();

Q_SIGNALS:
    // Once, when the connection ended by error, by disconnection or by the time-out.
    void finished();

private Q_SLOTS:
    void connectedSlot();
    void readyReadSlot();
    void bytesWrittenSlot(qint64 written);
    void errorSlot(const QString& reason);
    void disconnected();
    void timedOut();

private:
    void readAvailable();
    // Cuts the connection off from the reply and closes it.
    void detach(bool abortConnection);
    void end(bool abortConnection);

    TlsClientConnection* _connection = nullptr; // child of the reply
    QByteArray _pending;
    HttpResponse _response;
    QUrl _url;
    Logger& _logger;
    QTimer _timer;
    int _timeoutMs;
    bool _ended = false;
};

} // namespace kiv
