#include "management/MosquittoClient.h"

#include "runtime/SafeConnect.h"
#include "runtime/SystemError.h"

#include <openssl/x509v3.h>

#include <QFileInfo>
#include <QHostAddress>
#include <QTimerEvent>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace kiv {

namespace detail {

MosquittoLibrary::MosquittoLibrary()
{
    mosqpp::lib_init();
}

MosquittoLibrary::~MosquittoLibrary()
{
    mosqpp::lib_cleanup();
}

} // namespace detail

namespace {

constexpr int housekeepingMs = 5000;

QByteArray local8(const QString& text)
{
    return text.toLocal8Bit();
}

} // namespace

MosquittoClient::MosquittoClient(const QByteArray& clientId, QObject* parent)
    : MQTTClient(clientId, parent), mosqpp::mosquittopp(clientId.constData(), true),
      _logger(LoggerRepository::getLogger("server.services.management")), _sslContext(SSL_CTX_new(TLS_client_method()))
{
    // Our own TLS context, so that the certificate is checked against the broker's name: the
    // library would check it against the address it connects to, the resolved one. The library
    // still puts the CA and its defaults into it at each connect; each session's check is ours
    // (infoCallback).
    if (_sslContext) {
        SSL_CTX* context = _sslContext.get();
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_info_callback(context, &MosquittoClient::infoCallback);
        SSL_CTX_set_app_data(context, this);
        opts_set(MOSQ_OPT_SSL_CTX, context);
    } else {
        log_error(QStringLiteral("MQTT: cannot create the TLS context"));
    }
}

MosquittoClient::~MosquittoClient()
{
    _leaving = true;
    if (_connected)
        leave();
    removeNotifiers();
    if (_lookupId >= 0)
        QHostInfo::abortHostLookup(_lookupId);
}

QString MosquittoClient::brokerText() const
{
    return _host + QLatin1Char(':') + QString::number(_port);
}

// ---------------------------------------------------------------------------------------------
// Credentials, will, connect and disconnect

bool MosquittoClient::setCredentials(const QString& username, const QString& password, const QString& caPath)
{
    if (username_pw_set(local8(username).constData(), local8(password).constData()) != MOSQ_ERR_SUCCESS) {
        log_error(QStringLiteral("MQTT: cannot set username and password"));
        return false;
    }
    KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: Authentication with username and password set"));

    const bool isFile = QFileInfo(caPath).isFile();
    const QByteArray path = local8(caPath);
    bool accepted = tls_set(isFile ? path.constData() : nullptr, isFile ? nullptr : path.constData())
                    == MOSQ_ERR_SUCCESS;
    // The same CA in the context the connections use; a new store replaces the last one.
    if (accepted && _sslContext) {
        X509_STORE* store = X509_STORE_new();
        accepted = store
                   && (isFile ? X509_STORE_load_file(store, path.constData())
                              : X509_STORE_load_path(store, path.constData()))
                          == 1;
        if (accepted)
            SSL_CTX_set_cert_store(_sslContext.get(), store);
        else
            X509_STORE_free(store);
    }
    if (!accepted || !_sslContext) {
        log_error(QStringLiteral("********************* MQTT: cannot set CA certificate ") + caPath
                  + QStringLiteral(" to verify broker certificate."));
        return false;
    }
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("MQTT: CA ") + caPath + QStringLiteral(" set to verify broker certificate"));
    return true;
}

