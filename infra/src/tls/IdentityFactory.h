#pragma once
// Parses an identity section ([Identity] or [Identity.KIV2KIV]) and builds the identity.
//   certificate = file:<path> | lookup:active_directory_domain | hash:<SHA-1 fingerprint>
//   private_key = the same schemes
//   private_key_passphrase = pass phrase of an encrypted key file (default: none)

#include "tls/CertificateConfiguration.h"
#include "runtime/KivInfraExport.h"
#include "tls/KivIdentity.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace kiv {

class KIV_INFRA_EXPORT IdentityCtx {
public:
    enum Ctx { DefaultIdentity = 0, Kiv2KivIdentity = 1 };
    IdentityCtx(Ctx ctx = DefaultIdentity) : _ctx(ctx) {}
    Ctx value() const { return _ctx; }
    // The configuration section of the context.
    QString toString() const;

private:
    Ctx _ctx;
};

class KIV_INFRA_EXPORT IdentityFactory {
public:
    enum IdentitySource { SourceUndefined = 0, SourceFile = 1, SourceActiveDirectory = 2, SourceHash = 3 };

    explicit IdentityFactory(IdentityCtx ctx);
    IdentityFactory(const IdentityFactory&) = delete;
    IdentityFactory& operator=(const IdentityFactory&) = delete;
    virtual ~IdentityFactory();

    const KivIdentity& getKivIdentity();
    IdentitySource getIdentitySource() const { return _source; }
    // The folders in which a change may change the identity the section describes.
    QStringList sourceFolders() const;
    // Relative paths resolve against the configuration file's directory; empty when they cannot.
    static QString getAbsoluteFilename(const QString& path);
    // The section the context reads: its own when it has keys, else "Identity".
    static QString getIdentityContext(IdentityCtx ctx);

protected:
    virtual KivIdentity* createKivIdentityAD();
    virtual KivIdentity* createKivIdentityHash(const QString& fingerprint);

private:
    bool parseIdentityKey(const QString& key, const QString& value);
    bool parseFileEntry(const QString& key, const QString& path);
    bool parseLookupEntry(const QString& argument);
    bool parseHashEntry(const QString& argument);

    QStringList _validKeys;
    QString _fingerprint;
    QString _certificateFile;
    QString _privateKeyFile;
    QByteArray _passPhrase;
    IdentitySource _source = SourceUndefined;
    std::unique_ptr<KivIdentity> _identity;
    IdentityCtx _ctx;
};

// Fills a TLS configuration from the identity of a context and the trusted CAs.
KIV_INFRA_EXPORT CertificateConfiguration* createKivIdentityCertificateConfiguration(IdentityCtx ctx);

} // namespace kiv
