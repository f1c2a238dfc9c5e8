/*
 * Reads an identity section from the dynamic configuration into a source (file paths, a domain
 * look-up or a fingerprint) plus an optional pass phrase. It builds the matching KivIdentity on
 * first request. Parsing stops at the first bad key and marks the source undefined, and
 * getKivIdentity then falls back to an empty KivIdentity. KivIdentityCertificateConfiguration uses
 * fresh factories to fill a QSslConfiguration with the local certificate, its key, the usable
 * trusted CAs and then the identity's own CA. It throws std::runtime_error when the certificate,
 * key or own CA is missing.
 */
#include "tls/IdentityFactory.h"

#include "tls/CAInfo.h"
#include "config/DynConf.h"
#include "log/Logger.h"
#include "tls/OpenSslFunctions.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSslConfiguration>

#include <openssl/x509.h>

#include <stdexcept>

namespace kiv {

namespace {

const QString CERTIFICATE = QStringLiteral("certificate");
const QString PRIVATE_KEY = QStringLiteral("private_key");
const QString PASS_PHRASE = QStringLiteral("private_key_passphrase");

// Frees the held certificate when the scope ends, so each identity result is released once it has
// been converted.
struct X509Holder {
    X509* cert;
    ~X509Holder() { X509_free(cert); }
};

// The conversion goes through PEM text; a null certificate gives a null QSslCertificate, which
// configure treats as missing.
QSslCertificate toQt(X509* cert)
{
    return cert ? QSslCertificate(convertCertToPEM(cert), QSsl::Pem) : QSslCertificate();
}

} // namespace

CertificateConfiguration::~CertificateConfiguration() = default;

QString IdentityCtx::toString() const
{
    return _ctx == Kiv2KivIdentity ? QStringLiteral("Identity.KIV2KIV") : QStringLiteral("Identity");
}

QString IdentityFactory::getIdentityContext(IdentityCtx ctx)
{
    const QString section = ctx.toString();
    // A context's own section is used only when it has keys. Example: Kiv2KivIdentity with an
    // empty [Identity.KIV2KIV] logs an error and reads "Identity".
    if (DynConf::initialized() && !DynConf::instance().getKeys(section, QString()).isEmpty())
        return section;
    // No error is logged when the default section itself is the one that is empty.
    if (section != QLatin1String("Identity"))
        log_error(QStringLiteral("Cannot find Identity for the Socket Context ") + section + QStringLiteral(". Using the default \"Identity\""));
    return QStringLiteral("Identity");
}

IdentityFactory::IdentityFactory(IdentityCtx ctx) : _validKeys({CERTIFICATE, PRIVATE_KEY, PASS_PHRASE}), _ctx(ctx)
{
    // Without a loaded configuration the source stays SourceUndefined.
    if (!DynConf::initialized())
        return;
    const QString section = getIdentityContext(ctx);
    DynConf& conf = DynConf::instance();
    for (const QString& key : conf.getKeys(section, QString())) {
        // Keys after the first failing one are never read, and the failure has already set the
        // source to undefined.
        if (!parseIdentityKey(key, conf.getString(section, key, QString())))
            break;
    }
}

IdentityFactory::~IdentityFactory()
{
    // Overwrites the pass phrase bytes before the buffer is released.
    _passPhrase.fill('\0');
}

bool IdentityFactory::parseIdentityKey(const QString& key, const QString& value)
{
    if (!_validKeys.contains(key)) {
        log_error(QStringLiteral("Identity section contains unknown key ") + key);
        _source = SourceUndefined;
        return false;
    }
    // The pass phrase takes no scheme and may be empty.
    if (key == PASS_PHRASE) {
        _passPhrase = value.toUtf8();
        return true;
    }
    if (value.isEmpty()) {
        log_error(QStringLiteral("Identity section has no value for ") + key);
        _source = SourceUndefined;
        return false;
    }
    // Splitting and rejoining on ':' keeps colons inside the argument: "file:C:/certs/a.pem" gives
    // the scheme "file" and the argument "C:/certs/a.pem".
    QStringList parts = value.split(QLatin1Char(':'));
    if (parts.size() < 2) {
        log_error(QStringLiteral("Unexpected value in Identity section for ") + key + QStringLiteral(". Value = ") + value);
        _source = SourceUndefined;
        return false;
    }
    const QString scheme = parts.takeFirst();
    const QString argument = parts.join(QLatin1Char(':'));
    if (scheme == QLatin1String("file"))
        return parseFileEntry(key, argument);
    if (scheme == QLatin1String("lookup"))
        return parseLookupEntry(argument);
    if (scheme == QLatin1String("hash"))
        return parseHashEntry(argument);
    log_error(QStringLiteral("Unknown schema '") + scheme + QStringLiteral("' in Identity section"));
    _source = SourceUndefined;
    return false;
}

bool IdentityFactory::parseFileEntry(const QString& key, const QString& path)
{
    // Whichever key is parsed last sets _source. With certificate=file:a.pem followed by
    // private_key=lookup:active_directory_domain, the source ends up as SourceActiveDirectory.
    _source = SourceFile;
    if (key == CERTIFICATE) {
        _certificateFile = path;
        return true;
    }
    if (key == PRIVATE_KEY) {
        _privateKeyFile = path;
        return true;
    }
    _source = SourceUndefined;
    return false;
}

bool IdentityFactory::parseLookupEntry(const QString& argument)
{
    if (argument == QLatin1String("active_directory_domain")) {
        _source = SourceActiveDirectory;
        return true;
    }
    log_error(QStringLiteral("Identity section has unknown value '") + argument + QStringLiteral("' defined for lookup"));
    _source = SourceUndefined;
    return false;
}

bool IdentityFactory::parseHashEntry(const QString& argument)
{
    _source = SourceHash;
    // The fingerprint is stored before it is checked, so an empty one stays stored while the
    // source turns undefined.
    _fingerprint = argument;
    if (argument.isEmpty()) {
        log_error(QStringLiteral("The certificate fingerprint/hash is empty"));
        _source = SourceUndefined;
        return false;
    }
    return true;
}

QString IdentityFactory::getAbsoluteFilename(const QString& path)
{
    if (QFileInfo(path).isAbsolute())
        return QFileInfo(path).absoluteFilePath();
    if (DynConf::initialized())
        return DynConf::instance().getFile(path).absoluteFilePath();
    log_error(QStringLiteral("Cannot get the absolute file path for '") + path + QLatin1Char('\''));
    return QString();
}

QStringList IdentityFactory::sourceFolders() const
{
    QStringList folders;
    switch (_source) {
    case SourceFile:
        for (const QString& file : {_certificateFile, _privateKeyFile}) {
            // A file whose key was not set adds no folders.
            if (!file.isEmpty())
                folders += CertStore::fileFolders(getAbsoluteFilename(file));
        }
        break;
    case SourceActiveDirectory:
    case SourceHash:
        // The machine's certificates and keys, and the CA the domain look-up reads.
        folders += CertStore::folders(QStringLiteral("My"));
        folders += CertStore::folders(QStringLiteral("CA"));
        break;
    default: break;
    }
    // Two files in one folder, or My and CA sharing folders, would otherwise list the same folder
    // twice.
    folders.removeDuplicates();
    return folders;
}

KivIdentity* IdentityFactory::createKivIdentityAD()
{
    return new KivIdentityAD(_passPhrase);
}

KivIdentity* IdentityFactory::createKivIdentityHash(const QString& fingerprint)
{
    return new KivIdentityHash(fingerprint, _passPhrase);
}

const KivIdentity& IdentityFactory::getKivIdentity()
{
    // Built once per factory; later calls return the same object even if the configuration has
    // changed since.
    if (_identity)
        return *_identity;
    switch (_source) {
    case SourceActiveDirectory: _identity.reset(createKivIdentityAD()); break;
    case SourceHash: _identity.reset(createKivIdentityHash(_fingerprint)); break;
    case SourceFile:
        _identity = std::make_unique<KivIdentityFile>(getAbsoluteFilename(_certificateFile), getAbsoluteFilename(_privateKeyFile), _passPhrase);
        break;
    default: log_error(QStringLiteral("The identity source is undefined (Id source = %1).").arg(_source)); break;
    }
    // Also catches a createKivIdentityAD or createKivIdentityHash override that returns null, so
    // callers always get a reference.
    if (!_identity) {
        log_error(QStringLiteral("The identity source is neither supported nor defined. Returning default empty Identity."));
        _identity = std::make_unique<KivIdentity>();
    }
    return *_identity;
}

// ---- the certificate configuration of an identity ----

namespace {

class KivIdentityCertificateConfiguration : public CertificateConfiguration {
public:
    explicit KivIdentityCertificateConfiguration(IdentityCtx ctx) : _ctx(ctx) {}