void MosquittoClient::setWill(const QString& topic, const QByteArray& payload, int qos, bool retain)
{
    const int rc = will_set(local8(topic).constData(), payload.size(), payload.constData(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        log_error(QStringLiteral("MQTT: Failed to set last will at connection with error: ")
                  + QString::fromUtf8(mosqpp::strerror(rc)));
}

bool MosquittoClient::connectToBroker(const QString& host, quint16 port, int keepAlive)
{
    if (_connected) {
        log_error(QStringLiteral("MQTT: Client ") + QString::fromLatin1(clientId())
                  + QStringLiteral(" already connected."));
        return false;
    }
    // A new attempt replaces one under way.
    removeNotifiers();
    if (_lookupId >= 0) {
        QHostInfo::abortHostLookup(_lookupId);
        _lookupId = -1;
    }
    _host = host;
    _port = port;
    _keepAlive = keepAlive;
    const QHostAddress address(host);
    if (!address.isNull())
        return startConnect(address.toString());
    // The name is resolved off the event loop; the connect follows in onHostResolved.
    _lookupId = QHostInfo::lookupHost(host, this, SLOT(onHostResolved(QHostInfo)));
    return true;
}

void MosquittoClient::onHostResolved(const QHostInfo& info)
{
    if (info.lookupId() != _lookupId)
        return;
    _lookupId = -1;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        failAttempt(QStringLiteral("Cannot resolve the host name: ") + info.errorString());
        // No socket was made, so the attempt's end has not been told yet: the retry hangs on it.
        if (!_leaving)
            Q_EMIT connectionEnded();
        return;
    }
    startConnect(info.addresses().first().toString());
}

bool MosquittoClient::startConnect(const QString& address)
{
    // The will travels in the connect request: set before every connect, the first included, so
    // that a crash during any connection withdraws the retained presence.
    setWill(presenceTopic(), QByteArray(), 0, true);
    if (_sslContext) {
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(_sslContext.get());
        const QByteArray host = _host.toUtf8();
        if (!QHostAddress(_host).isNull()) {
            X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
            X509_VERIFY_PARAM_set1_ip_asc(param, host.constData());
        } else {
            X509_VERIFY_PARAM_set1_ip(param, nullptr, 0);
            X509_VERIFY_PARAM_set1_host(param, host.constData(), size_t(host.size()));
        }
    }
    KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: connecting to ") + address + QStringLiteral(" for ") + brokerText());
    _verifyError.clear();
    _ssl = nullptr;
    _handshaking = true;
    errno = 0;
    const int rc = connect_async(address.toLatin1().constData(), _port, _keepAlive);
    const int error = errno;
    if (rc == MOSQ_ERR_INVAL) {
        _handshaking = false;
        log_error(QStringLiteral("MQTT: Failed to connect to broker ") + brokerText()
                  + QStringLiteral(". Invalid input parameters"));
        Q_EMIT connectionEnded();
        return false;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        _handshaking = false;
        log_error(QStringLiteral("MQTT: Failed to connect to broker ") + brokerText() + QStringLiteral(". System error: ")
                  + (rc == MOSQ_ERR_ERRNO ? kivStrerror(error) : QString::fromUtf8(mosqpp::strerror(rc))));
        logRefusedCertificate();
        Q_EMIT connectionEnded();
        return false;
    }

    const int fd = socket();
    _readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    _writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    safeConnect(_readNotifier, SIGNAL(activated(int)), this, SLOT(onReadyRead(int)));
    safeConnect(_writeNotifier, SIGNAL(activated(int)), this, SLOT(onReadyWrite(int)));
    if (_timerId == 0)
        _timerId = startTimer(housekeepingMs);
    if (_timerId == 0) {
        log_error(QStringLiteral("MQTT: failed to start housekeeping timer"));
        return false;
    }
    writeNotifierStep();
    return true;
}

void MosquittoClient::logRefusedCertificate()
{
    if (!_verifyError.isEmpty())
        log_error(QStringLiteral("MQTT: the certificate of broker ") + brokerText() + QStringLiteral(" is refused: ")
                  + _verifyError);
    _verifyError.clear();
}

void MosquittoClient::failAttempt(const QString& reason)
{
    log_error(QStringLiteral("MQTT: Failed to connect to broker ") + brokerText() + QStringLiteral(". ") + reason);
    endConnection();
}

void MosquittoClient::disconnectFromBroker()
{
    const int rc = mosqpp::mosquittopp::disconnect();
    if (rc != MOSQ_ERR_SUCCESS)
        log_error(QStringLiteral("MQTT: Disconnect from broker failed with error ") + QString::number(rc));
    else
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("MQTT: Client ") + QString::fromLatin1(clientId())
                    + QStringLiteral(" disconnecting from the broker"));
    afterStep();
}

// ---------------------------------------------------------------------------------------------
// Publish and subscribe

