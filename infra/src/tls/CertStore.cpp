/*
 * Reads certificate stores from disk and answers certificate questions over them. A store named
 * "CA" or "Root" reads the OpenSSL default certificate folders and file, which environment
 * variables can override; any other name reads the folder certs/<name> under the state directory.
 * open() fills a Handle with each readable file's certificates, deduplicated by fingerprint, and
 * its CRLs. A process-wide snapshot is reused while the watched folders stay unchanged. findCACert
 * and findCert then pick the domain's CA and the machine certificate it issued, and
 * verifyCertificate builds a chain to the anchors of the "CA" store.
 */
#include "tls/CertStore.h"

#include "log/Logger.h"
#include "tls/OpenSslFunctions.h"
#include "tls/OpenSslPtr.h"
#include "runtime/SystemError.h"
#include "platform/ActiveDirectory.h"
#include "platform/Directories.h"
#include "platform/FilePermission.h"
#include "platform/FolderWatch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSet>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <cerrno>
#include <map>

namespace kiv {

const char* const KIV_MACHINE_CERT_EKU_OID = "1.3.6.1.4.1.32473.1.1";

namespace {

const char* const OID_DOMAIN_COMPONENT = "0.9.2342.19200300.100.1.25";
const char* const OID_AUTHORITY_KEY_ID = "2.5.29.35";
const char* const OID_SERVER_AUTH = "1.3.6.1.5.5.7.3.1";
const char* const OID_CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";
// Bounds what one store file may make us read.
const qint64 MAX_STORE_FILE = 4 * 1024 * 1024;

// The passphrase callback returns length 0, so encrypted PEM items get no password and no prompt
// is shown.
int noPassPhrase(char*, int, int, void*) { return 0; }

// Deleter for the shared CrlPtr, so each holder of a copy keeps the list alive.
void freeCrl(X509_CRL* crl) { X509_CRL_free(crl); }

bool isSystemCaStore(const QString& name)
{
    // Both names, in any case, map to the same system folders and to the one snapshot key "CA".
    return name.compare(QLatin1String("CA"), Qt::CaseInsensitive) == 0 || name.compare(QLatin1String("Root"), Qt::CaseInsensitive) == 0;
}

QString envOr(const char* env, const char* fallback)
{
    // An empty variable counts as unset, and the OpenSSL built-in default is used.
    QString value = qEnvironmentVariable(env);
    return value.isEmpty() ? QString::fromLocal8Bit(fallback) : value;
}

QByteArray toBytes(const ASN1_OCTET_STRING* s)
{
    // A null string yields empty bytes, which callers treat as absent.
    return s ? QByteArray(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)) : QByteArray();
}

QString displayName(X509_NAME* name)
{
    // The first present of common name, organization, unit and email is used, taking its first
    // entry. For example, a subject with only O=X and OU=Y shows "X".
    for (int nid : {NID_commonName, NID_organizationName, NID_organizationalUnitName, NID_pkcs9_emailAddress}) {
        int index = X509_NAME_get_index_by_NID(name, nid, -1);
        if (index >= 0)
            return ASN1_STRING2QString(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    }
    char buf[512];
    // Fallback for names with none of those: the one-line form of the whole name, cut to what the
    // 512-byte buffer holds.
    X509_NAME_oneline(name, buf, sizeof buf);
    return QString::fromUtf8(buf);
}

bool nameString(const TCertContext& ctx, bool issuer, QString& out)
{
    X509_NAME* name = ctx.isNull() ? nullptr : (issuer ? X509_get_issuer_name(ctx.get()) : X509_get_subject_name(ctx.get()));
    // A null context or an empty name logs an error and leaves out untouched.
    if (!name || X509_NAME_entry_count(name) == 0) {
        log_error(QStringLiteral("Error in getting name string from certificate."));
        return false;
    }
    out = displayName(name);
    return true;
}

// A subject that carries every label of the domain as a domain component.
bool hasDomainComponents(X509* cert, const QStringList& labels)
{
    // Resolved once per process.
    static const int dcNid = OBJ_txt2nid(OID_DOMAIN_COMPONENT);
    X509_NAME* subject = X509_get_subject_name(cert);
    for (const QString& label : labels) {
        bool found = false;
        // Each label may match any domain component, in any order and case-insensitively. For
        // example, "corp.example" passes for DC=example,DC=corp, and also for a subject with
        // further components.
        for (int i = X509_NAME_get_index_by_NID(subject, dcNid, -1); i >= 0 && !found; i = X509_NAME_get_index_by_NID(subject, dcNid, i))
            found = ASN1_STRING2QString(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))).compare(label, Qt::CaseInsensitive) == 0;
        if (!found)
            return false;
    }
    return true;
}

