#pragma once

// The MQTT client on libmosquitto, driven from the daemon's event loop: the broker's name is
// resolved without blocking, the connection is made asynchronously, its TLS handshake and
// every read and write are stepped by two socket notifiers, and keep-alive by a 5 s timer.
// The library's own thread is never started.

#include "management/MQTTClient.h"

#include "log/Logger.h"

#include <mosquittopp.h>
#include <openssl/ssl.h>

#include <QHostInfo>
#include <QPointer>
#include <QSocketNotifier>

#include <memory>

namespace kiv {

namespace detail {

// Library set-up for as long as a client lives; a base listed before the wrapper, so that the
// wrapper's session is freed before the library is released.
class MosquittoLibrary {
public:
    MosquittoLibrary();
    ~MosquittoLibrary();
    MosquittoLibrary(const MosquittoLibrary&) = delete;
    MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;
};

struct SslContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

} // namespace detail

class MosquittoClient : public MQTTClient, private detail::MosquittoLibrary, public mosqpp::mosquittopp {
    Q_OBJECT

public:
    explicit MosquittoClient(const QByteArray& clientId, QObject* parent = nullptr);
    // Withdraws the presence and disconnects when connected.
    ~MosquittoClient() override;

    using MQTTClient::publish;
    void publish(const QString& topic, const QByteArray& payload, int qos, bool retain) override;
    void subscribe(const QStringList& topics) override;
    void unsubscribe(const QStringList& topics) override;
    bool isConnected() const override { return _connected; }
    void setWill(const QString& topic, const QByteArray& payload, int qos, bool retain) override;
    bool setCredentials(const QString& username, const QString& password, const QString& caPath) override;
    bool connectToBroker(const QString& host, quint16 port, int keepAlive) override;
    void disconnectFromBroker() override;

    // A connection or an attempt is under way: a name being resolved or a socket watched.
    bool isActive() const { return _readNotifier || _lookupId >= 0; }

private Q_SLOTS:
    void onReadyRead(int fd);
    void onReadyWrite(int fd);
    void onHostResolved(const QHostInfo& info);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void on_connect(int rc) override;
    void on_disconnect(int rc) override;
    void on_publish(int mid) override;
    void on_message(const struct mosquitto_message* message) override;
    void on_subscribe(int mid, int qos_count, const int* granted_qos) override;
    void on_unsubscribe(int mid) override;
    void on_log(int level, const char* str) override;
    void on_error() override;

    static int verifyCallback(int preverified, X509_STORE_CTX* store);
    static void infoCallback(const SSL* ssl, int where, int ret);
    static MosquittoClient* owner(const SSL* ssl);

    QString brokerText() const;
    // The library's connect to an address; the certificate is checked against the broker's name.
    bool startConnect(const QString& address);
    void failAttempt(const QString& reason);
    void logRefusedCertificate();
    // While the TLS handshake runs: whether the socket reports a failed connect, which the
    // handshake steps would otherwise retry without end.
    bool socketFailed();
    // After each step: a socket the library has closed ends the connection on our side too.
    void afterStep();
    void writeNotifierStep();
    void removeNotifiers();
    void endConnection();

    Logger& _logger;
    bool _connected = false;
    bool _notConnectedWarned = false;
    bool _leaving = false;
    int _timerId = 0;
    QPointer<QSocketNotifier> _readNotifier;
    QPointer<QSocketNotifier> _writeNotifier;
    std::unique_ptr<SSL_CTX, detail::SslContextFree> _sslContext;
    // The library's TLS session of the connection under way; not owned, valid while handshaking.
    const SSL* _ssl = nullptr;
    bool _handshaking = false;
    QString _verifyError;
    QString _host;
    quint16 _port = 0;
    int _keepAlive = 60;
    int _lookupId = -1;
};

} // namespace kiv
