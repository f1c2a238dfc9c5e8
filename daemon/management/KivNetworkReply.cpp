/*
 * Runs one request from start to verdict. send() builds the whole request into _pending, opens a
 * TLS client connection owned by the reply and starts the timer; connectedSlot() writes the
 * request and restarts the timer, and answer bytes go into _response as they arrive. Error,
 * disconnection and time-out each read what is left and call end(), which sets _ended, stops the
 * timer, detaches the connection and emits finished() at most once. abort() sets the same flag
 * without the signal, so every guarded slot after it returns at once.
 */
#include "management/KivNetworkReply.h"

#include "log/Logger.h"
#include "tls/SslSocketConfiguration.h"
#include "tls/TlsClientConnection.h"

#include <algorithm>

namespace kiv {

KivNetworkReply::KivNetworkReply(Logger& logger, int timeoutMs)
    : _logger(logger)
    , _timeoutMs(std::max(timeoutMs, 0))
{
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &KivNetworkReply::timedOut);
}

KivNetworkReply::~KivNetworkReply()
{
    // abort() disconnects the connection's signals from this object before aborting it, so no slot
    // runs on a reply being destroyed and no finished() is emitted.
    abort();
}

QByteArray KivNetworkReply::requestBytes(const QByteArray& method, const QNetworkRequest& request, const QByteArray& body)
{
    QByteArray path = request.url().path(QUrl::FullyEncoded).toLatin1();
    // A URL with no path still needs a request target on the request line.
    if (path.isEmpty())
        path = "/";
    QByteArray bytes = method + ' ' + path + " HTTP/1.0\r\n";
    for (const QByteArray& name : request.rawHeaderList()) {
        QByteArray value = request.rawHeader(name);
        // The loop repeats because removing one pair can join a CR and an LF into a new pair:
        // "\r\r\n\n" becomes "\r\n" after one pass and empty after the second.
        while (value.contains("\r\n"))
            value.replace("\r\n", "");
        bytes += name + ": " + value + "\r\n";
    }
    // A HEAD request has an empty body, so it carries no Content-length.
    if (!body.isEmpty())
        bytes += "Content-length: " + QByteArray::number(body.size()) + "\r\n";
    bytes += "\r\n";
    bytes += body;
    return bytes;
}

void KivNetworkReply::send(const QByteArray& method, const QNetworkRequest& request, const QByteArray& body,
                           const BaseSslSocketConfiguration& configuration)
{
    _url = request.url();
    _pending = requestBytes(method, request, body);
    const QString host = _url.host();
    // Port 443 when the URL names none.
    const int port = _url.port(443);
    KIV_LOG(_logger, LoggerBase::debug,
            QStringLiteral("sending (") + host + QLatin1Char(':') + QString::number(port) + LogText::lineBreak()
                + LogText::keepLines(QString::fromUtf8(_pending)));
    std::shared_ptr<TlsClientContext> context = configuration.clientContext();
    // Without a client context no connection is made, and the reply ends as a failure on the next
    // pass of the event loop.
    if (!context) {
        // finished() must reach the owner, who connects to it once this call has returned.
        QTimer::singleShot(0, this, [this] { end(false); });
        return;
    }
    _connection = new TlsClientConnection(std::move(context), _logger, this);
    connect(_connection, &TlsClientConnection::connected, this, &KivNetworkReply::connectedSlot);
    connect(_connection, &TlsClientConnection::readyRead, this, &KivNetworkReply::readyReadSlot);
    connect(_connection, &TlsClientConnection::bytesWritten, this, &KivNetworkReply::bytesWrittenSlot);
    connect(_connection, &TlsClientConnection::errorOccurred, this, &KivNetworkReply::errorSlot);
    connect(_connection, &TlsClientConnection::disconnected, this, &KivNetworkReply::disconnected);
    // This first run of the timer bounds connecting and the handshake.
    _timer.start(_timeoutMs);
    _connection->connectToHost(host, quint16(port));
}

bool KivNetworkReply::isSuccess() const
{
    return _response.isSuccess(_logger);
}

TCertContext KivNetworkReply::peerCertificate() const
{
    return _connection ? _connection->peerCertificate() : TCertContext();
}

void KivNetworkReply::abort()
{
    _ended = true;
    _timer.stop();
    detach(true);
}

void KivNetworkReply::connectedSlot()
{
    if (_ended)
        return;
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("connected (%1 to be sent)").arg(_pending.size()));
    _connection->write(_pending);
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("sent %1").arg(_pending.size()));
    // From here the time-out bounds the answer.
    _timer.start(_timeoutMs);
}

void KivNetworkReply::readyReadSlot()
{
    if (!_ended)
        readAvailable();
}

void KivNetworkReply::bytesWrittenSlot(qint64 written)
{
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("bytesWritten: %1").arg(written));
    // Clamping keeps a negative or oversized count from removing more than is pending.
    _pending.remove(0, int(std::clamp<qint64>(written, 0, _pending.size())));
}

void KivNetworkReply::errorSlot(const QString& reason)
{
    if (_ended)
        return;
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("TCP socket error: ") + reason);
    // A close reported as an error may follow a complete answer: that answer still counts.
    readAvailable();
    end(false);
}

void KivNetworkReply::disconnected()
{
    if (_ended)
        return;
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("disconnected"));
    // Bytes still buffered when the peer closes are read before end(), since a closed connection
    // is how an HTTP/1.0 answer ends.
    readAvailable();
    end(false);
}

void KivNetworkReply::timedOut()
{
    if (_ended)
        return;
    KIV_LOG(_logger, LoggerBase::debug,
            QStringLiteral("no answer within %1 ms, closing the connection to ").arg(_timeoutMs) + _url.toString());
    readAvailable();
    // The time-out aborts rather than closes, so nothing more is waited for, but the bytes read so
    // far are still judged by isSuccess().
    end(true);
}

void KivNetworkReply::readAvailable()
{
    if (!_connection)
        return;
    bool read = false;
    // Reading repeats until nothing is buffered; HttpResponse keeps only the first 64 KiB and
    // counts the rest.
    while (_connection->bytesAvailable() > 0) {
        _response.append(_connection->readAll());
        read = true;
    }
    if (read)
        KIV_LOG(_logger, LoggerBase::debug, QString::fromLatin1(_response.kept()));
}

void KivNetworkReply::detach(bool abortConnection)
{
    if (!_connection)
        return;
    // Disconnecting every signal first keeps the close or abort from calling back into the reply,
    // for example disconnected() running after end().
    QObject::disconnect(_connection, nullptr, this, nullptr);
    if (abortConnection)
        _connection->abort();
    else
        _connection->close();
}

void KivNetworkReply::end(bool abortConnection)
{
    // The guard makes end() run once, so finished() is emitted at most once, whatever mix of
    // error, disconnection and time-out arrives.
    if (_ended)
        return;
    _ended = true;
    _timer.stop();
    detach(abortConnection);
    Q_EMIT finished();
}

} // namespace kiv
