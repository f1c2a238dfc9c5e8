/*
 * Implements the identity kinds. The base KivIdentity gives a new empty certificate and no key,
 * and KivIdentityFile reads both from the configured files. KivIdentityAD finds the domain CA in
 * the "CA" store, then the matching machine certificate and its key in "My", on every call.
 * KivIdentityHash picks the "My" certificate with the configured fingerprint and keeps it and its
 * key from construction. getCACertificate, shared by all kinds, finds the trusted CA with the
 * alias "MY_CA" once and caches it under a mutex; IdentityFactory.cpp frees the certificates these
 * methods return.
 */
#include "tls/KivIdentity.h"

#include "tls/CAInfo.h"
#include "log/Logger.h"
#include "tls/OpenSslFunctions.h"
#include "runtime/ScopeKeeper.h"
#include "platform/FilePermission.h"

#include <openssl/x509.h>

namespace kiv {

namespace {

X509* copyOf(X509* cert)
{
    // The extra reference lets the caller free the result without releasing the cached CA.
    if (cert)
        X509_up_ref(cert);
    return cert;
}

} // namespace

// ---- KivIdentity ----

KivIdentity::KivIdentity() = default;
KivIdentity::~KivIdentity() = default;

X509* KivIdentity::getCertificate() const
{
    // A new, empty certificate rather than null; the caller owns it and must free it.
    return X509_new();
}

QByteArray KivIdentity::getCertHash() const
{
    return QByteArray();
}

QSslKey KivIdentity::getPrivateKey() const
{
    return QSslKey();
}

X509* KivIdentity::getCACertificate() const
{
    QMutexLocker lock(&_caMutex);
    // Only a found CA is cached; when there is no MY_CA, the trusted CAs are searched again on
    // every call.
    if (!_ownCA) {
        for (const CAInfo& ca : CAInfo::getFromConf()) {
            if (ca.getAlias() == QLatin1String("MY_CA")) {
                _ownCA = std::make_unique<CAInfo>(ca);
                break;
            }
        }
    }
    return _ownCA ? copyOf(_ownCA->getCert()) : nullptr;
}

// ---- KivIdentityFile ----

KivIdentityFile::KivIdentityFile(const QString& certificateFile, const QString& privateKeyFile, const QByteArray& passPhrase)
    : _certificateFile(certificateFile), _privateKeyFile(privateKeyFile), _passPhrase(passPhrase)
{
}

KivIdentityFile::~KivIdentityFile()
{
    _passPhrase.fill('\0');
}

X509* KivIdentityFile::getCertificate() const
{
    const QString path = _certificateFile.fileName();
    ScopeKeeper privileges(privilege_raise, privilege_reduce);
    if (!check_certificate_file_permission(path)) {
        log_error(QStringLiteral("Cannot get certificate from the file ") + path + QStringLiteral(". Permission check failed."));
        return nullptr;
    }
    return loadCert(path);
}

QByteArray KivIdentityFile::getCertHash() const
{
    X509* cert = getCertificate();
    if (!cert)
        return QByteArray();
    QByteArray hash = getFingerprint(cert).toLatin1();
    // getCertificate hands over its result, so it is freed once the fingerprint text is taken.
    X509_free(cert);
    return hash;
}

QSslKey KivIdentityFile::getPrivateKey() const
{
    // RSA, EC and DSA keys alike; an encrypted one needs the configured pass phrase.
    return loadPrivateKey(_privateKeyFile.fileName(), _passPhrase);
}

// ---- KivIdentityAD ----

KivIdentityAD::KivIdentityAD(const QByteArray& passPhrase) : _passPhrase(passPhrase) {}

KivIdentityAD::~KivIdentityAD()
{
    _passPhrase.fill('\0');
}

KivIdentityAD::LookupStatus KivIdentityAD::lookupCA(TCertContext& ca)
{
    CertStore store(QStringLiteral("CA"), CertStore::SystemStore);
    store.open();
    // The look-up has three outcomes: true with a context means found, true without one means
    // nothing matched, and false means the search failed.
    if (store.getCACert(ca))
        return ca.isNull() ? NotFound : Found;
    log_error(QStringLiteral("Error when retrieveing certificate from Active Domain."));
    return SearchError;
}

KivIdentityAD::LookupStatus KivIdentityAD::lookupMachineCertificate(const TCertContext& ca, TCertContext& found, QSslKey* key, const QByteArray& passPhrase)
{
    CertStore store(QStringLiteral("My"), CertStore::SystemStore);
    store.open();
    if (!store.getCert(ca, found)) {
        log_error(QStringLiteral("Error when retrieveing certificate from Active Domain."));
        return SearchError;
    }
    if (found.isNull())
        return NotFound;
    // The key comes from the same store instance that found the certificate, and only when a key
    // pointer is given.
    if (key)
        *key = store.getPrivateKey(found, passPhrase);
    return Found;
}

X509* KivIdentityAD::getCertificate() const
{
    TCertContext ca, found;
    // Every call repeats both look-ups, so certificate, key and hash are each found independently
    // of one another.
    if (lookupCA(ca) != Found) {
        log_error(QStringLiteral("Error when retrieving CA certificate from Active Directory/CertStore."));
        return nullptr;
    }
    if (lookupMachineCertificate(ca, found) != Found) {
        log_error(QStringLiteral("Error when retrieving KIV certificate from Active Directory/CertStore."));
        return nullptr;
    }
    // Copying through DER gives the caller its own X509, independent of the store's context, which
    // is released on return.
    return readCert(found.encoded());
}

QSslKey KivIdentityAD::getPrivateKey() const
{
    TCertContext ca, found;
    QSslKey key;
    if (lookupCA(ca) != Found || lookupMachineCertificate(ca, found, &key, _passPhrase) != Found) {
        log_error(QStringLiteral("Cannot get private key. No KIV certificate found."));
        return QSslKey();
    }
    // The key stays in memory: it is never exported.
    return key;
}

QByteArray KivIdentityAD::getCertHash() const
{
    TCertContext ca, found;
    LookupStatus status = lookupCA(ca);
    if (status != Found) {
        log_error(status == NotFound ? QStringLiteral("CA certificate not found when getting the certificate hash")
                                     : QStringLiteral("CA certificate search error when getting the certificate hash"));
        return QByteArray();
    }
    status = lookupMachineCertificate(ca, found);
    if (status != Found) {
        log_error(status == NotFound ? QStringLiteral("Certificate not found when getting the certificate hash")
                                     : QStringLiteral("Certificate search error when getting the certificate hash"));
        return QByteArray();
    }
    QByteArray hash;
    if (!kiv::getFingerprintAsBytes(found, hash)) {
        log_error(QStringLiteral("Cannot determine the certificate's fingerprint"));
        return QByteArray();
    }
    return hash;
}

// ---- KivIdentityHash ----

KivIdentityHash::KivIdentityHash(const QString& fingerprint, const QByteArray& passPhrase)
    : _fingerprint(QByteArray::fromHex(fingerprint.toLocal8Bit()))
{
    // The certificate and key are fetched once here; on any failure _cert stays null and _key
    // empty for the object's lifetime.
    CertStore store(QStringLiteral("My"), CertStore::SystemStore);
    if (!store.open()) {
        log_error(QStringLiteral("Cannot open SYSTEM Store for getting certificate hash: ") + fingerprint + QStringLiteral("  Error: ") +
                  QStringLiteral("the store cannot be read"));
        return;
    }
    // A fingerprint written with spaces, such as "ab cd ef", is compared as "AB:CD:EF".
    const QString normalised = QString(fingerprint).replace(QLatin1Char(' '), QLatin1Char(':')).toUpper();
    for (const TCertContext& ctx : store.certificates()) {
        if (getFingerprint(ctx) == normalised) {
            _cert = ctx;
            break;
        }
    }
    if (_cert.isNull()) {
        log_error(QStringLiteral("Certificate not found in the SYSTEM store. Hash: ") + fingerprint);
        return;
    }
    _key = store.getPrivateKey(_cert, passPhrase);
}

KivIdentityHash::~KivIdentityHash() = default;

X509* KivIdentityHash::getCertificate() const
{
    // Each call hands out a fresh X509 made from the stored DER bytes; the caller frees it.
    return _cert.isNull() ? nullptr : readCert(_cert.encoded());
}

QSslKey KivIdentityHash::getPrivateKey() const
{
    return _key;
}

QByteArray KivIdentityHash::getCertHash() const
{
    if (_fingerprint.isEmpty())
        log_error(QStringLiteral("Manually configured hash for the certificate is empty."));
    // The bytes come from QByteArray::fromHex of the configured text, which skips non-hex
    // characters, so "ab:cd" yields the two bytes 0xAB and 0xCD.
    return _fingerprint;
}

} // namespace kiv