// What identifies one state of a file: a file that is replaced, written, or given other
// permissions or owner stamps differently.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    // A failed stat leaves size -1, so a missing file differs from an empty one; two missing
    // states compare equal.
    off_t size = -1;
    timespec modified{};
    timespec changed{};
    mode_t mode = 0;
    uid_t owner = 0;

    static FileStamp of(const QString& path)
    {
        FileStamp stamp;
        struct stat st;
        // On failure the default stamp comes back, so a file that was and still is missing counts
        // as unchanged.
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return stamp;
        stamp.device = st.st_dev;
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        // Nanosecond times, so two writes within one second still differ.
        stamp.modified = st.st_mtim;
        stamp.changed = st.st_ctim;
        stamp.mode = st.st_mode;
        stamp.owner = st.st_uid;
        return stamp;
    }
    bool operator==(const FileStamp& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec
            && modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec
            && changed.tv_nsec == o.changed.tv_nsec && mode == o.mode && owner == o.owner;
    }
};

// The keep-the-newest rule of both searches: strictly later validity start.
bool isLatestCert(const TCertContext& ctx, const ASN1_TIME*& latest)
{
    const ASN1_TIME* notBefore = X509_get0_notBefore(ctx.get());
    // Only a strictly later notBefore replaces the kept certificate, so ties keep the first.
    // latest points into a certificate that the store's list keeps alive.
    if (latest && ASN1_TIME_compare(notBefore, latest) <= 0)
        return false;
    latest = notBefore;
    return true;
}

} // namespace

// ---- TCertContext ----

TCertContext::TCertContext(X509* cert, const QString& keyFile) : _cert(cert), _keyFile(keyFile) {}

// A copy shares the X509 by taking one more reference; each holder frees its own.
TCertContext::TCertContext(const TCertContext& other) : _cert(other._cert), _keyFile(other._keyFile)
{
    if (_cert)
        X509_up_ref(_cert);
}

TCertContext& TCertContext::operator=(const TCertContext& other)
{
    if (this != &other) {
        // The reference is taken before the old one is freed, so assigning a context that holds
        // the same X509 cannot free it.
        if (other._cert)
            X509_up_ref(other._cert);
        X509_free(_cert);
        _cert = other._cert;
        _keyFile = other._keyFile;
    }
    return *this;
}

TCertContext::~TCertContext() { X509_free(_cert); }

void TCertContext::reset()
{
    X509_free(_cert);
    _cert = nullptr;
    _keyFile.clear();
}

QByteArray TCertContext::encoded() const
{
    if (!_cert)
        return QByteArray();
    unsigned char* der = nullptr;
    // With a null buffer pointer, i2d_X509 allocates der; it is freed after the copy, and failure
    // yields an empty array.
    int len = i2d_X509(_cert, &der);
    if (len <= 0)
        return QByteArray();
    QByteArray bytes(reinterpret_cast<const char*>(der), len);
    OPENSSL_free(der);
    return bytes;
}

// ---- store contents ----

