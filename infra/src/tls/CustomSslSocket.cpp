/*
 * A QSslSocket whose handshake errors pass through getIgnoredSslErrors, so only the errors it
 * returns are ignored. On encrypted(), it turns the local, peer and chain certificates and the
 * configured CAs into TCertContexts and asks refusalOfPeer whether to refuse. Only on acceptance
 * does it emit connectionEncrypted(). A refusal closes the socket and reports a remote-host close,
 * with the reason as the error string.
 */
#include "tls/CustomSslSocket.h"

#include "tls/CertificateVerifier.h"
#include "log/Logger.h"
#include "runtime/SafeConnect.h"
#include "tls/OpenSslFunctions.h"
#include "tls/SslSocketConfiguration.h"

namespace kiv {

namespace {

// Qt's certificates carry OpenSSL's objects: taking them costs one reference each.
TCertContext toCertContext(const QSslCertificate& cert)
{
    return TCertContext(toX509(cert));
}

QList<TCertContext> toCertContexts(const QList<QSslCertificate>& certs)
{
    QList<TCertContext> contexts;
    for (const QSslCertificate& cert : certs)
        contexts.append(toCertContext(cert));
    return contexts;
}

} // namespace

CustomSslSocket::CustomSslSocket(const Logger& logger) : QSslSocket(), _logger(logger)
{
    // The qualified call runs this class's wireSlots; from a constructor, an override in a derived
    // class would not be reached anyway.
    CustomSslSocket::wireSlots();
}

CustomSslSocket::CustomSslSocket(QObject* parent, const Logger& logger) : QSslSocket(parent), _logger(logger)
{
    CustomSslSocket::wireSlots();
}

CustomSslSocket::~CustomSslSocket() = default;

void CustomSslSocket::wireSlots()
{
    safeConnect(this, SIGNAL(encrypted()), this, SLOT(encryptedSlot()));
    safeConnect(this, SIGNAL(sslErrors(QList<QSslError>)), this, SLOT(sslErrorsSlot(QList<QSslError>)));
}

void CustomSslSocket::sslErrorsSlot(const QList<QSslError>& errors)
{
    const QList<QSslError> ignored = getIgnoredSslErrors(errors, _logger);
    // Errors left out of the returned list stay unignored, so the handshake fails on them.
    if (!ignored.isEmpty())
        ignoreSslErrors(ignored);
}

void CustomSslSocket::refuse(const QString& reason)
{
    log_error(reason);
    // Both the older error() signal and errorOccurred() are emitted below, so a listener on either
    // one learns of the refusal.
    close();
    setSocketError(QAbstractSocket::RemoteHostClosedError);
    setErrorString(reason);
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    Q_EMIT error(QAbstractSocket::RemoteHostClosedError);
    QT_WARNING_POP
    Q_EMIT errorOccurred(QAbstractSocket::RemoteHostClosedError);
}

void CustomSslSocket::encryptedSlot()
{
    // The helper may be null, in which case only the same-certificate test can refuse.
    const QString refusal = refusalOfPeer(toCertContext(localCertificate()), toCertContext(peerCertificate()),
                                          toCertContexts(peerCertificateChain()),
                                          toCertContexts(sslConfiguration().caCertificates()), _securityHelper.data());
    if (!refusal.isEmpty()) {
        refuse(refusal);
        return;
    }
    // Checked once: a later encrypted() on this socket needs no second check.
    _securityHelper.reset();
    Logger& ipc = LoggerRepository::getLogger("server.ipc");
    if (ipc.isEnabled(LoggerBase::debug))
        ipc.log(QStringLiteral("SSL connection established"), LoggerBase::debug);
    Q_EMIT connectionEncrypted();
}

} // namespace kiv
