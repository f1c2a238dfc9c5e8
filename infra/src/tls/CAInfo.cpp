/*
 * Builds one trusted CA entry for each alias of the configuration's Trust Store section. The
 * three-argument constructor first resolves the certificate spec (a "file:" path or a "lookup:" of
 * the system CA store), then the optional "crl:" revocation spec, then runs sanityCheck, which may
 * clear _ok. getFromConf does this for each alias and keeps only the entries that are ok. The X509
 * certificate is held through OpenSSL reference counts, so copies share one certificate and each
 * frees only its own reference.
 */
#include "tls/CAInfo.h"

#include "config/DynConf.h"
#include "log/Logger.h"
#include "tls/OpenSslFunctions.h"
#include "runtime/ScopeKeeper.h"
#include "tls/CertStore.h"
#include "platform/FilePermission.h"

#include <QFileInfo>

#include <openssl/x509.h>

namespace kiv {

namespace {

const QString TRUST_STORE = QStringLiteral("Trust Store");
const QString FILE_SCHEME = QStringLiteral("file:");
const QString LOOKUP_SCHEME = QStringLiteral("lookup:");
const QString CRL_SCHEME = QStringLiteral("crl:");

} // namespace

CAInfo::CAInfo() : _cert(X509_new()) {}

CAInfo::CAInfo(const QString& alias, const QString& certificateSpec, const QString& revocationSpec)
    : _alias(alias), _cert(X509_new())
{
    resolveCACertInfo(certificateSpec);
    resolveCARevocationInfo(revocationSpec);
    sanityCheck();
}

// Starts with no certificate, so replaceCert in the assignment has nothing of its own to free. A
// copy of an entry without a certificate stays without one.
CAInfo::CAInfo(const CAInfo& other) : _cert(nullptr)
{
    *this = other;
}

CAInfo& CAInfo::operator=(const CAInfo& other)
{
    if (this == &other)
        return *this;
    _alias = other._alias;
    _certFilename = other._certFilename;
    _crlUrl = other._crlUrl;
    _activeDirectory = other._activeDirectory;
    _ok = other._ok;
    // Certificates are never changed once loaded: both objects may hold the same one.
    if (other._cert) {
        // The new reference is taken before replaceCert frees the current certificate; the
        // destructor later frees this reference.
        X509_up_ref(other._cert);
        replaceCert(other._cert);
    }
    return *this;
}

CAInfo::~CAInfo()
{
    X509_free(_cert);
}

void CAInfo::replaceCert(X509* cert)
{
    X509_free(_cert);
    _cert = cert;
}

// Always true here, so usesLookupScheme never takes its unsupported branch.
bool CAInfo::supportLookupScheme()
{
    return true;
}

QList<CAInfo> CAInfo::getFromConf()
{
    QList<CAInfo> result;
    // Without a loaded configuration the result is an empty list, not an error.
    if (!DynConf::initialized())
        return result;
    DynConf& conf = DynConf::instance();
    for (const QString& alias : conf.getKeys(TRUST_STORE, QString())) {
        const QStringList subKeys = conf.getKeys(TRUST_STORE, alias);
        // An alias with no sub-keys uses the flat alias=value form; it is logged and skipped.
        if (subKeys.isEmpty()) {
            log_error(QStringLiteral("Syntax: \"") + alias + QLatin1Char('=') + conf.getString(TRUST_STORE, alias, QString()) +
                      QStringLiteral("\" is DEPRECATED AND IGNORED. See the integrator's guide for the correct syntax."));
            continue;
        }
        for (const QString& subKey : subKeys) {
            // Unknown sub-keys are only logged; the entry is still built from its certificate and
            // revocation values.
            if (subKey.compare(QLatin1String("certificate"), Qt::CaseInsensitive) != 0 && subKey.compare(QLatin1String("revocation"), Qt::CaseInsensitive) != 0)
                log_error(QStringLiteral("Unknown key ") + alias + QLatin1Char('\\') + subKey);
        }
        // A missing key reads as empty. An empty revocation is allowed, but an empty certificate
        // fails to resolve, so the entry is dropped as not ok.
        const QString revocation = conf.getString(TRUST_STORE, alias + QStringLiteral("/revocation"), QString());
        const QString certificate = conf.getString(TRUST_STORE, alias + QStringLiteral("/certificate"), QString());
        CAInfo ca(alias, certificate, revocation);
        if (ca.isOk())
            result.append(ca);
        else
            log_error(QStringLiteral("CA (alias=") + alias + QStringLiteral(") is not ok, it is excluded from the CA list"));
    }
    return result;
}

void CAInfo::resolveCACertInfo(const QString& spec)
{
    if (spec.startsWith(FILE_SCHEME))
        usesFileScheme(spec);
    else if (spec.startsWith(LOOKUP_SCHEME))
        usesLookupScheme(spec);
    else
        log_error(QStringLiteral("Error in resolving certificate source for the CA ") + _alias + QStringLiteral(" in Trust Store. Input '") + spec + QLatin1Char('\''));
}

// Collects the folders holding every alias's certificate: a file spec gives the folders of its
// resolved path, a lookup spec those of the system CA store. Each folder is kept once, at its
// first position.
QStringList CAInfo::sourceFolders()
{
    QStringList folders;
    if (!DynConf::initialized())
        return folders;
    DynConf& conf = DynConf::instance();
    for (const QString& alias : conf.getKeys(TRUST_STORE, QString())) {
        const QString spec = conf.getString(TRUST_STORE, alias + QStringLiteral("/certificate"), QString());
        if (spec.startsWith(FILE_SCHEME))
            folders += CertStore::fileFolders(getFileName(spec.mid(FILE_SCHEME.size())));
        else if (spec.startsWith(LOOKUP_SCHEME))
            folders += CertStore::folders(QStringLiteral("CA"));
    }
    folders.removeDuplicates();
    return folders;
}

QString CAInfo::getFileName(const QString& path)
{
    // An absolute path is returned unchanged. A relative one is resolved through the
    // configuration, and without a configuration it is logged and returned as given.
    if (QFileInfo(path).isAbsolute())
        return path;
    if (DynConf::initialized())
        return DynConf::instance().getFile(path).absoluteFilePath();
    log_error(QStringLiteral("Cannot resolve the correct file name for the certificate '") + path + QLatin1Char('\''));
    return path;
}

void CAInfo::usesFileScheme(const QString& spec)
{
    const QString path = getFileName(spec.mid(FILE_SCHEME.size()));
    // Privileges stay raised through the permission check and the load; the keeper lowers them on
    // every return, including the early one and an exception thrown by loadCert.
    ScopeKeeper privileges(privilege_raise, privilege_reduce);
    if (!check_certificate_file_permission(path)) {
        log_error(QStringLiteral("Cannot get certificate from file ") + path);
        return;
    }
    // The path is recorded even when loading fails, so sanityCheck still checks that the file
    // exists. _ok is set only once a certificate has been loaded.
    _certFilename = path;
    if (X509* cert = loadCert(path)) {
        replaceCert(cert);
        _ok = true;
    }
}

void CAInfo::usesLookupScheme(const QString& spec)
{
    // Cleared first, so every early return leaves the entry not ok.
    _ok = false;
    if (!supportLookupScheme()) {
        log_error(QStringLiteral("The current platform does not support automatic lookup of certificates with Active Directory"));
        return;
    }
    const QString type = spec.mid(LOOKUP_SCHEME.size());
    // The comparison is exact and case-sensitive: "lookup:active_directory_domain" passes, but
    // "lookup:Active_Directory_Domain" is rejected.
    if (type != QLatin1String("active_directory_domain")) {
        log_error(QStringLiteral("The CA ") + _alias + QStringLiteral(" in Trust Store is configured with unknown lookup type ") + type);
        return;
    }
    // Set before the fetch, so sanityCheck skips its file check even when no certificate is found;
    // _ok then stays false.
    _activeDirectory = true;
    const QByteArray der = getCACertFromStore();
    if (der.isEmpty()) {
        log_error(QStringLiteral("No CA certificate found in the system certificate store"));
        return;
    }
    if (X509* cert = readCert(der)) {
        replaceCert(cert);
        _ok = true;
    }
}

// Gives the DER bytes of a CA certificate from the system "CA" store, or an empty array when the
// store cannot be opened or yields none.
QByteArray CAInfo::getCACertFromStore() const
{
    CertStore store(QStringLiteral("CA"), CertStore::SystemStore);
    if (!store.open()) {
        log_error(QStringLiteral("Cannot open Windows certificate store"));
        return QByteArray();
    }
    TCertContext ca;
    if (store.getCACert(ca) && !ca.isNull())
        return ca.encoded();
    log_error(QStringLiteral("No CA certificate found in the Windows certificate store"));
    return QByteArray();
}

void CAInfo::resolveCARevocationInfo(const QString& spec)
{
    if (spec.isEmpty())
        return;
    // Only the text after "crl:" becomes the URL. Any other non-empty value is logged and leaves
    // _crlUrl unchanged.
    if (spec.startsWith(CRL_SCHEME))
        _crlUrl = QUrl(spec.mid(CRL_SCHEME.size()));
    else
        log_error(QStringLiteral("Error in resolving certificate revocation for the CA ") + _alias + QStringLiteral(" in Trust Store. Input '") + spec + QLatin1Char('\''));
}

void CAInfo::sanityCheck()
{
    // An entry marked both as a file and as a lookup is rejected as a conflict.
    if (_activeDirectory && !_certFilename.isEmpty()) {
        _ok = false;
        log_error(QStringLiteral("CA (alias=") + _alias + QStringLiteral(") is wrongly configured, it is not possible to use both certificate file ") + _certFilename +
                  QStringLiteral(" and Active Directory lookup"));
    }
    // The existence check runs with raised privileges, which are lowered when the method returns.
    ScopeKeeper privileges(privilege_raise, privilege_reduce);
    // A file entry whose path was never recorded, because its spec had an unknown scheme or failed
    // the permission check, fails here too, since an empty path never exists.
    if (!_activeDirectory && !QFileInfo::exists(_certFilename)) {
        _ok = false;
        log_error(QStringLiteral("CA (alias=") + _alias + QStringLiteral(") is wrongly configured, the certificate file ") + _certFilename + QStringLiteral(" does not exist"));
    }
}

} // namespace kiv