struct CertStore::Handle {
    QList<TCertContext> certs;
    std::vector<CrlPtr> crls;
    QSet<QByteArray> fingerprints;
    // The files a system store looked at (by their real paths), each as it was before it was
    // read: what a snapshot of the store depends on.
    std::vector<std::pair<QString, FileStamp>> files;

    void add(const TCertContext& ctx, bool replace)
    {
        // The fingerprint is the identity: the same certificate read from two files, or through a
        // link, is held once.
        QByteArray fp = getFingerprintAsBytes(ctx.get());
        if (fingerprints.contains(fp)) {
            // Files keep the first copy and its key file; addCertContextToStore replaces every
            // held copy with the new context.
            if (!replace)
                return;
            for (TCertContext& held : certs)
                if (getFingerprintAsBytes(held.get()) == fp)
                    held = ctx;
            return;
        }
        fingerprints.insert(fp);
        certs.append(ctx);
    }

    // PEM items (certificates, CRLs) of one file, else one DER certificate or CRL.
    void readFile(const QString& path)
    {
        QFile file(path);
        // Oversized files are skipped whole. The read is capped again because the file can grow
        // after the size check.
        if (file.size() > MAX_STORE_FILE || !file.open(QIODevice::ReadOnly))
            return;
        const QByteArray bytes = file.read(MAX_STORE_FILE);
        // A sibling "<base>.key" takes precedence as the key file; otherwise a file holding a PEM
        // private key names itself. For example, host.pem with host.key beside it gets host.key.
        const bool holdsKey = bytes.contains("PRIVATE KEY-----");
        QString keyFile;
        const QFileInfo info(path);
        const QString sibling = info.dir().filePath(info.completeBaseName() + QStringLiteral(".key"));
        if (QFileInfo::exists(sibling))
            keyFile = sibling;
        else if (holdsKey)
            keyFile = path;

        BioPtr bio = memoryBio(bytes.constData(), bytes.size());
        STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, noPassPhrase, nullptr) : nullptr;
        bool any = false;
        if (infos) {
            for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
                X509_INFO* item = sk_X509_INFO_value(infos, i);
                if (item->x509) {
                    // References are taken because the X509_INFO stack frees its items below;
                    // TCertContext and CrlPtr each own one.
                    X509_up_ref(item->x509);
                    add(TCertContext(item->x509, keyFile), false);
                    any = true;
                }
                if (item->crl) {
                    X509_CRL_up_ref(item->crl);
                    crls.push_back(CrlPtr(item->crl, freeCrl));
                    any = true;
                }
            }
            sk_X509_INFO_pop_free(infos, X509_INFO_free);
        }
        ERR_clear_error();
        // DER is tried only when PEM found nothing and the file neither holds a key nor starts
        // like PEM, so a broken PEM file is not reread as DER.
        if (any || holdsKey || bytes.startsWith("-----"))
            return;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.constData());
        // d2i advances p, so p is reset before the CRL attempt.
        if (X509* cert = d2i_X509(nullptr, &p, bytes.size())) {
            add(TCertContext(cert, keyFile), false);
            return;
        }
        p = reinterpret_cast<const unsigned char*>(bytes.constData());
        if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, bytes.size()))
            crls.push_back(CrlPtr(crl, freeCrl));
        ERR_clear_error();
    }

    bool readLocation(const QString& location, bool personal, QString& error)
    {
        const QFileInfo info(location);
        // A missing location is no error; the store simply lacks it.
        if (!info.exists())
            return true;
        if (info.isFile()) {
            // Stamped before reading, so a change during the read shows as a differing stamp in
            // keep().
            files.emplace_back(info.canonicalFilePath(), FileStamp::of(location));
            readFile(location);
            return true;
        }
        QDir dir(location);
        // An unreadable folder fails the whole open with EACCES.
        if (!dir.isReadable()) {
            error = kivStrerror(EACCES);
            return false;
        }
        QSet<QString> seen;
        // Sorted by name, so with duplicate fingerprints the file first in name order supplies the
        // kept copy.
        const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
        for (const QFileInfo& entry : entries) {
            // Key files hold private keys, not store items; readFile finds them as siblings.
            if (entry.suffix() == QLatin1String("key"))
                continue;
            const QString canonical = entry.canonicalFilePath();
            // Links that resolve to one file are read once; entries without a real path are
            // skipped.
            if (canonical.isEmpty() || seen.contains(canonical))
                continue;
            seen.insert(canonical);
            // Recorded even when the permission check below skips the file, so its folder is
            // watched and its stamp compared all the same.
            files.emplace_back(canonical, FileStamp::of(canonical));
            // Folders of our own hold files only root (or the daemon) may change.
            if (personal && !check_certificate_file_permission(canonical))
                continue;
            readFile(canonical);
        }
        return true;
    }
};

