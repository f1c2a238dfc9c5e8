#include "tls/CertificateVerifier.h"

#include "log/Logger.h"
#include "tls/CertRevocation.h"
#include "tls/CertStore.h"
#include "tls/OpenSslFunctions.h"
#include "tls/OpenSslPtr.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>
#include <vector>

namespace kiv {

namespace {

TCertContext toCertContext(const QSslCertificate& cert)
{
    return TCertContext(toX509(cert));
}

// The peer certificate followed by every certificate of the chain.
class CertContextChain {
public:
    CertContextChain(const QSslCertificate& peer, const QList<QSslCertificate>& chain)
    {
        _contexts.append(toCertContext(peer));
        for (const QSslCertificate& cert : chain)
            _contexts.append(toCertContext(cert));
        for (const TCertContext& ctx : _contexts)
            _usable = _usable && !ctx.isNull();
    }
    bool usable() const { return _usable; }
    const QList<TCertContext>& contexts() const { return _contexts; }

private:
    QList<TCertContext> _contexts;
    bool _usable = true;
};

} // namespace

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

QString refusalOfPeer(const QSslCertificate& local, const QSslCertificate& peer,
                      const QList<QSslCertificate>& presentedChain, const QList<QSslCertificate>& cas,
                      CertificateVerifier* verifier)
{
    if (!local.isNull() && local == peer)
        return QStringLiteral("A client cannot connect using the same SSL certificate as the server");
    if (verifier && !verifier->verify(peer, completeChain(peer, presentedChain, cas)))
        return QStringLiteral("The peer certificate is not trusted");
    return QString();
}

CertificateVerifier::~CertificateVerifier() = default;

CertificateVerifier* createDefaultSystemCertificateVerifier()
{
    return new SystemCertificateVerifier();
}

bool SystemCertificateVerifier::verify(const QSslCertificate& peer, const QList<QSslCertificate>& chain)
{
    CertContextChain contexts(peer, chain);
    if (!contexts.usable()) {
        log_error(QStringLiteral("Cannot verify certificate, missing certificate in the certificate chain."));
        return true;
    }
    RevocationStatus status;
    if (verifyRevocation(contexts.contexts(), status))
        return true;
    log_error(QStringLiteral("Client certificate verification. ") + RevocationStatus::errorText(status.error));
    const QString fingerprint = getFingerprint(contexts.contexts().value(status.index));
    switch (status.error) {
    case RevocationStatus::NoRevocationCheck:
        log_error(QStringLiteral("Cannot check status of the certificate %1 in the chain. Fingerprint %2").arg(status.index + 1).arg(fingerprint));
        return true;
    case RevocationStatus::Revoked:
        log_error(QStringLiteral("Certificate (Fingerprint=%1) revoked. Reason code: %2").arg(fingerprint).arg(status.reason));
        return false;
    default:
        return true;
    }
}

} // namespace kiv