void MosquittoClient::publish(const QString& topic, const QByteArray& payload, int qos, bool retain)
{
    if (!_connected) {
        if (!_notConnectedWarned) {
            _notConnectedWarned = true;
            KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: Not connected to any broker: cannot publish message"));
        }
        return;
    }
    int mid = 0;
    const int rc = mosqpp::mosquittopp::publish(&mid, topic.toUtf8().constData(), payload.size(), payload.constData(),
                                                qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        log_error(QStringLiteral("MQTT: Publish message failed with error ") + QString::number(rc));
    } else if (_logger.isEnabled(Logger::debug)) {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: Publishing message to topic ") + topic);
        KIV_LOG(_logger, Logger::debug,
                QStringLiteral("MQTT: Message size ") + QString::number(payload.size()) + QStringLiteral(" bytes"));
    }
    // What the library could not write at once goes out when the socket takes it.
    writeNotifierStep();
}

void MosquittoClient::subscribe(const QStringList& topics)
{
    for (const QString& topic : topics) {
        const int rc = mosqpp::mosquittopp::subscribe(nullptr, topic.toLatin1().constData(), 0);
        if (rc != MOSQ_ERR_SUCCESS)
            log_error(QStringLiteral("MQTT: Subscribe to topic ") + topic + QStringLiteral(" failed with error ")
                      + QString::number(rc));
        else
            KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: Subscribing to ") + topic);
    }
    writeNotifierStep();
}

void MosquittoClient::unsubscribe(const QStringList& topics)
{
    for (const QString& topic : topics) {
        const int rc = mosqpp::mosquittopp::unsubscribe(nullptr, topic.toLatin1().constData());
        if (rc != MOSQ_ERR_SUCCESS)
            log_error(QStringLiteral("MQTT: Unsubscribe to topic ") + topic + QStringLiteral(" failed with error ")
                      + QString::number(rc));
        else
            KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: Unsubscribing from ") + topic);
    }
    writeNotifierStep();
}

// ---------------------------------------------------------------------------------------------
// The event-loop steps

bool MosquittoClient::socketFailed()
{
    const int fd = socket();
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
        failAttempt(QStringLiteral("System error: ") + kivStrerror(error));
        return true;
    }
    // The library's first handshake step may have taken the error already; a socket that has
    // hung up before the handshake ended has failed all the same.
    pollfd state{fd, 0, 0};
    if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR))) {
        failAttempt(QStringLiteral("The connection was refused or closed"));
        return true;
    }
    return false;
}

void MosquittoClient::onReadyRead(int)
{
    if (_handshaking && socketFailed())
        return;
    const int rc = loop_read(1);
    if (rc != MOSQ_ERR_SUCCESS) {
        log_error(QStringLiteral("MQTT: read loop failed with error ") + QString::number(rc));
        logRefusedCertificate();
    }
    afterStep();
}

void MosquittoClient::onReadyWrite(int)
{
    if (_handshaking) {
        // The library's write step waits while the handshake runs; its read step drives it.
        if (socketFailed())
            return;
        onReadyRead(socket());
        return;
    }
    if (want_write()) {
        const int rc = loop_write(1);
        if (rc != MOSQ_ERR_SUCCESS)
            log_error(QStringLiteral("MQTT: write loop failed with error ") + QString::number(rc));
    } else {
        KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: spurious write event"));
    }
    afterStep();
}

void MosquittoClient::timerEvent(QTimerEvent*)
{
    loop_misc();
    afterStep();
}

void MosquittoClient::afterStep()
{
    if (_readNotifier && socket() < 0) {
        // Closed by the library: after a failed handshake it says so only through its result.
        endConnection();
        return;
    }
    writeNotifierStep();
}

void MosquittoClient::writeNotifierStep()
{
    if (!_writeNotifier)
        return;
    _writeNotifier->setEnabled(false);
    // While handshaking the library's flag stays up from its first blocked write; only what the
    // TLS session itself waits for counts then.
    const bool pending = _handshaking ? (!_ssl || SSL_want(_ssl) == SSL_WRITING) : want_write();
    if (pending)
        _writeNotifier->setEnabled(true);
}

