/*
 * Checks a TLS peer once its handshake has passed. completeChain extends the presented chain
 * upward through the trusted CAs until it reaches a self-issued certificate or finds no issuer.
 * refusalOfPeer refuses a peer that shows the local certificate, and otherwise hands the completed
 * chain to the verifier. SystemCertificateVerifier runs the revocation check over the peer and
 * every chain certificate. Only a revoked certificate makes it refuse; a missing certificate, an
 * impossible check or any other error is logged and the peer is let through.
 */
#include "tls/CertificateVerifier.h"

#include "log/Logger.h"
#include "tls/CertRevocation.h"
#include "tls/CertStore.h"
#include "tls/OpenSslFunctions.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

namespace kiv {

namespace {

// Two null contexts never count as the same, so a missing local or peer certificate never causes
// the same-certificate refusal.
bool same(const TCertContext& a, const TCertContext& b)
{
    return !a.isNull() && !b.isNull() && X509_cmp(a.get(), b.get()) == 0;
}

bool contains(const QList<TCertContext>& list, const TCertContext& cert)
{
    return std::any_of(list.begin(), list.end(), [&](const TCertContext& c) { return same(c, cert); });
}

} // namespace

QList<TCertContext> completeChain(const TCertContext& peer, QList<TCertContext> chain, const QList<TCertContext>& cas)
{
    TCertContext last = chain.isEmpty() ? peer : chain.last();
    while (!last.isNull() && X509_check_issued(last.get(), last.get()) != X509_V_OK) {
        const TCertContext* next = nullptr;
        for (const TCertContext& ca : cas) {
            if (!ca.isNull() && !contains(chain, ca) && !same(ca, peer)
                && X509_check_issued(ca.get(), last.get()) == X509_V_OK) {
                next = &ca;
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

QString refusalOfPeer(const TCertContext& local, const TCertContext& peer, const QList<TCertContext>& presentedChain,
                      const QList<TCertContext>& cas, CertificateVerifier* verifier)
{
    if (same(local, peer))
        return QStringLiteral("A client cannot connect using the same SSL certificate as the server");
    // With a null verifier only the same-certificate test applies.
    if (verifier && !verifier->verify(peer, completeChain(peer, presentedChain, cas)))
        return QStringLiteral("The peer certificate is not trusted");
    return QString();
}

CertificateVerifier::~CertificateVerifier() = default;

CertificateVerifier* createDefaultSystemCertificateVerifier()
{
    return new SystemCertificateVerifier();
}

bool SystemCertificateVerifier::verify(const TCertContext& peer, const QList<TCertContext>& chain)
{
    // The peer certificate followed by every certificate of the chain.
    const QList<TCertContext> contexts = QList<TCertContext>{peer} + chain;
    // A chain with a gap is accepted after logging; it is not refused.
    if (std::any_of(contexts.begin(), contexts.end(), [](const TCertContext& c) { return c.isNull(); })) {
        log_error(QStringLiteral("Cannot verify certificate, missing certificate in the certificate chain."));
        return true;
    }
    RevocationStatus status;
    if (verifyRevocation(contexts, status))
        return true;
    log_error(QStringLiteral("Client certificate verification. ") + RevocationStatus::errorText(status.error));
    // status.index counts from 0 with the peer first, which is why the message prints index + 1 as
    // the certificate's position in the chain.
    const QString fingerprint = getFingerprint(contexts.value(status.index));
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
