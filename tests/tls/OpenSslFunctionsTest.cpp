// Certificate and key functions against certificates made by the openssl command.
#include "tls/OpenSslFunctions.h"
#include "TlsTestSupport.h"
#include "platform/FilePermission.h"

#include <QFile>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

using kivtest::LogCapture;
using kivtest::Pki;

namespace {

// Deleter that lets Cert own X509 pointers from loadCert, readCert and X509_new, and free them
// with X509_free when it leaves scope.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Loads a PKI file by path through kiv::loadCert. A file that cannot be opened or parsed gives an
// empty Cert, as the tests below check.
Cert load(const char* name)
{
    return Cert(kiv::loadCert(Pki::instance().path(QLatin1String(name))));
}

// `openssl x509 -fingerprint` without its label.
QString opensslFingerprint(const char* name)
{
    QByteArray out = kivtest::runOpenssl({QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-fingerprint"),
                                          QStringLiteral("-in"), Pki::instance().path(QLatin1String(name))});
    // Keeps everything after the first '='. If there is none, indexOf returns -1 and mid(0) keeps
    // the whole trimmed output, which then fails the size check.
    return QString::fromLatin1(out.mid(out.indexOf('=') + 1).trimmed());
}

} // namespace

// The PEM and DER files hold the same certificate and must compare equal. Bytes that are neither
// form must log a failure for each form, DER first, and a missing file must log its path.
TEST(OpenSslFunctions, ReadsPemAndDerAndReportsGarbageInBothForms)
{
    KIV_REQUIRE_PKI();
    LogCapture log;
    Cert pem = load("server.pem");
    Cert der = load("server.der");
    ASSERT_TRUE(pem);
    ASSERT_TRUE(der);
    EXPECT_EQ(X509_cmp(pem.get(), der.get()), 0);
    // The capture must still be empty: a successful load of either form logs nothing.
    EXPECT_EQ(log.text(), QString()) << "a DER file loads without any message";

    // readCert tries DER and then PEM on the same bytes, and each failed attempt logs its form
    // with the OpenSSL error text.
    Cert garbage(kiv::readCert(QByteArray("neither PEM nor DER")));
    EXPECT_FALSE(garbage);
    QString text = log.text();
    int derAt = text.indexOf(QLatin1String("Error parsing the client certificate (DER): OpenSSL: "));
    int pemAt = text.indexOf(QLatin1String("Error parsing the client certificate (PEM): OpenSSL: "));
    EXPECT_GE(derAt, 0) << text.toStdString();
    EXPECT_GT(pemAt, derAt) << "the DER message comes first";

    EXPECT_FALSE(load("no-such-file.pem"));
    // The message is the full path followed by ": " and a reason, so only that prefix is matched.
    EXPECT_TRUE(log.text().contains(QLatin1String("Cannot open certificate file ") + Pki::instance().path(QStringLiteral("no-such-file.pem")) + QLatin1String(": ")));
}

TEST(OpenSslFunctions, FingerprintsMatchTheOpensslCommand)
{
    KIV_REQUIRE_PKI();
    for (const char* name : {"ca.pem", "server.pem", "client.pem"}) {
        SCOPED_TRACE(name);
        Cert cert = load(name);
        ASSERT_TRUE(cert);
        const QString expected = opensslFingerprint(name);
        // 59 characters is 20 bytes as 40 hex digits plus 19 colons. This confirms the command's
        // output is in that form before it serves as the expected value.
        ASSERT_EQ(expected.size(), 59);
        EXPECT_EQ(kiv::getFingerprint(cert.get()), expected);
        QSslCertificate qcert(Pki::instance().read(QLatin1String(name)));
        QString qtPrint = kiv::getFingerprint(qcert);
        EXPECT_EQ(qtPrint, expected);
        // The Qt overload must use the same format: upper or lower case would already fail the
        // equality, and the colon count pins the separators.
        EXPECT_EQ(qtPrint.count(QLatin1Char(':')), 19);
    }
    // A null QSslCertificate yields a null string, not an empty or zero fingerprint.
    EXPECT_TRUE(kiv::getFingerprint(QSslCertificate()).isNull());
}

