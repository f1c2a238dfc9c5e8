#include "tls/CustomSslSocket.h"

#include "tls/CertificateVerifier.h"
#include "log/Logger.h"
#include "runtime/SafeConnect.h"
#include "tls/OpenSslFunctions.h"
#include "tls/OpenSslPtr.h"
#include "tls/SslSocketConfiguration.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>
#include <vector>

namespace kiv {

namespace {

// The peer's chain as presented, completed with the trusted CAs the handshake built it up to,
// so that every certificate's issuer is at hand for its revocation check.
QList<QSslCertificate> completeChain(const QSslCertificate& peer, QList<QSslCertificate> chain, const QList<QSslCertificate>& cas)
{
    std::vector<std::pair<const QSslCertificate*, X509Ptr>> decoded;
    decoded.reserve(std::size_t(cas.size()));
    for (const QSslCertificate& ca : cas)
        decoded.emplace_back(&ca, X509Ptr(toX509(ca)));
    QSslCertificate last = chain.isEmpty() ? peer : chain.last();
    while (!last.isNull() && !last.isSelfSigned()) {
        const X509Ptr subject(toX509(last));
        if (!subject)
            break;
        const QSslCertificate* next = nullptr;
        for (const auto& ca : decoded) {
            if (ca.second && !chain.contains(*ca.first) && *ca.first != peer
                && X509_check_issued(ca.second.get(), subject.get()) == X509_V_OK) {
                next = ca.first;
                break;
            }
        }
        if (!next)
            break;
        chain.append(*next);
        last = *next;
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
