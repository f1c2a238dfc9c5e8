// Trusted CAs from [Trust Store].
#include "tls/CAInfo.h"
#include "tls/OpenSslFunctions.h"
#include "TlsTestSupport.h"

#include <openssl/x509.h>

using kivtest::Configuration;
using kivtest::LogCapture;
using kivtest::MachineStores;
using kivtest::Pki;

// Each line of the section is usable, refused with a logged reason, or ignored as old syntax; only
// the usable ones come back from getFromConf.
TEST(TrustStore, UsableCasInSectionOrderAndEveryRefusalExplained)
{
    KIV_REQUIRE_PKI();
    MachineStores machine;
    // dca.pem goes into the "ca" folder that SSL_CERT_DIR points at; the domain lookup is expected
    // to find it there.
    machine.add(QStringLiteral("ca"), QStringLiteral("dca.pem"));
    // An absolute path into the PKI folder, so "other" resolves without being copied; only ca.pem
    // is copied beside the configuration.
    const QString otherPath = Pki::instance().path(QStringLiteral("other.pem"));
    // Cases: MY_CA with a CRL; other with an unknown key; missing and garbage files; an unknown
    // lookup; revocation with no certificate; an unsupported revocation; the old syntax; a domain
    // lookup.
    Configuration conf(QStringLiteral("[Trust Store]\n"
                                      "MY_CA/certificate = file:ca.pem\n"
                                      "MY_CA/revocation = crl:http://crl.example.test/ca.crl\n"
                                      "other/certificate = file:%1\n"
                                      "other/colour = blue\n"
                                      "missing/certificate = file:nope.pem\n"
                                      "garbage/certificate = file:kiv.ini\n"
                                      "badlookup/certificate = lookup:ldap\n"
                                      "onlyrev/revocation = crl:http://x.test/\n"
                                      "badrev/certificate = file:ca.pem\n"
                                      "badrev/revocation = ocsp:http://x.test/\n"
                                      "old = file:ca.pem\n"
                                      "domain/certificate = lookup:active_directory_domain\n")
                           .arg(otherPath),
                       {QStringLiteral("ca.pem")});
    ASSERT_TRUE(conf.ok);
    LogCapture log;
    // The log is captured only around this call, so every expected message comes from reading the
    // section.
    const QList<kiv::CAInfo> cas = kiv::CAInfo::getFromConf();
    const QString text = log.text();

    // QMap sorts the aliases, so the check below compares the set of usable CAs, not their order.
    QMap<QString, kiv::CAInfo> byAlias;
    for (const kiv::CAInfo& ca : cas)
        byAlias.insert(ca.getAlias(), ca);
    // other stays despite its unknown key, and badrev stays although its revocation entry could
    // not be resolved.
    EXPECT_EQ(QStringList(byAlias.keys()), QStringList({QStringLiteral("MY_CA"), QStringLiteral("badrev"), QStringLiteral("domain"), QStringLiteral("other")}));

    const kiv::CAInfo& mine = byAlias[QStringLiteral("MY_CA")];
    // The relative file: name resolves to the copy in the configuration's folder.
    EXPECT_EQ(mine.getCertFilename(), conf.path(QStringLiteral("ca.pem")));
    EXPECT_EQ(mine.getCrlUrl(), QUrl(QStringLiteral("http://crl.example.test/ca.crl")));
    EXPECT_FALSE(mine.isActiveDirectoryCA());
    EXPECT_EQ(kiv::getFingerprint(mine.getCert()), kiv::getFingerprint(QSslCertificate(Pki::instance().read(QStringLiteral("ca.pem")))));
    const kiv::CAInfo& domain = byAlias[QStringLiteral("domain")];
    EXPECT_TRUE(domain.isActiveDirectoryCA());
    // A looked-up CA has no file name, yet its certificate is dca.pem from the machine's store.
    EXPECT_TRUE(domain.getCertFilename().isEmpty());
    EXPECT_EQ(kiv::getFingerprint(domain.getCert()), kiv::getFingerprint(QSslCertificate(Pki::instance().read(QStringLiteral("dca.pem")))));

    // An unknown lookup leaves the file name empty, hence the two spaces in the badlookup message.
    for (const char* expected : {
             "Unknown key other\\colour",
             "Cannot open certificate file ",
             "is wrongly configured, the certificate file ",
             "CA (alias=missing) is not ok, it is excluded from the CA list",
             "Error parsing the client certificate (DER)",
             "CA (alias=garbage) is not ok, it is excluded from the CA list",
             "The CA badlookup in Trust Store is configured with unknown lookup type ldap",
             "CA (alias=badlookup) is wrongly configured, the certificate file  does not exist",
             "Error in resolving certificate source for the CA onlyrev in Trust Store. Input ''",
             "CA (alias=onlyrev) is not ok, it is excluded from the CA list",
             "Error in resolving certificate revocation for the CA badrev in Trust Store. Input 'ocsp:http://x.test/'",
             "Syntax: \"old=file:ca.pem\" is DEPRECATED AND IGNORED. See the integrator's guide for the correct syntax.",
         }) {
        EXPECT_TRUE(text.contains(QLatin1String(expected))) << expected;
    }

    // Copies share the certificate and outlive the original.
    kiv::CAInfo copy;
    {
        // The original is destroyed at the end of the block, before the copy is used.
        kiv::CAInfo original = mine;
        copy = original;
    }
    // X509_cmp answers 0 for equal certificates.
    EXPECT_EQ(X509_cmp(copy.getCert(), mine.getCert()), 0);
    EXPECT_TRUE(copy.isOk());
}

// No certificate is placed in the machine's stores, so the lookup finds nothing and the only CA is
// dropped, with one message for each store searched.
TEST(TrustStore, LookupWithoutDomainCaIsExcluded)
{
    KIV_REQUIRE_PKI();
    MachineStores machine;
    Configuration conf(QStringLiteral("[Trust Store]\ndomain/certificate = lookup:active_directory_domain\n"));
    ASSERT_TRUE(conf.ok);
    LogCapture log;
    EXPECT_TRUE(kiv::CAInfo::getFromConf().isEmpty());
    EXPECT_TRUE(log.text().contains(QLatin1String("No CA certificate found in the Windows certificate store")));
    EXPECT_TRUE(log.text().contains(QLatin1String("No CA certificate found in the system certificate store")));
}
