#pragma once
// The check a TLS socket makes of its peer's chain after the handshake. It works on OpenSSL's
// objects: a TLS connection has them at hand, and making Qt certificates of them would cost
// more than the check.

#include "runtime/KivInfraExport.h"
#include "tls/CertStore.h"

#include <QList>
#include <QString>

namespace kiv {

class KIV_INFRA_EXPORT CertificateVerifier {
public:
    virtual ~CertificateVerifier();
    // true when the peer may be accepted. chain: the peer's chain, completed (completeChain).
    virtual bool verify(const TCertContext& peer, const QList<TCertContext>& chain) = 0;
};

// Refuses a peer when the machine's revocation lists mark a certificate of its chain as revoked.
class KIV_INFRA_EXPORT SystemCertificateVerifier : public CertificateVerifier {
public:
    bool verify(const TCertContext& peer, const QList<TCertContext>& chain) override;
};

KIV_INFRA_EXPORT CertificateVerifier* createDefaultSystemCertificateVerifier();

// The peer's chain as presented, completed with the trusted CAs the handshake built it up to,
// so that every certificate's issuer is at hand for its revocation check.
KIV_INFRA_EXPORT QList<TCertContext> completeChain(const TCertContext& peer, QList<TCertContext> chain,
                                                   const QList<TCertContext>& cas);

// Why a peer whose handshake passed is refused, as the line to log: it shows our own
// certificate, or the verifier (none: null) refuses its chain. Empty when it is accepted.
KIV_INFRA_EXPORT QString refusalOfPeer(const TCertContext& local, const TCertContext& peer,
                                       const QList<TCertContext>& presentedChain, const QList<TCertContext>& cas,
                                       CertificateVerifier* verifier);

} // namespace kiv