    void configure(QSslConfiguration& config) override
    {
        {
            // Each step uses a new factory, so certificate, key and own CA are each read from the
            // configuration and the identity anew. The holder frees the X509 after its PEM copy is
            // made.
            IdentityFactory factory(_ctx);
            X509Holder cert{factory.getKivIdentity().getCertificate()};
            QSslCertificate local = toQt(cert.cert);
            if (local.isNull())
                throw std::runtime_error("no certificate found for SSL configuration. Check Identity section in KIV configuration for certificate.");
            config.setLocalCertificate(local);
        }
        {
            IdentityFactory factory(_ctx);
            QSslKey key = factory.getKivIdentity().getPrivateKey();
            if (key.isNull())
                throw std::runtime_error("cannot get private key for SSL configuration.  Check Identity section in KIV configuration for private_key.");
            config.setPrivateKey(key);
        }
        QList<QSslCertificate> cas;
        const QDateTime now = QDateTime::currentDateTime();
        for (const CAInfo& ca : CAInfo::getFromConf()) {
            QSslCertificate cert = toQt(ca.getCert());
            // A CA that is null, blacklisted, or not valid at this moment is logged and skipped;
            // it does not fail the configuration.
            const bool usable = !cert.isNull() && !cert.isBlacklisted() && cert.effectiveDate().isValid() && cert.effectiveDate() <= now &&
                                cert.expiryDate().isValid() && cert.expiryDate() >= now;
            if (usable)
                cas.append(cert);
            else
                log_error(QStringLiteral("skipping invalid certificate for trusted CA ") + ca.getAlias());
        }
        IdentityFactory factory(_ctx);
        X509Holder own{factory.getKivIdentity().getCACertificate()};
        QSslCertificate ownCA = toQt(own.cert);
        if (ownCA.isNull())
            throw std::runtime_error("no CA certificate found for SSL configuration. Check Trust Store section in KIV configuration for MY_CA (CA alias).");
        // The identity's own CA is mandatory and comes last in the list.
        cas.append(ownCA);
        config.setCaCertificates(cas);
    }

    QStringList sourceFolders() const override
    {
        QStringList folders = IdentityFactory(_ctx).sourceFolders() + CAInfo::sourceFolders();
        folders.removeDuplicates();
        return folders;
    }

private:
    IdentityCtx _ctx;
};

} // namespace

CertificateConfiguration* createKivIdentityCertificateConfiguration(IdentityCtx ctx)
{
    return new KivIdentityCertificateConfiguration(ctx);
}

} // namespace kiv
