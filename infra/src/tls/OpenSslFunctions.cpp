/*
 * Bridges OpenSSL and Qt for certificates and private keys. It parses PEM or DER bytes into X509
 * objects and turns any supported OpenSSL key into a QSslKey through an unencrypted PEM text that
 * is wiped afterwards. It also reads fingerprints, OIDs, extensions, name fields, serials and
 * validity dates. Failures that are logged go through log_error, mostly with sslErrors(), which
 * drains the thread's OpenSSL error queue. Paths that fail without that text call ERR_clear_error
 * instead, so a stale entry cannot surface in a later, unrelated message. Owned OpenSSL objects
 * sit in the OpenSslPtr.h pointer types, so every return frees them.
 */
#include "tls/OpenSslFunctions.h"

#include "log/Logger.h"
#include "tls/OpenSslPtr.h"
#include "runtime/ScopeKeeper.h"
#include "platform/FilePermission.h"

#include <QFile>
#include <QSslSocket>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/crypto.h>

#include <ctime>

namespace kiv {

namespace {

// Bounds what a key file may make us read.
const qint64 MAX_KEY_FILE = 1024 * 1024;

// Never prompt on a terminal for a pass phrase: the bytes given by the caller or nothing.
int passPhraseCallback(char* buf, int size, int, void* userData)
{
    // userData is the pointer handed to PEM_read_bio_PrivateKey. Returning 0 makes OpenSSL fail to
    // decrypt an encrypted key, so an empty phrase, or one longer than the size-byte buffer,
    // leaves the key unreadable instead of cut short. No terminating zero is written: OpenSSL uses
    // the returned length.
    auto* phrase = static_cast<const QByteArray*>(userData);
    if (!phrase || phrase->isEmpty() || phrase->size() > size)
        return 0;
    memcpy(buf, phrase->constData(), static_cast<size_t>(phrase->size()));
    return phrase->size();
}

// Used while reading certificates, which carry no encryption, so any request for a pass phrase
// gets nothing and no prompt appears.
int noPassPhrase(char*, int, int, void*) { return 0; }

QString shortName(const ASN1_OBJECT* obj)
{
    // Prefers the short name, e.g. "basicConstraints"; an object OpenSSL does not know falls back
    // to its dotted number through getOid.
    int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef)
        return QString::fromLatin1(OBJ_nid2sn(nid));
    return getOid(obj);
}

QByteArray bioBytes(BIO* bio)
{
    char* data = nullptr;
    // The returned length is the BIO's unread bytes. The QByteArray copies them, so the result
    // stays valid after the BIO is freed.
    long len = BIO_get_mem_data(bio, &data);
    if (len <= 0 || !data)
        return QByteArray();
    return QByteArray(data, static_cast<int>(len));
}

// Wipes the unencrypted key text the memory BIO and the copy held.
void cleanse(BIO* bio, QByteArray& copy)
{
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    if (len > 0 && data)
        OPENSSL_cleanse(data, static_cast<size_t>(len));
    if (!copy.isEmpty())
        OPENSSL_cleanse(copy.data(), static_cast<size_t>(copy.size()));
}

QSslKey toQSslKey(EVP_PKEY* pkey)
{
    QSsl::KeyAlgorithm algorithm;
    // Only the three algorithms QSslKey takes are mapped; any other key type is logged and yields
    // a null key.
    switch (EVP_PKEY_base_id(pkey)) {
    case EVP_PKEY_RSA: algorithm = QSsl::Rsa; break;
    case EVP_PKEY_EC: algorithm = QSsl::Ec; break;
    case EVP_PKEY_DSA: algorithm = QSsl::Dsa; break;
    default:
        log_error(QStringLiteral("Unsupported private key type %1").arg(EVP_PKEY_base_id(pkey)));
        return QSslKey();
    }
    BioPtr out(BIO_new(BIO_s_mem()));
    // The null cipher and pass phrase write the key unencrypted, which is the form the QSslKey
    // constructor below parses without a phrase.
    if (!out || !PEM_write_bio_PrivateKey(out.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr)) {
        log_error(QStringLiteral("Cannot convert the private key: ") + sslErrors());
        return QSslKey();
    }
    QByteArray pem = bioBytes(out.get());
    QSslKey key(pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
    // Runs after the key is built and wipes both the BIO's buffer and the local copy before either
    // is freed; the QSslKey holds its own data.
    cleanse(out.get(), pem);
    return key;
}

} // namespace

QString sslErrors()
{
    // Each queued error adds "library: reason", any bracketed text data and "; ". An empty queue
    // gives just "OpenSSL: ".
    QString text = QStringLiteral("OpenSSL: ");
    const char* data = nullptr;
    int flags = 0;
    unsigned long e;
    while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        const char* lib = ERR_lib_error_string(e);
        const char* reason = ERR_reason_error_string(e);
        text += QString::fromLatin1(lib ? lib : "unknown library") + QStringLiteral(": ");
        // A code without a registered reason string is printed in OpenSSL's generic form, cut to
        // the 256-byte buffer.
        if (reason) {
            text += QString::fromLatin1(reason);
        } else {
            char buf[256];
            ERR_error_string_n(e, buf, sizeof buf);
            text += QString::fromLatin1(buf);
        }
        // Only data flagged ERR_TXT_STRING is text; other attached data is not shown.
        if (data && (flags & ERR_TXT_STRING) && *data)
            text += QStringLiteral(" [") + QString::fromUtf8(data) + QLatin1Char(']');
        text += QStringLiteral("; ");
    }
    return text;
}

