#include "management/KivNetworkReply.h"

#include "log/Logger.h"
#include "rpc/SocketConfiguration.h"

#include <QSslSocket>
#include <QTcpSocket>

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
    abort();
}

QByteArray KivNetworkReply::requestBytes(const QByteArray& method, const QNetworkRequest& request, const QByteArray& body)
{
    QByteArray path = request.url().path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    QByteArray bytes = method + ' ' + path + " HTTP/1.0\r\n";
    for (const QByteArray& name : request.rawHeaderList()) {
        QByteArray value = request.rawHeader(name);
        while (value.contains("\r\n"))
            value.replace("\r\n", "");
        bytes += name + ": " + value + "\r\n";
    }
    if (!body.isEmpty())
        bytes += "Content-length: " + QByteArray::number(body.size()) + "\r\n";
    bytes += "\r\n";
    bytes += body;
    return bytes;
}

void KivNetworkReply::send(const QByteArray& method, const QNetworkRequest& request, const QByteArray& body,
                           const BaseSocketConfiguration& configuration)
{
    _url = request.url();
    _pending = requestBytes(method, request, body);
    const QString host = _url.host();
    const int port = _url.port(443);
    KIV_LOG(_logger, LoggerBase::debug,
            QStringLiteral("sending (") + host + QLatin1Char(':') + QString::number(port) + QLatin1Char('\n')
                + QString::fromUtf8(_pending));
    _socket = configuration.createClientSocket(this, _logger);
    if (!_socket) {
        // finished() must reach the owner, who connects to it once this call has returned.
        QTimer::singleShot(0, this, [this] { end(false); });
        return;
    }
    _socket->setParent(this);
    connect(_socket, &QAbstractSocket::disconnected, this, &KivNetworkReply::disconnected);
    connect(_socket, &QIODevice::readChannelFinished, this, &KivNetworkReply::disconnected);
    _timer.start(_timeoutMs);
    configuration.connect(*_socket, host, port);
}

bool KivNetworkReply::isSuccess() const
{
    return _response.isSuccess(_logger);
}

QSslConfiguration KivNetworkReply::sslConfiguration() const
{
    if (_connected)
        return _connectedConfiguration;
    const auto* tls = qobject_cast<const QSslSocket*>(_socket);
    return tls ? tls->sslConfiguration() : QSslConfiguration();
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
    _connected = true;
    // Kept now: the peer's certificate must outlive the connection for the caller's report.
    if (const auto* tls = qobject_cast<const QSslSocket*>(_socket))
        _connectedConfiguration = tls->sslConfiguration();
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("connected (%1 to be sent)").arg(_pending.size()));
    const qint64 accepted = _socket->write(_pending);
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("sent %1").arg(accepted));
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
    _pending.remove(0, int(std::clamp<qint64>(written, 0, _pending.size())));
}

void KivNetworkReply::errorSlot(QAbstractSocket::SocketError)
{
    if (_ended)
        return;
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("TCP socket error: ") + _socket->errorString());
    // A close reported as an error may follow a complete answer: that answer still counts.
    readAvailable();
    end(false);
}

void KivNetworkReply::disconnected()
{
    if (_ended)
        return;
    KIV_LOG(_logger, LoggerBase::debug, QStringLiteral("disconnected"));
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
    end(true);
}

void KivNetworkReply::readAvailable()
{
    if (!_socket)
        return;
    bool read = false;
    while (_socket->bytesAvailable() > 0) {
        _response.append(_socket->readAll());
        read = true;
    }
    if (read)
        KIV_LOG(_logger, LoggerBase::debug, QString::fromLatin1(_response.kept()));
}

void KivNetworkReply::detach(bool abortConnection)
{
    if (!_socket)
        return;
    QObject::disconnect(_socket, nullptr, this, nullptr);
    if (abortConnection)
        _socket->abort();
    else
        _socket->close();
}

void KivNetworkReply::end(bool abortConnection)
{
    if (_ended)
        return;
    _ended = true;
    _timer.stop();
    detach(abortConnection);
    Q_EMIT finished();
}

} // namespace kiv