TEST(OpenSslFunctions, PemConversionKeepsLargeCertificatesWhole)
{
    // A certificate far larger than 8 KiB must come back whole: a cut one would not parse.
    Cert cert(X509_new());
    // The new P-256 key both signs the certificate and serves as its public key, so the result is
    // self-signed.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    // Version value 2 is X.509 v3 in OpenSSL's zero-based numbering.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // A 9000-byte attribute value alone pushes the encoded certificate past 8 KiB.
    QByteArray big(9000, 'k');
    // A private attribute: the standard ones are limited to 64 characters.
    ASN1_OBJECT* attr = OBJ_txt2obj("1.3.6.1.4.1.32473.9", 1);
    ASSERT_EQ(X509_NAME_add_entry_by_OBJ(name, attr, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(big.constData()), big.size(), -1, 0), 1);
    ASN1_OBJECT_free(attr);
    // Length -1 makes OpenSSL take the string up to its terminating zero.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("big"), -1, -1, 0);
    // Issuer equals subject, as a self-signed certificate needs.
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // Valid from now for 3600 seconds, so the dates are sound wherever the test runs.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    // X509_sign returns the signature size, which is positive on success.
    ASSERT_GT(X509_sign(cert.get(), key, EVP_sha256()), 0);
    EVP_PKEY_free(key);

    QByteArray pem = kiv::convertCertToPEM(cert.get());
    // Over 8096 bytes of PEM confirms that the conversion returned more than a single 8 KiB chunk.
    EXPECT_GT(pem.size(), 8096);
    Cert back(kiv::readCert(pem));
    ASSERT_TRUE(back);
    // X509_cmp returns 0 only when both encode the same certificate, so a truncated or altered
    // round trip fails here.
    EXPECT_EQ(X509_cmp(cert.get(), back.get()), 0);
}

// serial2QString writes upper-case hex padded to an even digit count: "abc" has three digits and
// becomes "0ABC", and "0" becomes "00". Longer even-length values pass through unchanged apart
// from case.
TEST(OpenSslFunctions, SerialNumbersHaveAnEvenNumberOfDigits)
{
    struct Case {
        const char* hex;
        const char* expected;
    } cases[] = {{"1003", "1003"}, {"abc", "0ABC"}, {"0", "00"}, {"1", "01"}, {"ffeeddccbbaa99887766554433221100", "FFEEDDCCBBAA99887766554433221100"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        BIGNUM* bn = nullptr;
        // BN_hex2bn returns the number of hex digits it parsed, and 0 on failure.
        ASSERT_GT(BN_hex2bn(&bn, c.hex), 0);
        ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
        EXPECT_EQ(kiv::serial2QString(serial), QLatin1String(c.expected));
        ASN1_INTEGER_free(serial);
        BN_free(bn);
    }
    KIV_REQUIRE_PKI();
    Cert server = load("server.pem");
    QByteArray out = kivtest::runOpenssl({QStringLiteral("x509"), QStringLiteral("-noout"), QStringLiteral("-serial"), QStringLiteral("-in"), Pki::instance().path(QStringLiteral("server.pem"))});
    // getSerialNumber must match what the openssl command prints after '=' for the same
    // certificate.
    EXPECT_EQ(kiv::getSerialNumber(server.get()), QString::fromLatin1(out.mid(out.indexOf('=') + 1).trimmed()));
}

// RFC 5280 maps two-digit UTCTime years 50–99 to 19xx and 00–49 to 20xx, so "50…" is 1950 and
// "49…" is 2049. Four-digit GeneralizedTime years are taken as written.
TEST(OpenSslFunctions, ValidityDatesAreUtcWithTheRfc5280Window)
{
    struct Case {
        const char* asn1;
        QDateTime expected;
    } cases[] = {
        {"990101123456Z", QDateTime(QDate(1999, 1, 1), QTime(12, 34, 56), Qt::UTC)},
        {"500630000000Z", QDateTime(QDate(1950, 6, 30), QTime(0, 0), Qt::UTC)},
        {"491231235959Z", QDateTime(QDate(2049, 12, 31), QTime(23, 59, 59), Qt::UTC)},
        {"20500101000000Z", QDateTime(QDate(2050, 1, 1), QTime(0, 0), Qt::UTC)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asn1);
        Cert cert(X509_new());
        // Only notBefore is set on a blank certificate; getCreationDate reads that field.
        ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), c.asn1), 1);
        QDateTime got = kiv::getCreationDate(cert.get());
        EXPECT_EQ(got, c.expected);
        // QDateTime equality compares instants, so a local-time result could still pass the
        // previous check. This one also pins the time spec to UTC.
        EXPECT_EQ(got.timeSpec(), Qt::UTC);
    }
    // A null certificate gives an invalid QDateTime rather than a default date.
    EXPECT_FALSE(kiv::getExpirationDate(nullptr).isValid());

    KIV_REQUIRE_PKI();
    Cert expired = load("expired.pem");
    EXPECT_EQ(kiv::getCreationDate(expired.get()), QDateTime(QDate(2020, 1, 1), QTime(0, 0), Qt::UTC));
    EXPECT_EQ(kiv::getExpirationDate(expired.get()), QDateTime(QDate(2021, 1, 1), QTime(0, 0), Qt::UTC));
}