// ---- snapshots of system stores ----

namespace {

// What each system store held when it was last read, reused for as long as nothing changes in
// the folders its files came from: reading the machine's CA folder costs tens of milliseconds,
// and every TLS peer's revocation check opens it.
class StoreSnapshots {
public:
    static StoreSnapshots& instance()
    {
        static StoreSnapshots snapshots;
        return snapshots;
    }

    // The store's contents as last read, when nothing has changed since; a stale snapshot goes.
    bool find(const QString& key, CertStore::Handle& contents)
    {
        QMutexLocker lock(&_mutex);
        auto it = _snapshots.find(key);
        if (it == _snapshots.end())
            return false;
        // A change since the snapshot was kept drops it, and the caller rereads.
        if (it->second.watch->changed()) {
            _snapshots.erase(it);
            return false;
        }
        // A counter that only grows, used for least-recently-used eviction.
        it->second.lastUse = ++_uses;
        // The copy shares the X509 references and CRL pointers, so a list confirmed in
        // ConfirmedLists stays the same object across opens.
        contents = it->second.contents;
        return true;
    }

    // Keeps what was just read, unless a file changed while it was read or its folders cannot be
    // watched. The folders of the locations were watched before the reading began.
    void keep(const QString& key, const CertStore::Handle& contents, std::unique_ptr<FolderWatch> watch)
    {
        for (const auto& file : contents.files) {
            // The folder of each file's real path is watched, which may differ from the location's
            // folder when links point elsewhere; any folder that cannot be watched means no
            // snapshot.
            if (!watch->watch(QFileInfo(file.first).absolutePath()))
                return;
        }
        // A file changed between its reading and the watch of its folder.
        for (const auto& file : contents.files) {
            if (!(FileStamp::of(file.first) == file.second))
                return;
        }
        // A change reported in the location folders watched since before the read also voids the
        // snapshot.
        if (watch->changed())
            return;
        QMutexLocker lock(&_mutex);
        // At the limit of 8, a new key first evicts the least recently used snapshot; replacing a
        // held key evicts nothing.
        if (_snapshots.size() >= limit && _snapshots.count(key) == 0) {
            auto oldest = _snapshots.begin();
            for (auto it = _snapshots.begin(); it != _snapshots.end(); ++it) {
                if (it->second.lastUse < oldest->second.lastUse)
                    oldest = it;
            }
            _snapshots.erase(oldest);
        }
        Snapshot& snapshot = _snapshots[key];
        snapshot.contents = contents;
        // The file list only serves the checks above, so held snapshots drop it.
        snapshot.contents.files.clear();
        snapshot.watch = std::move(watch);
        snapshot.lastUse = ++_uses;
    }

private:
    struct Snapshot {
        CertStore::Handle contents;
        std::unique_ptr<FolderWatch> watch;
        quint64 lastUse = 0;
    };
    // Stores are few; the bound holds the watches of processes that keep moving their stores.
    static constexpr std::size_t limit = 8;

