#pragma once
// The check a TLS socket makes of its peer's chain after the handshake.

#include "runtime/KivInfraExport.h"

#include <QList>
#include <QSslCertificate>

namespace kiv {

class KIV_INFRA_EXPORT CertificateVerifier {
public:
    virtual ~CertificateVerifier();
    // true when the peer may be accepted.
    virtual bool verify(const QSslCertificate& peer, const QList<QSslCertificate>& chain) = 0;
};

// Refuses a peer when the machine's revocation lists mark a certificate of its chain as revoked.
class KIV_INFRA_EXPORT SystemCertificateVerifier : public CertificateVerifier {
public:
    bool verify(const QSslCertificate& peer, const QList<QSslCertificate>& chain) override;
};

KIV_INFRA_EXPORT CertificateVerifier* createDefaultSystemCertificateVerifier();

} // namespace kiv
