#include "tls/CustomSslSocket.h"

#include "tls/CertificateVerifier.h"
#include "log/Logger.h"
#include "runtime/SafeConnect.h"
#include "tls/SslSocketConfiguration.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kiv {

namespace {

X509* toX509(const QSslCertificate& cert)
{
    const QByteArray der = cert.toDer();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    return der.isEmpty() ? nullptr : d2i_X509(nullptr, &p, der.size());
}

bool issued(const QSslCertificate& issuer, const QSslCertificate& subject)
{
    X509* i = toX509(issuer);
    X509* s = toX509(subject);
    const bool result = i && s && X509_check_issued(i, s) == X509_V_OK;
    X509_free(i);
    X509_free(s);
    return result;
}

// The peer's chain as presented, completed with the trusted CAs the handshake built it up to,
// so that every certificate's issuer is at hand for its revocation check.
QList<QSslCertificate> completeChain(const QSslCertificate& peer, QList<QSslCertificate> chain, const QList<QSslCertificate>& cas)
{
    QSslCertificate last = chain.isEmpty() ? peer : chain.last();
    while (!last.isNull() && !last.isSelfSigned()) {
        QSslCertificate next;
        for (const QSslCertificate& ca : cas) {
            if (!chain.contains(ca) && ca != peer && issued(ca, last)) {
                next = ca;
                break;
            }
        }
        if (next.isNull())
            break;
        chain.append(next);
        last = next;
    }
    return chain;
}

} // namespace

CustomSslSocket::CustomSslSocket(const Logger& logger) : QSslSocket(), _logger(logger)
{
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
    if (!ignored.isEmpty())
        ignoreSslErrors(ignored);
}

void CustomSslSocket::refuse(const QString& reason)
{
    log_error(reason);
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
    const QSslCertificate peer = peerCertificate();
    if (!localCertificate().isNull() && localCertificate() == peer) {
        refuse(QStringLiteral("A client cannot connect using the same SSL certificate as the server"));
        return;
    }
    if (_securityHelper) {
        const QList<QSslCertificate> chain = completeChain(peer, peerCertificateChain(), sslConfiguration().caCertificates());
        if (!_securityHelper->verify(peer, chain)) {
            refuse(QStringLiteral("The peer certificate is not trusted"));
            return;
        }
        // Checked once: a later encrypted() on this socket needs no second check.
        _securityHelper.reset();
    }
    Logger& ipc = LoggerRepository::getLogger("server.ipc");
    if (ipc.isEnabled(LoggerBase::debug))
        ipc.log(QStringLiteral("SSL connection established"), LoggerBase::debug);
    Q_EMIT connectionEncrypted();
}

} // namespace kiv
