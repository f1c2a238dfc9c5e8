#pragma once
// One trusted certificate authority of the section [Trust Store]: its alias, where its
// certificate comes from (a file, or the machine's "CA" store found by the machine's domain),
// an optional CRL URL, and the loaded certificate.

#include "runtime/KivInfraExport.h"

#include <QList>
#include <QStringList>
#include <QString>
#include <QUrl>

#include <openssl/types.h>

namespace kiv {

class KIV_INFRA_EXPORT CAInfo {
public:
    CAInfo();
    CAInfo(const QString& alias, const QString& certificateSpec, const QString& revocationSpec);
    CAInfo(const CAInfo& other);
    CAInfo& operator=(const CAInfo& other);
    ~CAInfo();

    // The CAs of [Trust Store] that passed their checks, in the order of the section's keys.
    static QList<CAInfo> getFromConf();
    // The folders in which a change may change the CAs of [Trust Store].
    static QStringList sourceFolders();
    // Whether CA certificates can be looked up in the machine's store.
    static bool supportLookupScheme();

    const QString& getAlias() const { return _alias; }
    const QString& getCertFilename() const { return _certFilename; }
    const QUrl& getCrlUrl() const { return _crlUrl; }
    void setCrlUrl(const QUrl& url) { _crlUrl = url; }
    // Owned by this object; an empty certificate until one is loaded.
    X509* getCert() const { return _cert; }
    bool isActiveDirectoryCA() const { return _activeDirectory; }
    bool isOk() const { return _ok; }

private:
    void resolveCACertInfo(const QString& spec);
    void usesFileScheme(const QString& spec);
    void usesLookupScheme(const QString& spec);
    static QString getFileName(const QString& path);
    QByteArray getCACertFromStore() const;
    void resolveCARevocationInfo(const QString& spec);
    void sanityCheck();
    void replaceCert(X509* cert);

    QString _alias;
    QString _certFilename;
    QUrl _crlUrl;
    bool _activeDirectory = false;
    bool _ok = false;
    X509* _cert = nullptr;
};

} // namespace kiv