void MosquittoClient::removeNotifiers()
{
    // Possibly inside one of their own slots: disabled now, deleted when control returns.
    for (QSocketNotifier* notifier : {_readNotifier.data(), _writeNotifier.data()}) {
        if (notifier) {
            notifier->setEnabled(false);
            notifier->deleteLater();
        }
    }
    _readNotifier = nullptr;
    _writeNotifier = nullptr;
}

void MosquittoClient::endConnection()
{
    const bool wasActive = _readNotifier || _connected;
    removeNotifiers();
    if (_timerId != 0) {
        killTimer(_timerId);
        _timerId = 0;
    }
    _connected = false;
    _handshaking = false;
    _ssl = nullptr;
    if (!_leaving && wasActive)
        Q_EMIT connectionEnded();
}

// ---------------------------------------------------------------------------------------------
// Library callbacks, inside the steps above

void MosquittoClient::on_connect(int rc)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: on_connect"));
    if (rc != 0) {
        // The library closes the connection after a refusal.
        log_error(QStringLiteral("MQTT: broker ") + brokerText() + QStringLiteral(" refused the connection of client ")
                  + QString::fromLatin1(clientId()) + QStringLiteral(": ") + QString::fromUtf8(mosqpp::connack_string(rc)));
        return;
    }
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("MQTT: Client ") + QString::fromLatin1(clientId()) + QStringLiteral(" connected to broker."));
    _connected = true;
    _notConnectedWarned = false;
    onConnected();
    Q_EMIT connected();
}

void MosquittoClient::on_disconnect(int rc)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: on_disconnect"));
    if (rc != 0 && !_leaving)
        KIV_LOG(_logger, Logger::info,
                QStringLiteral("MQTT: connection to broker ") + brokerText() + QStringLiteral(" ended: ")
                    + QString::fromUtf8(mosqpp::strerror(rc)));
    endConnection();
}

void MosquittoClient::on_publish(int mid)
{
    KIV_LOG(_logger, Logger::debug,
            QStringLiteral("MQTT: on_publish. Message ID ") + QString::number(mid) + QStringLiteral(" has been published."));
}

void MosquittoClient::on_message(const struct mosquitto_message* message)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: on_message"));
    const int length = message->payloadlen > 0 ? message->payloadlen : 0;
    Q_EMIT this->message(QByteArray(static_cast<const char*>(message->payload), length));
}

void MosquittoClient::on_subscribe(int, int, const int*)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: on_subscribe"));
}

void MosquittoClient::on_unsubscribe(int)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: on_unsubscribe"));
}

void MosquittoClient::on_log(int, const char* str)
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: on_log. '") + QString::fromUtf8(str) + QLatin1Char('\''));
}

void MosquittoClient::on_error()
{
    KIV_LOG(_logger, Logger::debug, QStringLiteral("MQTT: on_error"));
}

// ---------------------------------------------------------------------------------------------
// TLS callbacks

MosquittoClient* MosquittoClient::owner(const SSL* ssl)
{
    return ssl ? static_cast<MosquittoClient*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl))) : nullptr;
}

int MosquittoClient::verifyCallback(int preverified, X509_STORE_CTX* store)
{
    if (!preverified) {
        const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        // Why the handshake fails, noted now: the library may free the session before its
        // result reaches us.
        if (MosquittoClient* client = owner(ssl))
            client->_verifyError = QString::fromUtf8(X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
    }
    return preverified;
}

void MosquittoClient::infoCallback(const SSL* ssl, int where, int)
{
    MosquittoClient* client = owner(ssl);
    if (!client)
        return;
    client->_ssl = ssl;
    // The library puts its own check into the context at each connect; with a context of ours
    // it cannot find its client there and refuses every certificate. The chain and the name
    // (the context's parameters) are checked by OpenSSL; the session only needs a callback that
    // says so.
    if (where & SSL_CB_HANDSHAKE_START)
        SSL_set_verify(const_cast<SSL*>(ssl), SSL_VERIFY_PEER, &MosquittoClient::verifyCallback);
    if (where & SSL_CB_HANDSHAKE_DONE)
        client->_handshaking = false;
}

} // namespace kiv