X509* readCert(const QByteArray& bytes)
{
    BioPtr bio = memoryBio(bytes.constData(), bytes.size());
    if (!bio) {
        log_error(QStringLiteral("Error allocating BIO: ") + sslErrors());
        return nullptr;
    }
    if (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, noPassPhrase, nullptr))
        return cert;
    // The PEM error text is captured now because sslErrors empties the queue and the DER attempt
    // adds its own errors. Both texts are logged only if DER also fails, so a DER certificate that
    // parses leaves no PEM error in the log.
    const QString pemError = QStringLiteral("Error parsing the client certificate (PEM): ") + sslErrors();
    // A second BIO starts again at the first byte, because the PEM attempt has consumed the first
    // one.
    BioPtr der = memoryBio(bytes.constData(), bytes.size());
    if (!der) {
        log_error(QStringLiteral("Error allocating BIO: ") + sslErrors());
        return nullptr;
    }
    if (X509* cert = d2i_X509_bio(der.get(), nullptr))
        return cert;
    log_error(QStringLiteral("Error parsing the client certificate (DER): ") + sslErrors());
    log_error(pemError);
    return nullptr;
}

X509* loadCert(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        log_error(QStringLiteral("Cannot open certificate file ") + path + QStringLiteral(": ") + file.errorString());
        return nullptr;
    }
    // The whole file goes to readCert, so PEM and DER files both load.
    QByteArray bytes = file.readAll();
    file.close();
    return readCert(bytes);
}

QByteArray convertCertToPEM(const X509* cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!cert || !bio || !PEM_write_bio_X509(bio.get(), cert)) {
        log_error(QStringLiteral("Failed to convert the X509 certificate into PEM. ") + sslErrors());
        return QByteArray();
    }
    // The whole text: a cut certificate would not parse.
    return bioBytes(bio.get());
}

QSslKey readPrivateKey(const QByteArray& pem, const QByteArray& passPhrase)
{
    BioPtr bio = memoryBio(pem.constData(), pem.size());
    if (!bio) {
        log_error(QStringLiteral("Error allocating BIO: ") + sslErrors());
        return QSslKey();
    }
    // A mutable copy, because the callback receives it through a non-const void pointer.
    QByteArray phrase = passPhrase;
    EvpPkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, passPhraseCallback, &phrase));
    if (!pkey) {
        log_error(QStringLiteral("Cannot read the private key: ") + sslErrors());
        return QSslKey();
    }
    return toQSslKey(pkey.get());
}

