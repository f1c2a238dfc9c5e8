#pragma once
// One OpenSSL client context for every connection of a TLS configuration: the local identity,
// the trusted CAs, TLS 1.2 or later and a certificate required of the peer. Making a context
// costs more than a handshake, so it is made once and shared; it never changes once made.

#include "runtime/KivInfraExport.h"
#include "tls/CertStore.h"

#include <QList>
#include <QSharedPointer>

#include <openssl/types.h>

#include <openssl/x509.h>

#include <memory>

class QSslConfiguration;

namespace kiv {

class CertificateVerifier;

// Judges a connection's peer while its handshake runs, before our last message of the
// handshake goes out: a refused peer sees the handshake fail.
class KIV_INFRA_EXPORT TlsPeerCheck {
public:
    virtual ~TlsPeerCheck();
    // One error of the chain check (OpenSSL's verification code, the position in the chain);
    // the check goes on.
    virtual void verifyError(int code, int depth) = 0;
    // Once the chain check is through: the peer's certificate and the chain as presented, its
    // own certificate first. false refuses the peer.
    virtual bool acceptPeer(X509* peer, STACK_OF(X509)* presented) = 0;
};

class KIV_INFRA_EXPORT TlsClientContext {
public:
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

    // The check of a connection of this context; it must outlive the handshake.
    static void setPeerCheck(SSL* ssl, TlsPeerCheck* check);

private:
    TlsClientContext() = default;

    SSL_CTX* _ctx = nullptr;
    TCertContext _local;
    QList<TCertContext> _cas;
    QSharedPointer<CertificateVerifier> _verifier;
};

} // namespace kiv