// Looks up subject, issuer and extension fields by OID, along with extended key usage, the CA flag
// and issuer name digests, on three PKI certificates.
TEST(OpenSslFunctions, NameFieldsExtensionsAndOids)
{
    KIV_REQUIRE_PKI();
    Cert server = load("server.pem");
    Cert machine = load("machine.pem");
    Cert ca = load("ca.pem");
    ASSERT_TRUE(server && machine && ca);

    // getObj accepts both short names and dotted OIDs and returns new objects, which are freed
    // once the lookups are done.
    ASN1_OBJECT* cn = kiv::getObj(QStringLiteral("CN"));
    ASN1_OBJECT* dc = kiv::getObj(QStringLiteral("0.9.2342.19200300.100.1.25"));
    ASN1_OBJECT* custom = kiv::getObj(QStringLiteral("1.3.6.1.4.1.32473.1.2"));
    ASSERT_TRUE(cn && dc && custom);
    EXPECT_EQ(kiv::getOid(cn), QLatin1String("2.5.4.3"));
    EXPECT_EQ(kiv::getField(X509_get_subject_name(server.get()), cn), QLatin1String("localhost"));
    EXPECT_EQ(kiv::getField(X509_get_issuer_name(machine.get()), dc), QLatin1String("test"));
    // A field absent from the name gives a null string.
    EXPECT_TRUE(kiv::getField(X509_get_subject_name(server.get()), dc).isNull());
    EXPECT_EQ(kiv::getExtField(machine.get(), custom), QLatin1String("Kivora machine"));
    EXPECT_TRUE(kiv::getExtField(server.get(), custom).isNull());
    ASN1_OBJECT_free(cn);
    ASN1_OBJECT_free(dc);
    ASN1_OBJECT_free(custom);

    EXPECT_TRUE(kiv::extKeyUsageContains(machine.get(), QStringLiteral("1.3.6.1.4.1.32473.1.1")));
    EXPECT_TRUE(kiv::extKeyUsageContains(server.get(), QStringLiteral("1.3.6.1.5.5.7.3.2")));
    EXPECT_FALSE(kiv::extKeyUsageContains(server.get(), QStringLiteral("1.3.6.1.4.1.32473.1.1")));
    EXPECT_FALSE(kiv::extKeyUsageContains(ca.get(), QStringLiteral("1.3.6.1.5.5.7.3.1")));
    // An empty OID text never matches.
    EXPECT_FALSE(kiv::extKeyUsageContains(server.get(), QString()));

    EXPECT_TRUE(kiv::isaCA(ca.get()));
    EXPECT_FALSE(kiv::isaCA(server.get()));
    // Equal digests tie server.pem's issuer to ca.pem's subject, which is how the two certificates
    // are linked.
    EXPECT_EQ(kiv::getNameDigest(X509_get_issuer_name(server.get())), kiv::getNameDigest(X509_get_subject_name(ca.get())));

    LogCapture log;
    // Text that is neither a known name nor a dotted OID gives null and logs the text as given.
    EXPECT_EQ(kiv::getObj(QStringLiteral("no-such-oid")), nullptr);
    EXPECT_TRUE(log.text().contains(QLatin1String("Unknown OID: no-such-oid")));
}

