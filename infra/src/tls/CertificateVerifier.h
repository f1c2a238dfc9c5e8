#pragma once
// The check a TLS socket makes of its peer's chain after the handshake.

#include "runtime/KivInfraExport.h"

#include <QList>
#include <QSslCertificate>
#include <QString>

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

// The peer's chain as presented, completed with the trusted CAs the handshake built it up to,
// so that every certificate's issuer is at hand for its revocation check.
KIV_INFRA_EXPORT QList<QSslCertificate> completeChain(const QSslCertificate& peer, QList<QSslCertificate> chain,
                                                      const QList<QSslCertificate>& cas);

// Why a peer whose handshake passed is refused, as the line to log: it shows our own
// certificate, or the verifier (none: null) refuses its chain. Empty when it is accepted.
KIV_INFRA_EXPORT QString refusalOfPeer(const QSslCertificate& local, const QSslCertificate& peer,
                                       const QList<QSslCertificate>& presentedChain, const QList<QSslCertificate>& cas,
                                       CertificateVerifier* verifier);

} // namespace kiv
