#pragma once
// The local identity of a TLS configuration: certificate, private key and own CA. Kinds: files,
// the machine store searched through the machine's domain, the machine store by fingerprint.

#include "runtime/KivInfraExport.h"
#include "tls/CertStore.h"

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QSslKey>
#include <QString>

#include <openssl/types.h>

#include <memory>

namespace kiv {

class CAInfo;

// The empty identity, and the own-CA look-up every kind shares.
class KIV_INFRA_EXPORT KivIdentity {
public:
    KivIdentity();
    KivIdentity(const KivIdentity&) = delete;
    KivIdentity& operator=(const KivIdentity&) = delete;
    virtual ~KivIdentity();

    // The caller owns the certificate (X509_free); null when there is none.
    virtual X509* getCertificate() const;
    virtual QByteArray getCertHash() const;
    virtual QSslKey getPrivateKey() const;
    // The certificate of the trusted CA with the alias "MY_CA"; the caller owns it.
    virtual X509* getCACertificate() const;

private:
    mutable QMutex _caMutex;
    mutable std::unique_ptr<CAInfo> _ownCA;
};

class KIV_INFRA_EXPORT KivIdentityFile : public KivIdentity {
public:
    KivIdentityFile(const QString& certificateFile, const QString& privateKeyFile, const QByteArray& passPhrase = QByteArray());
    ~KivIdentityFile() override;

    X509* getCertificate() const override;
    QByteArray getCertHash() const override;
    QSslKey getPrivateKey() const override;

private:
    QFile _certificateFile;
    QFile _privateKeyFile;
    QByteArray _passPhrase;
};

class KIV_INFRA_EXPORT KivIdentityAD : public KivIdentity {
public:
    explicit KivIdentityAD(const QByteArray& passPhrase = QByteArray());
    ~KivIdentityAD() override;

    X509* getCertificate() const override;
    QByteArray getCertHash() const override;
    QSslKey getPrivateKey() const override;

    enum LookupStatus { NotFound = 0, Found = 1, SearchError = 2 };
    static LookupStatus lookupCA(TCertContext& ca);
    static LookupStatus lookupMachineCertificate(const TCertContext& ca, TCertContext& found, QSslKey* key = nullptr,
                                                 const QByteArray& passPhrase = QByteArray());

private:
    QByteArray _passPhrase;
};

class KIV_INFRA_EXPORT KivIdentityHash : public KivIdentity {
public:
    explicit KivIdentityHash(const QString& fingerprint, const QByteArray& passPhrase = QByteArray());
    ~KivIdentityHash() override;

    X509* getCertificate() const override;
    QByteArray getCertHash() const override;
    QSslKey getPrivateKey() const override;

private:
    QByteArray _fingerprint;
    TCertContext _cert;
    QSslKey _key;
};

} // namespace kiv