    QMutex _mutex;
    std::map<QString, Snapshot> _snapshots;
    quint64 _uses = 0;
};

} // namespace

// ---- CertStore ----

CertStore::CertStore(const QString& name, ProviderType type)
    : _logger(LoggerRepository::getLogger("server.services")), _name(name), _type(type)
{
}

CertStore::~CertStore()
{
    close();
}

// For example, a folder variable "/a:/b" gives /a, /b and the default file, and a personal store
// "web" gives certs/web under the state directory.
QStringList CertStore::locations(const QString& name)
{
    if (isSystemCaStore(name)) {
        // The folder variable may list several folders separated by colons; empty pieces are
        // dropped.
        QStringList paths = envOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        paths.append(envOr(X509_get_default_cert_file_env(), X509_get_default_cert_file()));
        return paths;
    }
    return {QDir(stateDirectory()).filePath(QStringLiteral("certs/") + name)};
}

QStringList CertStore::folders(const QString& name)
{
    // Each location's parent folder is watched, plus the location itself when it is a folder; the
    // parent catches the location being created, removed or replaced.
    QStringList result;
    for (const QString& location : locations(name)) {
        const QFileInfo info(location);
        if (info.isDir())
            result.append(location);
        result.append(info.absolutePath());
    }
    result.removeDuplicates();
    return result;
}

QStringList CertStore::fileFolders(const QString& path)
{
    if (path.isEmpty())
        return {};
    const QFileInfo info(path);
    // The folder of the path as given, and of its target when the path resolves elsewhere, so
    // replacing either the link or its file shows; a missing path gives only the first.
    QStringList result{info.absolutePath()};
    const QString target = info.canonicalFilePath();
    if (!target.isEmpty())
        result.append(QFileInfo(target).absolutePath());
    result.removeDuplicates();
    return result;
}

bool CertStore::open()
{
    // A second open keeps the first contents; close() is needed before a reread.
    if (_open)
        return true;
    auto handle = std::make_unique<Handle>();
    // Stores of other types are not read from disk: they open empty and hold only what
    // addCertContextToStore adds.
    if (_type == SystemStore) {
        QString error;
        // A name with '/', or a name of "." or "..", could leave the certs folder. It is refused
        // with EINVAL, and no snapshot or folder is used.
        const bool validName = !_name.isEmpty() && !_name.contains(QLatin1Char('/')) && _name != QLatin1String(".") && _name != QLatin1String("..");
        if (!validName)
            error = kivStrerror(EINVAL);
        const bool personal = !isSystemCaStore(_name);
        const QStringList places = validName ? locations(_name) : QStringList();
        // The key joins the store kind with its locations, so other default paths or another state
        // directory get their own snapshot.
        const QString key = (personal ? _name : QStringLiteral("CA")) + QLatin1Char('\n') + places.join(QLatin1Char('\n'));
        if (validName && StoreSnapshots::instance().find(key, *handle)) {
            _handle = std::move(handle);
            _open = true;
            return true;
        }
        // Watched before they are read: a change while reading leaves the snapshot stale.
        auto watch = std::make_unique<FolderWatch>();
        // Watches start before reading, so a change during the read is seen by keep().
        for (const QString& folder : validName ? folders(_name) : QStringList())
            watch->watch(folder);
        for (const QString& location : places) {
            // Reading stops at the first unreadable folder, which set error.
            if (!handle->readLocation(location, personal, error))
                break;
        }
        // An invalid name or an unreadable folder fails the open and leaves the store closed.
        if (!error.isEmpty()) {
            log_error(QStringLiteral("Cannot open Windows Certificate Store ") + _name + QStringLiteral(". Error ") + error);
            return false;
        }
        // keep() copies the contents; this store's handle keeps its own, minus the file list.
        StoreSnapshots::instance().keep(key, *handle, std::move(watch));
        handle->files.clear();
    }
    _handle = std::move(handle);
    _open = true;
    return true;
}