QSslKey loadPrivateKey(const QString& path, const QByteArray& passPhrase)
{
    // privileges lives to the end of the function, so the permission check, the read and the parse
    // all run within it, on every return path.
    ScopeKeeper privileges(privilege_raise, privilege_reduce);
    if (!check_key_file_permission(path)) {
        log_error(QStringLiteral("Cannot read private key from file ") + path + QStringLiteral(". Permission check failed"));
        return QSslKey();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        log_error(QStringLiteral("Cannot open private key file ") + path);
        return QSslKey();
    }
    // At most MAX_KEY_FILE bytes (1 MiB) are read. A longer file is cut there and parses only if
    // its key lies wholly before the cut.
    QByteArray pem = file.read(MAX_KEY_FILE);
    QSslKey key = readPrivateKey(pem, passPhrase);
    pem.fill('\0');
    return key;
}

QSslKey privateKeyFromPKCS12(const QByteArray& pfx, const QByteArray& password)
{
    if (pfx.isEmpty()) {
        log_error(QStringLiteral("Cannot get the private key from PKCS12, no data"));
        return QSslKey();
    }
    BioPtr bio = memoryBio(pfx.constData(), pfx.size());
    // A failed BIO allocation and a failed DER decode both end in the null-p12 branch below.
    Pkcs12Ptr p12(bio ? d2i_PKCS12_bio(bio.get(), nullptr) : nullptr);
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    const QByteArray pass = password;
    // The certificate is requested only to be freed at once, and no CA stack is requested.
    // PKCS12_parse can succeed yet give no key, hence the check after it.
    if (!p12 || !PKCS12_parse(p12.get(), pass.constData(), &rawKey, &rawCert, nullptr)) {
        log_error(sslErrors());
        return QSslKey();
    }
    X509_free(rawCert);
    EvpPkeyPtr pkey(rawKey);
    if (!pkey) {
        log_error(QStringLiteral("Cannot get private key from the PKCS12."));
        return QSslKey();
    }
    return toQSslKey(pkey.get());
}

QString fingerprintText(const QByteArray& digest)
{
    // A null digest, as a failed getFingerprintAsBytes returns, gives a null string. Bytes 0xab
    // 0x01 give "AB:01"; SHA-1 gives 20 such pairs.
    if (digest.isNull())
        return QString();
    return QString::fromLatin1(digest.toHex(':').toUpper());
}

X509* toX509(const QSslCertificate& cert)
{
    if (cert.isNull())
        return nullptr;
    // Qt loads the TLS library at run time: its objects are ours only when it found the same
    // one. Decoding costs more than the handshake's own share of the work with OpenSSL 3.
    static const bool sameLibrary = QSslSocket::sslLibraryVersionNumber() == long(OpenSSL_version_num());
    if (sameLibrary) {
        if (auto* own = static_cast<X509*>(cert.handle())) {
            if (X509_up_ref(own) == 1)
                return own;
        }
    }
    const QByteArray der = cert.toDer();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
    X509* decoded = der.isEmpty() ? nullptr : d2i_X509(nullptr, &p, der.size());
    // Clears whatever the decode left, so a failed decode returns null without logging.
    ERR_clear_error();
    return decoded;
}

QSslCertificate fromX509(const X509* cert)
{
    unsigned char* der = nullptr;
    // With *der null, i2d_X509 allocates the buffer itself. The QByteArray built below copies it,
    // so freeing it afterwards leaves the result intact.
    const int size = cert ? i2d_X509(cert, &der) : 0;
    if (size <= 0) {
        ERR_clear_error();
        return QSslCertificate();
    }
    QSslCertificate result(QByteArray(reinterpret_cast<const char*>(der), size), QSsl::Der);
    OPENSSL_free(der);
    return result;
}

QString getFingerprint(const QSslCertificate& cert)
{
    if (cert.isNull())
        return QString();
    return fingerprintText(cert.digest(QCryptographicHash::Sha1));
}

QString getFingerprint(X509* cert)
{
    return fingerprintText(getFingerprintAsBytes(cert));
}

