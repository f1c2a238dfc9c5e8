#include "tls/TlsClientContext.h"

#include "log/Logger.h"
#include "tls/CertificateVerifier.h"
#include "tls/OpenSslFunctions.h"
#include "tls/OpenSslPtr.h"

#include <QDateTime>
#include <QSslConfiguration>
#include <QSslKey>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace kiv {

namespace {

int checkIndex()
{
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

TlsPeerCheck* peerCheck(X509_STORE_CTX* store)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    return ssl ? static_cast<TlsPeerCheck*>(SSL_get_ex_data(ssl, checkIndex())) : nullptr;
}

// Notes every error and lets the chain check go on: which errors may be passed over is decided
// once it is through, with the host name check beside them.
int collectError(int ok, X509_STORE_CTX* store)
{
    if (ok)
        return 1;
    TlsPeerCheck* check = peerCheck(store);
    if (!check)
        return 0;
    check->verifyError(X509_STORE_CTX_get_error(store), X509_STORE_CTX_get_error_depth(store));
    return 1;
}

// The chain check, then the connection's judgement of the peer.
int verifyPeer(X509_STORE_CTX* store, void*)
{
    TlsPeerCheck* check = peerCheck(store);
    const int verified = X509_verify_cert(store);
    if (!check)
        return verified;
    if (verified <= 0)
        check->verifyError(X509_STORE_CTX_get_error(store), X509_STORE_CTX_get_error_depth(store));
    if (check->acceptPeer(X509_STORE_CTX_get0_cert(store), X509_STORE_CTX_get0_untrusted(store)))
        return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

EvpPkeyPtr toEvpKey(const QSslKey& key)
{
    QByteArray pem = key.toPem();
    BioPtr bio = memoryBio(pem.constData(), pem.size());
    EvpPkeyPtr pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    pem.fill('\0');
    return pkey;
}

} // namespace

TlsClientContext::~TlsClientContext()
{
    SSL_CTX_free(_ctx);
}

TlsPeerCheck::~TlsPeerCheck() = default;

void TlsClientContext::setPeerCheck(SSL* ssl, TlsPeerCheck* check)
{
    SSL_set_ex_data(ssl, checkIndex(), check);
}

std::shared_ptr<TlsClientContext> TlsClientContext::create(const QSslConfiguration& config,
                                                           const QSharedPointer<CertificateVerifier>& verifier)
{
    std::shared_ptr<TlsClientContext> context(new TlsClientContext());
    context->_local = TCertContext(toX509(config.localCertificate()));
    for (const QSslCertificate& ca : config.caCertificates())
        context->_cas.append(TCertContext(toX509(ca)));
    context->_verifier = verifier;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    context->_ctx = ctx;
    const auto fail = [](const char* what) {
        log_error(QStringLiteral("Cannot setup SSL configuration: ") + QLatin1String(what) + QStringLiteral(". ")
                  + sslErrors());
        return nullptr;
    };
    if (!ctx)
        return fail("no TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // A station may close without close_notify: HTTP/1.0 ends its answer with the connection.
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Every connection makes a full handshake of its own.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, collectError);
    SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    if (!config.localCertificate().isNull()) {
        if (context->_local.isNull() || SSL_CTX_use_certificate(ctx, context->_local.get()) != 1)
            return fail("the local certificate is refused");
    }
    if (!config.privateKey().isNull()) {
        const EvpPkeyPtr key = toEvpKey(config.privateKey());
        if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
            return fail("the private key is refused");
    }
    // An expired CA is left out: OpenSSL looks at the first CA of a name only, and a valid one
    // of the same name must win.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QList<QSslCertificate> cas = config.caCertificates();
    for (int i = 0; i < cas.size(); ++i) {
        if (cas[i].expiryDate() >= now && !context->_cas[i].isNull())
            X509_STORE_add_cert(store, context->_cas[i].get());
    }
    ERR_clear_error();
    return context;
}

} // namespace kiv
