// Identities from [Identity] / [Identity.KIV2KIV] and the TLS configuration they fill.
#include "tls/CertificateConfiguration.h"
#include "tls/IdentityFactory.h"
#include "tls/OpenSslFunctions.h"
#include "TlsTestSupport.h"

#include <QSslConfiguration>

#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

using kivtest::Configuration;
using kivtest::LogCapture;
using kivtest::MachineStores;
using kivtest::Pki;

namespace {

// Takes ownership of cert and frees it whatever the result, so a certificate pointer can be passed
// straight in. A null pointer yields a null QString, which never equals a real fingerprint.
QString fingerprintOf(X509* cert)
{
    QString text = cert ? kiv::getFingerprint(cert) : QString();
    X509_free(cert);
    return text;
}

// Expected fingerprint of a test PKI file, taken through the QSslCertificate overload, so the
// identity's certificate is checked against an independent parse of the same file.
QString pkiFingerprint(const QString& name)
{
    return kiv::getFingerprint(QSslCertificate(Pki::instance().read(name)));
}

// Expected key, read from the PKI file with no pass phrase; identity keys are compared against it.
QSslKey pkiKey(const QString& name)
{
    return kiv::readPrivateKey(Pki::instance().read(name));
}

// Files given to every configuration built for the server identity; the file: values in the
// sections name them without any directory.
const QStringList SERVER_FILES = {QStringLiteral("server.pem"), QStringLiteral("server.key"), QStringLiteral("ca.pem")};

} // namespace