QByteArray getFingerprintAsBytes(const X509* cert)
{
    // EVP_MAX_MD_SIZE bounds any digest; SHA-1 fills 20 bytes of it.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!cert || !X509_digest(cert, EVP_sha1(), md, &len)) {
        log_error(QStringLiteral("Cannot compute the digest of a certificate: ") + sslErrors());
        return QByteArray();
    }
    return QByteArray(reinterpret_cast<const char*>(md), static_cast<int>(len));
}

QString getNameDigest(X509_NAME* name)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!name || !X509_NAME_digest(name, EVP_sha1(), md, &len)) {
        log_error(QStringLiteral("Cannot compute the digest of the certificate's name: ") + sslErrors());
        return QString();
    }
    // Upper-case hex without separators, unlike fingerprints: 40 characters for SHA-1.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), static_cast<int>(len)).toHex().toUpper());
}

ASN1_OBJECT* getObj(const QString& text)
{
    // no_name 0 makes OpenSSL accept short or long names as well as dotted numbers. The error
    // queue is cleared because the failure is logged here without sslErrors.
    ASN1_OBJECT* obj = OBJ_txt2obj(text.toLocal8Bit().constData(), 0);
    if (!obj) {
        ERR_clear_error();
        log_error(QStringLiteral("Unknown OID: ") + text);
    }
    return obj;
}

QString getOid(const ASN1_OBJECT* obj)
{
    char buf[256];
    int len = obj ? OBJ_obj2txt(buf, sizeof buf, obj, 1) : 0;
    if (len <= 0) {
        log_error(QStringLiteral("Cannot convert the OID to numerical form"));
        return QString();
    }
    return QString::fromLatin1(buf);
}

bool extKeyUsageContains(const X509* cert, const QString& oid)
{
    if (oid.isNull() || !cert)
        return false;
    // A decoded copy of the extension. It is null when the certificate has none or it does not
    // decode, which counts as not containing the OID.
    auto* usages = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    if (!usages)
        return false;
    bool found = false;
    // Compared in dotted form, so oid must be given as e.g. "1.3.6.1.5.5.7.3.1", not as a name;
    // the loop stops at the first match.
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !found; ++i)
        found = getOid(sk_ASN1_OBJECT_value(usages, i)) == oid;
    EXTENDED_KEY_USAGE_free(usages);
    return found;
}

QString getExtField(X509* cert, ASN1_OBJECT* obj)
{
    if (!cert || !obj)
        return QString();
    // lastpos -1 starts the search at the first extension, so only the first occurrence of the OID
    // is read; getField does the same for name entries.
    int index = X509_get_ext_by_OBJ(cert, obj, -1);
    if (index < 0)
        return QString();
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, index));
    if (!data) {
        log_error(QStringLiteral("Cannot find the data for ") + shortName(obj) + QStringLiteral(" in the X509 extensions: ") + sslErrors());
        return QString();
    }
    // The extension's raw octets go through ASN1_STRING2QString, which unwraps a DER UTF8String
    // inside them.
    return ASN1_STRING2QString(data);
}

QString getField(X509_NAME* name, ASN1_OBJECT* obj)
{
    if (!name || !obj)
        return QString();
    int index = X509_NAME_get_index_by_OBJ(name, obj, -1);
    if (index < 0)
        return QString();
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    if (!data) {
        log_error(QStringLiteral("Cannot get the SSL field value for ") + shortName(obj) + QStringLiteral(": ") + sslErrors());
        return QString();
    }
    return ASN1_STRING2QString(data);
}

QString getSerialNumber(X509* cert)
{
    ASN1_INTEGER* serial = cert ? X509_get_serialNumber(cert) : nullptr;
    if (!serial) {
        log_error(QStringLiteral("Error calling X509_get_serialNumber: ") + sslErrors());
        return QString();
    }
    return serial2QString(serial);
}

QString serial2QString(ASN1_INTEGER* serial)
{
    // Each stage is skipped on a null input, so a failure anywhere reaches the single null-hex
    // check.
    BignumPtr bn(serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr);
    OpenSslStringPtr hex(bn ? BN_bn2hex(bn.get()) : nullptr);
    if (!hex) {
        log_error(QStringLiteral("Error calling ASN1_INTEGER_to_BN: ") + sslErrors());
        return QString();
    }
    QString text = QString::fromLatin1(hex.get()).toUpper();
    // BN_bn2hex can give an odd digit count, so a zero is inserted after any sign to keep whole
    // byte pairs: "ABC" becomes "0ABC" and "-ABC" becomes "-0ABC".
    const int sign = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    if ((text.size() - sign) % 2 != 0)
        text.insert(sign, QLatin1Char('0'));
    return text;
}