void CertStore::close()
{
    if (!_open)
        return;
    // Releases only this store's references; a snapshot keeps its own.
    _handle.reset();
    _open = false;
}

QList<TCertContext> CertStore::certificates() const
{
    return _handle ? _handle->certs : QList<TCertContext>();
}

std::vector<CrlPtr> CertStore::crls() const
{
    return _handle ? _handle->crls : std::vector<CrlPtr>();
}

bool CertStore::addCertContextToStore(const TCertContext& ctx)
{
    // EBADF when the store is not open, EINVAL for a null context.
    if (!_handle || ctx.isNull()) {
        log_error(QStringLiteral("Failed to add a certificate to the store ") + _name + QStringLiteral(". Error ") + kivStrerror(_handle ? EINVAL : EBADF));
        return false;
    }
    // Changes only this open store's contents, not the files and not the kept snapshot.
    _handle->add(ctx, true);
    return true;
}

QSslKey CertStore::getPrivateKey(const TCertContext& ctx, const QByteArray& passPhrase) const
{
    // The key path comes from readFile; the passphrase is passed on to loadPrivateKey.
    const QString path = ctx.keyFile();
    if (path.isEmpty()) {
        log_error(QStringLiteral("No private key for the certificate ") + getFingerprint(ctx) + QStringLiteral(" in the store ") + _name);
        return QSslKey();
    }
    return loadPrivateKey(path, passPhrase);
}

bool CertStore::getCACert(TCertContext& ca)
{
    if (!_handle) {
        log_error(QStringLiteral("Cannot get CA certificate, as cannot access CertStore. Was it opened?"));
        return false;
    }
    return findCACert(ca);
}

bool CertStore::getCert(const TCertContext& ca, TCertContext& found)
{
    if (!_handle) {
        log_error(QStringLiteral("Cannot get certificate, as cannot access CertStore. Was it opened?"));
        return false;
    }
    return findCert(ca, found);
}

bool CertStore::findCACert(TCertContext& ca)
{
    // Without a domain name no search is made and false is returned.
    const QString domain = AD::getDomainName();
    if (domain.isNull())
        return false;
    if (!_handle) {
        log_error(QStringLiteral("Cannot search for CA certificate, no CertStore is open"));
        return false;
    }
    const QStringList labels = domain.split(QLatin1Char('.'));
    TCertContext kept;
    const ASN1_TIME* latest = nullptr;
    for (const TCertContext& ctx : _handle->certs) {
        // A candidate must carry every label of the domain as a DC component; among those, the
        // latest notBefore wins.
        if (hasDomainComponents(ctx.get(), labels) && isLatestCert(ctx, latest))
            kept = ctx;
    }
    // No matching certificate is not an error: true comes back with ca unchanged, so callers must
    // check ca.
    if (kept.isNull())
        return true;
    // ca is set before the checks, so it holds the candidate even when they fail.
    ca = kept;

    // Self-signed here means equal subject and issuer names, once both could be read; no signature
    // is checked.
    bool selfSigned = false;
    QString subject, issuer;
    if (!getSubjectName(kept, subject))
        log_error(QStringLiteral("Cannot get the subject of the certificate"));
    else if (!getIssuerName(kept, issuer))
        log_error(QStringLiteral("Cannot get the issuer of the certificate"));
    else if (X509_NAME_cmp(X509_get_subject_name(kept.get()), X509_get_issuer_name(kept.get())) != 0)
        log_error(QStringLiteral("Certificate Subject does not match Issuer"));
    else
        selfSigned = true;
    // It must also carry basic constraints that mark it a CA.
    bool isCA = selfSigned && checkSubjectTypeCA(kept);
    if (selfSigned && !isCA)
        log_error(QStringLiteral("The Subject type of the CA certificate is not CA"));
    if (!isCA) {
        log_error(QStringLiteral("CA certifiate found, but fails to match required checks"));
        return false;
    }
    logCertInfo(kept);
    return true;
}

