#pragma once
// Certificate stores of the local machine as folders of PEM (or DER) files. The store "CA"
// (also "Root") is OpenSSL's default CA path ($SSL_CERT_DIR / $SSL_CERT_FILE as OpenSSL reads
// them); every other name is a personal folder <state directory>/certs/<name>, e.g. "My" for
// the machine's own certificates with their keys and "CRL" for revocation lists. A memory store
// lives only in its object.

#include "runtime/KivInfraExport.h"

#include <QByteArray>
#include <QList>
#include <QSslKey>
#include <QString>
#include <QStringList>

#include <openssl/types.h>

#include <memory>
#include <vector>

namespace kiv {

class Logger;

// One certificate held by reference count, with the file that holds its private key (empty
// when the store has no key for it).
class KIV_INFRA_EXPORT TCertContext {
public:
    TCertContext() = default;
    // Takes over the reference the caller holds.
    explicit TCertContext(X509* cert, const QString& keyFile = QString());
    TCertContext(const TCertContext& other);
    TCertContext& operator=(const TCertContext& other);
    ~TCertContext();

    bool isNull() const { return _cert == nullptr; }
    X509* get() const { return _cert; }
    const QString& keyFile() const { return _keyFile; }
    // DER bytes; empty for a null context.
    QByteArray encoded() const;
    void reset();

private:
    X509* _cert = nullptr;
    QString _keyFile;
};

using CrlPtr = std::shared_ptr<X509_CRL>;

class KIV_INFRA_EXPORT CertStore {
public:
    enum ProviderType { SystemStore = 0, MemoryStore = 1 };

    CertStore(const QString& name, ProviderType type);
    // A store is used where it is made: copies would share one handle.
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;
    ~CertStore();

    bool open();
    void close();
    bool isOpen() const { return _open; }
    const QString& name() const { return _name; }

    struct Handle;
    const Handle* getCertStoreHandle() const { return _handle.get(); }

    // The domain's CA certificate (self-signed CA whose subject carries the machine's DNS
    // domain as domain components). true with a context: found; true without: nothing found.
    bool getCACert(TCertContext& ca);
    // The newest machine certificate issued by ca with the required usages and a trusted chain.
    bool getCert(const TCertContext& ca, TCertContext& found);
    bool addCertContextToStore(const TCertContext& ctx);

    // In store order: by file name, then by position in the file.
    QList<TCertContext> certificates() const;
    std::vector<CrlPtr> crls() const;
    // The private key of a certificate of this store, read from its key file after the key
    // file check; an encrypted file is opened with the pass phrase.
    QSslKey getPrivateKey(const TCertContext& ctx, const QByteArray& passPhrase = QByteArray()) const;

    // The folders and files a system store reads.
    static QStringList locations(const QString& name);
    // The folders in which a change may change what the store holds: its folders and the
    // folders its locations sit in.
    static QStringList folders(const QString& name);
    // The folders in which a change may change a file: its own, and its target's when it is a link.
    static QStringList fileFolders(const QString& path);

private:
    bool findCACert(TCertContext& ca);
    bool findCert(const TCertContext& ca, TCertContext& found);
    void logCertInfo(const TCertContext& ctx);

    Logger& _logger;
    bool _open = false;
    QString _name;
    ProviderType _type;
    std::unique_ptr<Handle> _handle;
};

// The usage every machine certificate carries besides server and client authentication.
KIV_INFRA_EXPORT extern const char* const KIV_MACHINE_CERT_EKU_OID;

KIV_INFRA_EXPORT QString getFingerprint(const TCertContext& ctx);
KIV_INFRA_EXPORT bool getFingerprintAsBytes(const TCertContext& ctx, QByteArray& bytes);
KIV_INFRA_EXPORT bool getSubjectKeyId(const TCertContext& ctx, QByteArray& id);
KIV_INFRA_EXPORT bool getAuthorityKeyId(const TCertContext& ctx, QByteArray& id);
KIV_INFRA_EXPORT bool checkSubjectTypeCA(const TCertContext& ctx);
KIV_INFRA_EXPORT bool getSubjectName(const TCertContext& ctx, QString& name);
KIV_INFRA_EXPORT bool getIssuerName(const TCertContext& ctx, QString& name);
KIV_INFRA_EXPORT bool checkRequiredOIDs(const TCertContext& ctx);
// Builds the chain of ctx to a trust anchor of the system store "CA" with ca as intermediate;
// true when the chain is trusted and holds ca.
KIV_INFRA_EXPORT bool verifyCertificate(const TCertContext& ctx, const TCertContext& ca);

} // namespace kiv