bool isaCA(X509* cert)
{
    // OBJ_nid2obj gives a static object: nothing to create or free, safe from any thread.
    static const ASN1_OBJECT* const basicConstraints = OBJ_nid2obj(NID_basic_constraints);
    if (!cert)
        return false;
    // A certificate without a basic constraints extension is not a CA.
    int index = X509_get_ext_by_OBJ(cert, basicConstraints, -1);
    if (index < 0)
        return false;
    X509_EXTENSION* ext = X509_get_ext(cert, index);
    if (!X509_EXTENSION_get_data(ext)) {
        log_error(QStringLiteral("Cannot find the data for ") + shortName(basicConstraints) + QStringLiteral(" in the X509 extensions: ") + sslErrors());
        return false;
    }
    // A malformed extension counts as non-CA; its errors are cleared instead of logged.
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(ext));
    if (!bc) {
        ERR_clear_error();
        return false;
    }
    bool ca = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
    return ca;
}

QDateTime asn1TimeToDateTime(const ASN1_TIME* time)
{
    // ASN1_TIME_to_tm applies the UTCTime window (50-99 are 19xx) and any offset, giving UTC.
    struct tm tm = {};
    // A null time or a failed conversion clears errors and yields a null QDateTime.
    if (!time || !ASN1_TIME_to_tm(time, &tm)) {
        ERR_clear_error();
        return QDateTime();
    }
    // struct tm counts years from 1900 and months from 0, hence the offsets.
    return QDateTime(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday), QTime(tm.tm_hour, tm.tm_min, tm.tm_sec), Qt::UTC);
}

QDateTime getCreationDate(X509* cert)
{
    return cert ? asn1TimeToDateTime(X509_get0_notBefore(cert)) : QDateTime();
}

QDateTime getExpirationDate(X509* cert)
{
    return cert ? asn1TimeToDateTime(X509_get0_notAfter(cert)) : QDateTime();
}

QString ASN1_STRING2QString(ASN1_STRING* s)
{
    if (!s)
        return QString();
    const int type = ASN1_STRING_type(s);
    const unsigned char* bytes = ASN1_STRING_get0_data(s);
    const int length = ASN1_STRING_length(s);
    // A first byte equal to V_ASN1_UTF8STRING (tag 12) marks a wrapped string. At least a tag byte
    // and a length byte are needed.
    if (type == V_ASN1_OCTET_STRING && length >= 2 && bytes[0] == V_ASN1_UTF8STRING) {
        // An extension value holding a DER UTF8String: decoded with its own length, bounded.
        const unsigned char* p = bytes;
        if (ASN1_UTF8STRING* inner = d2i_ASN1_UTF8STRING(nullptr, &p, length)) {
            QString text = QString::fromUtf8(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner)), ASN1_STRING_length(inner));
            ASN1_UTF8STRING_free(inner);
            return text;
        }
        // An inner value that does not decode falls through to the general conversion of the outer
        // string.
        ERR_clear_error();
    }
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, s);
    // Utf8Ptr frees the buffer ASN1_STRING_to_UTF8 allocated, on every return below.
    Utf8Ptr owned(utf8);
    if (len < 0) {
        ERR_clear_error();
        // A type ASN1_STRING_to_UTF8 cannot convert is logged with its raw bytes in hex and gives
        // a null string.
        QByteArray raw(reinterpret_cast<const char*>(bytes), length > 0 ? length : 0);
        log_error(QStringLiteral("Don't know how to convert an ASN1_STRING (type=%1): %2").arg(type).arg(QString::fromLatin1(raw.toHex())));
        return QString();
    }
    return QString::fromUtf8(reinterpret_cast<const char*>(utf8), len);
}

} // namespace kiv