bool CertStore::findCert(const TCertContext& ca, TCertContext& found)
{
    QByteArray caKeyId;
    // The identifier comes from the extension or from the SHA-1 fallback, and must equal the
    // authority key id of each certificate taken.
    if (!getSubjectKeyId(ca, caKeyId)) {
        log_error(QStringLiteral("Cannot get Subject Key Identifier from the CA certificate."));
        return false;
    }
    TCertContext kept;
    const ASN1_TIME* latest = nullptr;
    // Needs an open store; getCert checks that before calling.
    for (const TCertContext& ctx : _handle->certs) {
        QByteArray authorityKeyId;
        if (!getAuthorityKeyId(ctx, authorityKeyId) || authorityKeyId != caKeyId)
            continue;
        // All three required extended key usages must be present; among the matches, the latest
        // notBefore wins.
        if (checkRequiredOIDs(ctx) && isLatestCert(ctx, latest))
            kept = ctx;
    }
    // Not found is logged yet returns true with found untouched.
    if (kept.isNull()) {
        log_error(QStringLiteral("Cannot find the machine certificate in the store"));
        return true;
    }
    found = kept;
    // found is already set when the chain check fails.
    if (!verifyCertificate(found, ca))
        return false;
    logCertInfo(found);
    return true;
}

void CertStore::logCertInfo(const TCertContext& ctx)
{
    // The subject and fingerprint are only formatted when info logging is on.
    if (!_logger.isEnabled(LoggerBase::info))
        return;
    QString subject;
    getSubjectName(ctx, subject);
    const bool isCA = isaCA(ctx.get());
    _logger.log(QStringLiteral("The") + (isCA ? QStringLiteral(" CA ") : QStringLiteral(" ")) + QStringLiteral("certificate with subject '") + subject +
                    QStringLiteral("' having fingerprint ") + getFingerprint(ctx) + QStringLiteral(" selected"),
                LoggerBase::info);
}

// ---- functions on contexts ----

QString getFingerprint(const TCertContext& ctx)
{
    QByteArray bytes;
    // An empty string when no fingerprint can be taken.
    return getFingerprintAsBytes(ctx, bytes) ? fingerprintText(bytes) : QString(QLatin1String(""));
}

bool getFingerprintAsBytes(const TCertContext& ctx, QByteArray& bytes)
{
    if (!ctx.isNull()) {
        bytes = getFingerprintAsBytes(ctx.get());
        if (!bytes.isEmpty())
            return true;
    }
    log_error(QStringLiteral("Failed to get certificate fingerprint."));
    return false;
}

bool getSubjectKeyId(const TCertContext& ctx, QByteArray& id)
{
    if (!ctx.isNull()) {
        id = toBytes(X509_get0_subject_key_id(ctx.get()));
        if (id.isEmpty()) {
            // Without the extension: the SHA-1 of the public key, as the identifier is usually made.
            const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(ctx.get());
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            if (key && EVP_Digest(ASN1_STRING_get0_data(key), static_cast<size_t>(ASN1_STRING_length(key)), md, &len, EVP_sha1(), nullptr))
                id = QByteArray(reinterpret_cast<const char*>(md), static_cast<int>(len));
        }
        // The SHA-1 fallback gives 20 bytes, so id stays empty only when neither source exists.
        if (!id.isEmpty())
            return true;
    }
    log_error(QStringLiteral("Failed to get certificate property. Property id 20"));
    log_error(QStringLiteral("Failed to get subject key identifier"));
    return false;
}

bool getAuthorityKeyId(const TCertContext& ctx, QByteArray& id)
{
    // A certificate without the extension logs the OID; one whose extension lacks a key identifier
    // returns false silently.
    if (ctx.isNull() || X509_get_ext_by_NID(ctx.get(), NID_authority_key_identifier, -1) < 0) {
        log_error(QStringLiteral("Cannot get the certificate extension for OID ") + QLatin1String(OID_AUTHORITY_KEY_ID));
        return false;
    }
    id = toBytes(X509_get0_authority_key_id(ctx.get()));
    return !id.isEmpty();
}

