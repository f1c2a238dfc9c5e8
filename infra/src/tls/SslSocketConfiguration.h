#pragma once
// TLS socket configurations: the local identity and the trusted CAs in a QSslConfiguration,
// TLS 1.2 or later, a certificate required of the peer and the peer's host name verified,
// and a verifier asked about every peer's chain.

#include "runtime/KivInfraExport.h"
#include "rpc/SocketConfiguration.h"

#include <QList>
#include <QSharedPointer>
#include <QSslConfiguration>
#include <QSslError>

#include <memory>

class QSslSocket;

namespace kiv {

class CertificateConfiguration;
class CertificateVerifier;
class Logger;
class TlsClientContext;

class KIV_INFRA_EXPORT BaseSslSocketConfiguration : public BaseSocketConfiguration {
public:
    ~BaseSslSocketConfiguration() override;

    bool isValid() const override;
    void setSslConfiguration(QNetworkRequest& request) const override;
    using BaseSocketConfiguration::connect;
    void connect(QTcpSocket& socket, const QHostAddress& address, int port) const override;
    QTcpServer* createServer(const Logger& logger) const override;
    void wireServerEndPoint(QObject* endpoint, QTcpSocket* socket) const override;

    virtual QSslSocket* createServerEndPointSocket(qint64 socketDescriptor, QObject* endpoint, const Logger& logger) const = 0;
    virtual void startServerEndPointEncryption(QSslSocket& socket) const = 0;
    virtual const QSslConfiguration& getSslConfiguration() const = 0;
    // The verifier given to every socket of this configuration (null for none).
    virtual QSharedPointer<CertificateVerifier> getSecurityHelper() const = 0;
    // The client context every TLS client connection of this configuration shares; null, with
    // the reason logged, when none can be made.
    virtual std::shared_ptr<TlsClientContext> clientContext() const = 0;

    // A new TLS configuration with the default identity; the caller owns it.
    static BaseSslSocketConfiguration* createSslSocketConfiguration();
    // The protocol and peer-verification settings every configuration starts from.
    static void initConfig(QSslConfiguration& config);

protected:
    bool isLocalCertificateValid() const;
};

class KIV_INFRA_EXPORT SslSocketConfiguration : public BaseSslSocketConfiguration {
public:
    // The identity of [Identity] and the revocation-checking verifier.
    SslSocketConfiguration();
    // Takes ownership of both.
    SslSocketConfiguration(CertificateConfiguration* certificates, CertificateVerifier* verifier);
    SslSocketConfiguration(const SslSocketConfiguration& other);
    ~SslSocketConfiguration() override;

    bool isValid() const override;
    QTcpSocket* createClientSocket(const QObject* parent, const Logger& logger) const override;
    void connect(QTcpSocket& socket, const QString& host, int port) const override;
    using BaseSslSocketConfiguration::connect;
    QSslSocket* createServerEndPointSocket(qint64 socketDescriptor, QObject* endpoint, const Logger& logger) const override;
    void startServerEndPointEncryption(QSslSocket& socket) const override;
    const QSslConfiguration& getSslConfiguration() const override { return _sslConfiguration; }
    QSharedPointer<CertificateVerifier> getSecurityHelper() const override { return _verifier; }
    // Made on first use from the identity and the trusted CAs as they are then, and made again
    // once a folder they come from has changed; until a new one can be made the last one serves.
    std::shared_ptr<TlsClientContext> clientContext() const override;

private:
    struct ClientContextCache;

    void init();

    bool _initialised = false;
    QSslConfiguration _sslConfiguration;
    QSharedPointer<CertificateConfiguration> _certificates;
    QSharedPointer<CertificateVerifier> _verifier;
    // Shared by copies: they are made from the same identity.
    std::shared_ptr<ClientContextCache> _client;
};

// The handshake errors the caller may pass to QSslSocket::ignoreSslErrors: a peer certificate
// not valid yet when [Security] allow_not_yet_valid_certificates is true; every other error
// is logged and ends the handshake.
KIV_INFRA_EXPORT QList<QSslError> getIgnoredSslErrors(const QList<QSslError>& errors, const Logger& logger);

} // namespace kiv