// ERR_put_error pushes one entry onto the thread's error queue. sslErrors must prefix "OpenSSL: ",
// append each entry's reason followed by "; ", and empty the queue, so a second call returns just
// the prefix.
TEST(OpenSslFunctions, SslErrorsDrainsTheQueue)
{
    ERR_put_error(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE, __FILE__, __LINE__);
    QString text = kiv::sslErrors();
    EXPECT_TRUE(text.startsWith(QLatin1String("OpenSSL: "))) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1String("cert already in hash table; "))) << text.toStdString();
    EXPECT_EQ(ERR_peek_error(), 0UL);
    EXPECT_EQ(kiv::sslErrors(), QLatin1String("OpenSSL: "));
}

// Reads RSA and EC keys, an encrypted EC key with the right pass phrase, the wrong one and none,
// empty PKCS#12 data, and a PKCS#12 bundle holding the EC key.
TEST(OpenSslFunctions, PrivateKeysOfEveryKindAndForm)
{
    KIV_REQUIRE_PKI();
    Pki& pki = Pki::instance();
    QSslKey rsa = kiv::readPrivateKey(pki.read(QStringLiteral("server.key")));
    EXPECT_FALSE(rsa.isNull());
    EXPECT_EQ(rsa.algorithm(), QSsl::Rsa);
    QSslKey ec = kiv::readPrivateKey(pki.read(QStringLiteral("client.key")));
    EXPECT_FALSE(ec.isNull());
    EXPECT_EQ(ec.algorithm(), QSsl::Ec);

    QSslKey decrypted = kiv::readPrivateKey(pki.read(QStringLiteral("client_enc.key")), "secret-phrase");
    EXPECT_EQ(decrypted, ec);
    {
        LogCapture log;
        // With no pass phrase or a wrong one, the encrypted key yields a null key rather than an
        // exception.
        EXPECT_TRUE(kiv::readPrivateKey(pki.read(QStringLiteral("client_enc.key"))).isNull());
        EXPECT_TRUE(kiv::readPrivateKey(pki.read(QStringLiteral("client_enc.key")), "wrong").isNull());
        EXPECT_TRUE(kiv::privateKeyFromPKCS12(QByteArray()).isNull());
        EXPECT_TRUE(log.text().contains(QLatin1String("Cannot get the private key from PKCS12, no data")));
    }
    // The PKCS#12 bundle opened with its password must give the same EC key as client.key.
    EXPECT_EQ(kiv::privateKeyFromPKCS12(pki.read(QStringLiteral("client.p12")), "p12-pass"), ec);
}

// Key files pass only with no group or other bits: 0600 and 0400 pass, while 0644, 0640 and 0604
// fail. Certificates may be readable by everyone but not writable by group or others: 0644 passes,
// 0664 and 0646 fail.
TEST(FilePermission, KeyFilesMustBePrivateAndCertificatesNotWritable)
{
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("k.key"));
    const QString cert = dir.filePath(QStringLiteral("c.pem"));
    // Creates the two empty files; each temporary QFile closes its file when destroyed.
    QFile(key).open(QIODevice::WriteOnly);
    QFile(cert).open(QIODevice::WriteOnly);
    struct Case {
        // A reference is enough because key and cert outlive the case array.
        const QString& path;
        mode_t mode;
        bool isKey;
        bool allowed;
    } cases[] = {
        {key, 0600, true, true},   {key, 0400, true, true},   {key, 0644, true, false},
        {key, 0640, true, false},  {key, 0604, true, false},  {cert, 0644, false, true},
        {cert, 0664, false, false}, {cert, 0646, false, false},
    };
    for (const Case& c : cases) {
        // The mode is printed in base 8, so 0644 shows as "644".
        SCOPED_TRACE(QStringLiteral("%1 %2").arg(c.path).arg(c.mode, 0, 8).toStdString());
        ASSERT_EQ(::chmod(QFile::encodeName(c.path).constData(), c.mode), 0);
        LogCapture log;
        EXPECT_EQ(c.isKey ? kiv::check_key_file_permission(c.path) : kiv::check_certificate_file_permission(c.path), c.allowed);
        if (!c.allowed) {
            // The message shows the octal mode with a leading zero, for example "has mode 0644",
            // after the full path.
            EXPECT_TRUE(log.text().contains(QStringLiteral("file %1 has mode 0%2").arg(c.path).arg(c.mode, 0, 8))) << log.text().toStdString();
        }
    }
    // A key file that does not exist passes the permission check.
    EXPECT_TRUE(kiv::check_key_file_permission(dir.filePath(QStringLiteral("missing.key"))));
}