bool checkSubjectTypeCA(const TCertContext& ctx)
{
    // Without basic constraints a certificate never counts as a CA here.
    if (ctx.isNull() || X509_get_ext_by_NID(ctx.get(), NID_basic_constraints, -1) < 0) {
        log_error(QStringLiteral("Cannot get the certificate extension for OID 2.5.29.19"));
        log_error(QStringLiteral("Cannot determine if the certificate has subject type CA"));
        return false;
    }
    return isaCA(ctx.get());
}

bool getSubjectName(const TCertContext& ctx, QString& name)
{
    return nameString(ctx, false, name);
}

bool getIssuerName(const TCertContext& ctx, QString& name)
{
    return nameString(ctx, true, name);
}

bool checkRequiredOIDs(const TCertContext& ctx)
{
    const QStringList required = {QLatin1String(OID_SERVER_AUTH), QLatin1String(OID_CLIENT_AUTH), QLatin1String(KIV_MACHINE_CERT_EKU_OID)};
    auto* usages = ctx.isNull() ? nullptr : static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(ctx.get(), NID_ext_key_usage, nullptr, nullptr));
    if (!usages) {
        log_error(QStringLiteral("Problem to check enhanced key usage (EKU) of the certificate"));
        return false;
    }
    int count = 0;
    // Other usages may be present as well; only the required ones are counted.
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages); ++i)
        if (required.contains(getOid(sk_ASN1_OBJECT_value(usages, i))))
            ++count;
    EXTENDED_KEY_USAGE_free(usages);
    if (count != required.size()) {
        log_error(QStringLiteral("Not all required OIDs were found in the certificate."));
        log_error(QStringLiteral("Problem to check enhanced key usage (EKU) of the certificate"));
        return false;
    }
    return true;
}

bool verifyCertificate(const TCertContext& ctx, const TCertContext& ca)
{
    // The trust anchors are all certificates of the system "CA" store, opened on each call and
    // usually served from its snapshot.
    CertStore anchors(QStringLiteral("CA"), CertStore::SystemStore);
    X509StorePtr store(X509_STORE_new());
    X509StoreCtxPtr storeCtx(X509_STORE_CTX_new());
    X509StackPtr untrusted(sk_X509_new_null());
    bool ready = !ctx.isNull() && store && storeCtx && untrusted && anchors.open();
    if (ready) {
        for (const TCertContext& anchor : anchors.certificates())
            X509_STORE_add_cert(store.get(), anchor.get());
        // ca goes into the untrusted intermediates with a reference of its own; if the push fails,
        // that reference is dropped again.
        if (!ca.isNull() && X509_up_ref(ca.get()) && !sk_X509_push(untrusted.get(), ca.get()))
            X509_free(ca.get());
        ready = X509_STORE_CTX_init(storeCtx.get(), store.get(), ctx.get(), untrusted.get()) == 1;
    }
    if (!ready) {
        ERR_clear_error();
        log_error(QStringLiteral("Certificate chain for verifying the trust cannot be built."));
        return false;
    }
    if (X509_verify_cert(storeCtx.get()) != 1) {
        log_error(QStringLiteral("Certificate chain trust error. Chain trust status = %1").arg(X509_STORE_CTX_get_error(storeCtx.get())));
        ERR_clear_error();
        return false;
    }
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(storeCtx.get());
    // Success also requires ca to appear in the built chain, so a path to an anchor that bypasses
    // ca fails.
    for (int i = 0; i < sk_X509_num(chain); ++i)
        if (!ca.isNull() && X509_cmp(sk_X509_value(chain, i), ca.get()) == 0)
            return true;
    return false;
}

} // namespace kiv
