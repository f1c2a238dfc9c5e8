#pragma once
// Revocation checks of a certificate chain from the revocation lists the machine holds (the
// CRLs of the store "CA" and of the personal store "CRL"); nothing is fetched.

#include "runtime/KivInfraExport.h"
#include "tls/CertStore.h"

#include <QList>
#include <QString>

namespace kiv {

struct KIV_INFRA_EXPORT RevocationStatus {
    enum Error {
        NoError = 0,
        // No issuer or no revocation list for a certificate of the chain.
        NoRevocationCheck,
        Revoked,
        // The only revocation list at hand is past its next update.
        RevocationOffline,
    };
    Error error = NoError;
    // Position in the chain of the certificate the error is about.
    int index = 0;
    // CRL reason code of a revoked certificate (0 unspecified, 1 key compromise, ...).
    int reason = 0;

    static QString errorText(Error error);
};

// Checks each certificate in order (the peer's first) against the list of its issuer, found in
// the chain itself or in the store "CA"; stops at the first that fails. true when all passed.
KIV_INFRA_EXPORT bool verifyRevocation(const QList<TCertContext>& chain, RevocationStatus& status);

} // namespace kiv