// Each case is the body of a lone [Identity] section. The factory must classify it by its schema
// (file, lookup or hash). For malformed input it must report SourceUndefined and log the reason: a
// schema with no colon, an empty hash, an unknown lookup name or schema, an unknown key, or a
// quoted empty value.
TEST(Identity, SectionGrammar)
{
    KIV_REQUIRE_PKI();
    struct Case {
        const char* section;
        kiv::IdentityFactory::IdentitySource source;
        const char* message;
    } cases[] = {
        {"certificate = file:server.pem\nprivate_key = file:server.key\n", kiv::IdentityFactory::SourceFile, nullptr},
        {"private_key = lookup:active_directory_domain\n", kiv::IdentityFactory::SourceActiveDirectory, nullptr},
        {"certificate = hash:01:02\n", kiv::IdentityFactory::SourceHash, nullptr},
        {"certificate = file\n", kiv::IdentityFactory::SourceUndefined, "Unexpected value in Identity section for certificate. Value = file"},
        {"certificate = hash:\n", kiv::IdentityFactory::SourceUndefined, "The certificate fingerprint/hash is empty"},
        {"certificate = lookup:ldap\n", kiv::IdentityFactory::SourceUndefined, "Identity section has unknown value 'ldap' defined for lookup"},
        {"certificate = ftp:x\n", kiv::IdentityFactory::SourceUndefined, "Unknown schema 'ftp' in Identity section"},
        {"colour = blue\n", kiv::IdentityFactory::SourceUndefined, "Identity section contains unknown key colour"},
        {"certificate = \"\"\n", kiv::IdentityFactory::SourceUndefined, "Identity section has no value for certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        Configuration conf(QStringLiteral("[Identity]\n") + QLatin1String(c.section), SERVER_FILES);
        ASSERT_TRUE(conf.ok);
        // Capture begins before the factory is built, so messages logged while it reads the
        // section are caught.
        LogCapture log;
        kiv::IdentityFactory factory(kiv::IdentityCtx::DefaultIdentity);
        EXPECT_EQ(factory.getIdentitySource(), c.source);
        // A rejected section must log its own error. Asking for the identity anyway must then fall
        // back to the empty default identity instead of failing, which the second message shows.
        if (c.message) {
            EXPECT_TRUE(log.text().contains(QLatin1String(c.message))) << log.text().toStdString();
            (void)factory.getKivIdentity();
            EXPECT_TRUE(log.text().contains(QLatin1String("Returning default empty Identity.")));
        }
    }
}

// Covers three things: bare file: names resolve to the configuration's files, the KIV2KIV section
// opens an encrypted key with its pass phrase, and a key file readable by group and others is
// refused.
TEST(Identity, FileIdentityResolvesRelativePathsAndChecksTheKeyFile)
{
    KIV_REQUIRE_PKI();
    Configuration conf(QStringLiteral("[Identity]\ncertificate = file:server.pem\nprivate_key = file:server.key\n"
                                      "[Identity.KIV2KIV]\ncertificate = file:client.pem\nprivate_key = file:client_enc.key\n"
                                      "private_key_passphrase = secret-phrase\n"),
                       SERVER_FILES + QStringList({QStringLiteral("client.pem"), QStringLiteral("client_enc.key")}));
    ASSERT_TRUE(conf.ok);
    {
        kiv::IdentityFactory factory(kiv::IdentityCtx::DefaultIdentity);
        const kiv::KivIdentity& id = factory.getKivIdentity();
        EXPECT_EQ(fingerprintOf(id.getCertificate()), pkiFingerprint(QStringLiteral("server.pem")));
        // The file identity's hash is the same colon-separated text as the fingerprint, held as
        // bytes, hence the toLatin1 comparison.
        EXPECT_EQ(id.getCertHash(), pkiFingerprint(QStringLiteral("server.pem")).toLatin1());
        EXPECT_EQ(id.getPrivateKey(), pkiKey(QStringLiteral("server.key")));
    }
    {
        // An encrypted EC key opened with the configured pass phrase.
        kiv::IdentityFactory factory(kiv::IdentityCtx::Kiv2KivIdentity);
        // The expected key is the unencrypted client.key, so equality shows the encrypted file
        // yielded that same key.
        EXPECT_EQ(factory.getKivIdentity().getPrivateKey(), pkiKey(QStringLiteral("client.key")));
    }
    // Sets mode 0644 (read for group and others) on the key file. A new factory must then return a
    // null key and log both the mode and the failed permission check for the full path.
    ASSERT_TRUE(QFile::setPermissions(conf.path(QStringLiteral("server.key")), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    kiv::IdentityFactory factory(kiv::IdentityCtx::DefaultIdentity);
    LogCapture log;
    EXPECT_TRUE(factory.getKivIdentity().getPrivateKey().isNull());
    const QString keyPath = conf.path(QStringLiteral("server.key"));
    EXPECT_TRUE(log.text().contains(QStringLiteral("Key file %1 has mode 0644").arg(keyPath))) << log.text().toStdString();
    EXPECT_TRUE(log.text().contains(QStringLiteral("Cannot read private key from file %1. Permission check failed").arg(keyPath)));
}

// With no [Identity.KIV2KIV] section, the KIV2KIV factory uses [Identity] instead. It reports the
// file source from that section and logs the fallback.
TEST(Identity, EmptyKiv2KivSectionFallsBackToIdentity)
{
    KIV_REQUIRE_PKI();
    Configuration conf(QStringLiteral("[Identity]\ncertificate = file:server.pem\nprivate_key = file:server.key\n"), SERVER_FILES);
    ASSERT_TRUE(conf.ok);
    LogCapture log;
    kiv::IdentityFactory factory(kiv::IdentityCtx::Kiv2KivIdentity);
    EXPECT_EQ(factory.getIdentitySource(), kiv::IdentityFactory::SourceFile);
    EXPECT_TRUE(log.text().contains(QLatin1String("Cannot find Identity for the Socket Context Identity.KIV2KIV. Using the default \"Identity\"")));
}

// The My store holds two certificate/key pairs. A domain lookup must pick machine.pem, while a
// hash must pick machine_old.pem by its fingerprint. A bare fingerprint with no separators must
// find nothing.
TEST(Identity, StoreIdentitiesByDomainAndByFingerprint)
{
    KIV_REQUIRE_PKI();
    MachineStores machine;
    // The issuing CA goes into the ca store, next to the two identities placed in My.
    machine.add(QStringLiteral("ca"), QStringLiteral("dca.pem"));
    for (const char* name : {"machine.pem", "machine.key", "machine_old.pem", "machine_old.key"})
        machine.add(QStringLiteral("My"), QLatin1String(name));

    const QString oldPrint = pkiFingerprint(QStringLiteral("machine_old.pem"));
    {
        Configuration conf(QStringLiteral("[Identity]\ncertificate = lookup:active_directory_domain\n"));
        ASSERT_TRUE(conf.ok);
        kiv::IdentityFactory factory(kiv::IdentityCtx::DefaultIdentity);
        const kiv::KivIdentity& id = factory.getKivIdentity();
        EXPECT_EQ(fingerprintOf(id.getCertificate()), pkiFingerprint(QStringLiteral("machine.pem")));
        EXPECT_EQ(id.getPrivateKey(), pkiKey(QStringLiteral("machine.key")));
        // Unlike the file identity, the hash here is compared only after fingerprintText turns it
        // into the colon form that pkiFingerprint returns.
        EXPECT_EQ(kiv::fingerprintText(id.getCertHash()), pkiFingerprint(QStringLiteral("machine.pem")));
    }
    {
        // Lower-case pairs separated by blanks name the certificate whose fingerprint they are.
        QString spaced = oldPrint.toLower().replace(QLatin1Char(':'), QLatin1Char(' '));
        // The value is quoted because the spaced fingerprint contains blanks.
        Configuration conf(QStringLiteral("[Identity]\ncertificate = \"hash:%1\"\n").arg(spaced));
        ASSERT_TRUE(conf.ok);
        kiv::IdentityFactory factory(kiv::IdentityCtx::DefaultIdentity);
        const kiv::KivIdentity& id = factory.getKivIdentity();
        EXPECT_EQ(fingerprintOf(id.getCertificate()), oldPrint);
        EXPECT_EQ(id.getPrivateKey(), pkiKey(QStringLiteral("machine_old.key")));
        EXPECT_EQ(kiv::fingerprintText(id.getCertHash()), oldPrint);
    }
    {
        // Strips the colons, leaving one run of 40 hex digits. The factory must then return no
        // certificate and log the hash exactly as written.
        QString bare = oldPrint;
        bare.remove(QLatin1Char(':'));
        Configuration conf(QStringLiteral("[Identity]\ncertificate = hash:%1\n").arg(bare));
        ASSERT_TRUE(conf.ok);
        LogCapture log;
        kiv::IdentityFactory factory(kiv::IdentityCtx::DefaultIdentity);
        EXPECT_EQ(factory.getKivIdentity().getCertificate(), nullptr);
        EXPECT_TRUE(log.text().contains(QStringLiteral("Certificate not found in the SYSTEM store. Hash: ") + bare));
    }
}

// createKivIdentityCertificateConfiguration combines [Identity] with [Trust Store]. configure
// either fills the QSslConfiguration or throws std::runtime_error with a fixed message naming the
// part that is missing.
TEST(Identity, CertificateConfigurationFillsTlsSettings)
{
    KIV_REQUIRE_PKI();
    const QString identity = QStringLiteral("[Identity]\ncertificate = file:server.pem\nprivate_key = file:server.key\n");
    {
        // Two trust entries: a valid CA under MY_CA and an expired one under old. Only the first
        // may reach the CA list.
        Configuration conf(identity + QStringLiteral("[Trust Store]\nMY_CA/certificate = file:ca.pem\nold/certificate = file:expired.pem\n"),
                           SERVER_FILES + QStringList({QStringLiteral("expired.pem")}));
        ASSERT_TRUE(conf.ok);
        std::unique_ptr<kiv::CertificateConfiguration> config(kiv::createKivIdentityCertificateConfiguration(kiv::IdentityCtx::DefaultIdentity));
        QSslConfiguration ssl;
        LogCapture log;
        ASSERT_NO_THROW(config->configure(ssl));
        EXPECT_EQ(kiv::getFingerprint(ssl.localCertificate()), pkiFingerprint(QStringLiteral("server.pem")));
        EXPECT_EQ(ssl.privateKey(), pkiKey(QStringLiteral("server.key")));
        // MY_CA once as a trusted CA and once as the own CA; the expired CA is left out.
        QStringList cas;
        for (const QSslCertificate& c : ssl.caCertificates())
            cas << kiv::getFingerprint(c);
        // The list order is compared as well, so the same fingerprint must appear exactly twice
        // and nothing else may follow.
        EXPECT_EQ(cas, QStringList({pkiFingerprint(QStringLiteral("ca.pem")), pkiFingerprint(QStringLiteral("ca.pem"))}));
        EXPECT_TRUE(log.text().contains(QLatin1String("skipping invalid certificate for trusted CA old")));
    }
    // Each configuration lacks one part: the trust store, the private key, or a readable
    // certificate value. configure must throw, and the exact message tells which part is missing.
    struct Case {
        QString ini;
        const char* error;
    } cases[] = {
        {identity, "no CA certificate found for SSL configuration. Check Trust Store section in KIV configuration for MY_CA (CA alias)."},
        {QStringLiteral("[Identity]\ncertificate = file:server.pem\n[Trust Store]\nMY_CA/certificate = file:ca.pem\n"),
         "cannot get private key for SSL configuration.  Check Identity section in KIV configuration for private_key."},
        {QStringLiteral("[Identity]\ncertificate = file\n"),
         "no certificate found for SSL configuration. Check Identity section in KIV configuration for certificate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Configuration conf(c.ini, SERVER_FILES);
        ASSERT_TRUE(conf.ok);
        std::unique_ptr<kiv::CertificateConfiguration> config(kiv::createKivIdentityCertificateConfiguration(kiv::IdentityCtx::DefaultIdentity));
        QSslConfiguration ssl;
        LogCapture log;
        try {
            config->configure(ssl);
            // Reached only if configure returned normally. An exception of another type escapes
            // the catch and fails the test on its own.
            ADD_FAILURE() << "configure did not throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}
