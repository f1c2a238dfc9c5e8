#pragma once
// One OpenSSL client context for every connection of a TLS configuration: the local identity,
// the trusted CAs, TLS 1.2 or later and a certificate required of the peer. Making a context
// costs more than a handshake, so it is made once and shared; it never changes once made.

#include "runtime/KivInfraExport.h"
#include "tls/CertStore.h"

#include <QList>
#include <QSharedPointer>

#include <openssl/types.h>

#include <memory>
#include <utility>
#include <vector>

class QSslConfiguration;

namespace kiv {

class CertificateVerifier;

class KIV_INFRA_EXPORT TlsClientContext {
public:
    // What the chain check found wrong, as OpenSSL's verification code and the position in the
    // chain; the handshake goes on, and the connection judges the list once it is through.
    using VerifyErrors = std::vector<std::pair<int, int>>;

    // Null, with the reason logged, when OpenSSL refuses the identity.
    static std::shared_ptr<TlsClientContext> create(const QSslConfiguration& config,
                                                    const QSharedPointer<CertificateVerifier>& verifier);
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;
    ~TlsClientContext();

    SSL_CTX* get() const { return _ctx; }
    const TCertContext& localCertificate() const { return _local; }
    // Every CA of the configuration, those left out of the context's store as expired too.
    const QList<TCertContext>& caCertificates() const { return _cas; }
    // Asked about every peer's chain after the handshake (null for none).
    CertificateVerifier* verifier() const { return _verifier.data(); }

    // A connection's list, filled while its handshake runs; it must outlive the handshake.
    static void collectVerifyErrors(SSL* ssl, VerifyErrors* errors);

private:
    TlsClientContext() = default;

    SSL_CTX* _ctx = nullptr;
    TCertContext _local;
    QList<TCertContext> _cas;
    QSharedPointer<CertificateVerifier> _verifier;
};

} // namespace kiv
