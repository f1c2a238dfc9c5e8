/*
 * Builds the TLS settings for client, server and endpoint sockets. init runs initConfig and lets
 * the certificate configuration add identity and CAs to one QSslConfiguration, which every socket
 * created here receives. The verifier is attached to each socket as its security helper. Copies of
 * a configuration share the client-context cache, which clientContext rebuilds from fresh settings
 * once a watched source folder changes. Validity requires a successful init, a local certificate
 * in date (with a setting that tolerates a future start) and ciphers from Qt.
 */
#include "tls/SslSocketConfiguration.h"

#include "tls/CertificateConfiguration.h"
#include "tls/CertificateVerifier.h"
#include "tls/CustomSslSocket.h"
#include "config/DynConf.h"
#include "tls/IdentityFactory.h"
#include "log/Logger.h"
#include "runtime/MainEventLoop.h"
#include "runtime/SafeConnect.h"
#include "tls/SslServer.h"
#include "tls/TlsClientContext.h"
#include "platform/FolderWatch.h"

#include <QDateTime>
#include <QNetworkRequest>
#include <QSslCipher>
#include <QSslSocket>

#include <exception>

namespace kiv {

namespace {

bool allowNotYetValid()
{
    // False without an initialised DynConf, so the setting counts as off before configuration is
    // loaded.
    return DynConf::initialized() && DynConf::instance().getBool(QStringLiteral("Security"), QStringLiteral("allow_not_yet_valid_certificates"), false);
}

QString dateText(const QDateTime& dt)
{
    return dt.toString(Qt::TextDate);
}

// Run through MainEventLoop so the socket is created on the event-loop thread. The caller reads
// socket right after runInEventLoopThread returns.
class CreateSocket : public MainEventLoop::Runnable {
public:
    explicit CreateSocket(const Logger& logger) : _logger(logger) {}
    void run() override { socket = new CustomSslSocket(_logger); }
    CustomSslSocket* socket = nullptr;

private:
    const Logger& _logger;
};

} // namespace

QList<QSslError> getIgnoredSslErrors(const QList<QSslError>& errors, const Logger& logger)
{
    QList<QSslError> ignored;
    // Only CertificateNotYetValid is ignored, and only with the setting on. Every other error is
    // logged and left out of the returned list.
    for (const QSslError& error : errors) {
        const int number = static_cast<int>(error.error());
        // Host names are verified: a mismatch is an error like any other.
        const bool ignore = error.error() == QSslError::CertificateNotYetValid && allowNotYetValid();
        if (!ignore) {
            log_error(QStringLiteral("SSL error %1 (%2)").arg(number).arg(error.errorString()));
            continue;
        }
        Logger& log = const_cast<Logger&>(logger);
        if (log.isEnabled(LoggerBase::debug))
            log.log(QStringLiteral("Ignoring SSL error %1 (%2)").arg(number).arg(error.errorString()), LoggerBase::debug);
        ignored.append(error);
    }
    return ignored;
}

// ---- BaseSslSocketConfiguration ----

BaseSslSocketConfiguration::~BaseSslSocketConfiguration() = default;

BaseSocketConfiguration* BaseSocketConfiguration::create()
{
    return new SslSocketConfiguration();
}

BaseSslSocketConfiguration* BaseSslSocketConfiguration::createSslSocketConfiguration()
{
    return new SslSocketConfiguration();
}

void BaseSslSocketConfiguration::initConfig(QSslConfiguration& config)
{
    // Allows TLS 1.2 or later only. VerifyPeer makes a peer without an acceptable certificate fail
    // the handshake; on server sockets the client is asked for one.
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
}

bool BaseSslSocketConfiguration::isValid() const
{
    // An empty cipher list is taken to mean that Qt has no TLS support.
    if (QSslConfiguration::supportedCiphers().isEmpty()) {
        log_error(QStringLiteral("Your Qt installation doesn't support SSL"));
        return false;
    }
    return true;
}

void BaseSslSocketConfiguration::setSslConfiguration(QNetworkRequest& request) const
{
    request.setSslConfiguration(getSslConfiguration());
}

void BaseSslSocketConfiguration::connect(QTcpSocket& socket, const QHostAddress& address, int port) const
{
    // The address's text becomes the host name the peer certificate is verified against.
    connect(socket, address.toString(), port);
}

QTcpServer* BaseSslSocketConfiguration::createServer(const Logger& logger) const
{
    return new SslServer(*this, logger);
}

void BaseSslSocketConfiguration::wireServerEndPoint(QObject* endpoint, QTcpSocket* socket) const
{
    wireSocket(socket, endpoint);
}

bool BaseSslSocketConfiguration::isLocalCertificateValid() const
{
    const QSslCertificate cert = getSslConfiguration().localCertificate();
    if (cert.isNull()) {
        log_error(QStringLiteral("Cannot open local certificate file."));
        return false;
    }
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime expiry = cert.expiryDate();
    const QDateTime effective = cert.effectiveDate();
    // Cases in order: blacklisted is invalid, inside both bounds is valid, past expiry is invalid,
    // and a future start is valid only with allow_not_yet_valid_certificates.
    if (cert.isBlacklisted())
        return false;
    if (effective.isValid() && effective <= now && expiry.isValid() && expiry >= now)
        return true;
    if (expiry.isValid() && expiry < now) {
        log_error(QStringLiteral("Local certificate has expired (since ") + dateText(expiry) + QLatin1Char(')'));
        return false;
    }
    bool notYetValid = false;
    if (effective.isValid() && effective > now) {
        log_error(QStringLiteral("Local certificate is not valid yet (valid from ") + dateText(effective) + QStringLiteral(", current date/time is ") +
                  dateText(now) + QStringLiteral(")."));
        notYetValid = true;
    }
    if (notYetValid && allowNotYetValid())
        return true;
    // Reached with a missing bound or a refused future start. A past start with a null expiry
    // gives true, while a future start with both dates set gives false.
    return expiry.isNull() || effective.isNull();
}

// ---- SslSocketConfiguration ----

struct SslSocketConfiguration::ClientContextCache {
    // Held through a shared_ptr, so copies of the configuration share one cached context and
    // watch.
    std::shared_ptr<TlsClientContext> context;
    // Watches the folders the context's identity and CAs were read from.
    std::unique_ptr<FolderWatch> watch;
};

SslSocketConfiguration::SslSocketConfiguration()
    : _certificates(createKivIdentityCertificateConfiguration(IdentityCtx::DefaultIdentity)), _verifier(createDefaultSystemCertificateVerifier())
    , _client(std::make_shared<ClientContextCache>())
{
    init();
}

SslSocketConfiguration::SslSocketConfiguration(CertificateConfiguration* certificates, CertificateVerifier* verifier)
    : _certificates(certificates), _verifier(verifier), _client(std::make_shared<ClientContextCache>())
{
    init();
}

SslSocketConfiguration::SslSocketConfiguration(const SslSocketConfiguration& other) = default;

SslSocketConfiguration::~SslSocketConfiguration() = default;

void SslSocketConfiguration::init()
{
    // _initialised is set only when configure does not throw, so isValid stays false after a
    // failed setup.
    initConfig(_sslConfiguration);
    try {
        if (_certificates)
            _certificates->configure(_sslConfiguration);
        _initialised = true;
    } catch (const std::exception& e) {
        log_error(QStringLiteral("Cannot setup SSL configuration: ") + QString::fromLocal8Bit(e.what()));
    }
}

std::shared_ptr<TlsClientContext> SslSocketConfiguration::clientContext() const
{
    ClientContextCache& cache = *_client;
    // watch is replaced together with context, so it is non-null whenever context is.
    if (cache.context && !cache.watch->changed())
        return cache.context;
    // Watched before they are read: a change while reading makes the next request read again.
    auto watch = std::make_unique<FolderWatch>();
    if (_certificates) {
        for (const QString& folder : _certificates->sourceFolders())
            watch->watch(folder);
    }
    // A separate configuration, so the settings handed to sockets stay untouched by the rebuild.
    QSslConfiguration fresh;
    initConfig(fresh);
    try {
        if (_certificates)
            _certificates->configure(fresh);
    } catch (const std::exception& e) {
        log_error(QStringLiteral("Cannot setup SSL configuration: ") + QString::fromLocal8Bit(e.what()));
        // On failure the old context and old watch stay. The old watch still reports the change,
        // so the next call tries again; a first failure returns null.
        return cache.context;
    }
    std::shared_ptr<TlsClientContext> context = TlsClientContext::create(fresh, _verifier);
    if (!context)
        return cache.context;
    cache.context = std::move(context);
    cache.watch = std::move(watch);
    return cache.context;
}

bool SslSocketConfiguration::isValid() const
{
    return _initialised && isLocalCertificateValid() && BaseSslSocketConfiguration::isValid();
}

QTcpSocket* SslSocketConfiguration::createClientSocket(const QObject* parent, const Logger& logger) const
{
    CreateSocket create(logger);
    // create.socket is read at once, so this call must have run the runnable before it returns.
    MainEventLoop::runInEventLoopThread(create);
    CustomSslSocket* socket = create.socket;
    wireSocket(socket, parent);
    // A TLS client counts as connected once the handshake and the peer check have passed.
    safeConnect(socket, SIGNAL(connectionEncrypted()), parent, SLOT(connectedSlot()));
    socket->setSecurityHelper(_verifier);
    socket->setSslConfiguration(_sslConfiguration);
    return socket;
}

void SslSocketConfiguration::connect(QTcpSocket& socket, const QString& host, int port) const
{
    // Qt opens its sockets close-on-exec: child processes do not inherit them.
    static_cast<QSslSocket&>(socket).connectToHostEncrypted(host, static_cast<quint16>(port), QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

QSslSocket* SslSocketConfiguration::createServerEndPointSocket(qint64 socketDescriptor, QObject* endpoint, const Logger& logger) const
{
    auto* socket = new CustomSslSocket(logger);
    // Signals are connected before the descriptor is adopted; encryption waits for
    // startServerEndPointEncryption.
    safeConnect(socket, SIGNAL(connectionEncrypted()), endpoint, SIGNAL(connectionEncrypted()));
    safeConnect(socket, SIGNAL(error(QAbstractSocket::SocketError)), endpoint, SLOT(connectionAborted()));
    socket->setSecurityHelper(_verifier);
    socket->setSocketDescriptor(static_cast<qintptr>(socketDescriptor), QAbstractSocket::ConnectedState, QIODevice::ReadWrite);
    socket->setSslConfiguration(_sslConfiguration);
    return socket;
}

void SslSocketConfiguration::startServerEndPointEncryption(QSslSocket& socket) const
{
    socket.startServerEncryption();
}

} // namespace kiv
