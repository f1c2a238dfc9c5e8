#include "tls/CertificateVerifier.h"

#include "log/Logger.h"
#include "tls/CertRevocation.h"
#include "tls/CertStore.h"
#include "tls/OpenSslFunctions.h"

#include <openssl/x509.h>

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
