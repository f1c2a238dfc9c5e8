// The certificate stores on folders: searches, keys, chains and revocation lists.
#include "tls/OpenSslFunctions.h"
#include "TlsTestSupport.h"
#include "platform/ActiveDirectory.h"
#include "tls/CertRevocation.h"
#include "tls/CertStore.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

using kivtest::LogCapture;
using kivtest::MachineStores;
using kivtest::Pki;

namespace {

// Loads the named file from the test PKI and wraps the certificate in a TCertContext.
kiv::TCertContext context(const QString& pkiName)
{
    return kiv::TCertContext(kiv::loadCert(Pki::instance().path(pkiName)));
}

// Returns the subject as getSubjectName fills it in; the call's own result is ignored.
QString subjectOf(const kiv::TCertContext& ctx)
{
    QString name;
    kiv::getSubjectName(ctx, name);
    return name;
}

} // namespace

TEST(ActiveDirectory, DomainFromTheResolverConfiguration)
{
    // The domain comes from the machine setup, which starts with example.test according to the
    // first check.
    MachineStores machine;
    EXPECT_EQ(kiv::AD::getDomainName(), QLatin1String("example.test"));
    EXPECT_TRUE(kiv::AD::isLocalComputerJoinedToADomain());
    // A trailing dot is dropped from the configured domain.
    machine.setDomain(QStringLiteral("corp.example."));
    EXPECT_EQ(kiv::AD::getDomainName(), QLatin1String("corp.example"));
}

TEST(CertStore, ReadsPemDerAndBundlesOnceEach)
{
    KIV_REQUIRE_PKI();
    MachineStores machine;
    machine.add(QStringLiteral("ca"), QStringLiteral("ca.pem"));
    // The same certificate under a second file name; the store must still list it only once.
    machine.add(QStringLiteral("ca"), QStringLiteral("ca.pem"), QStringLiteral("0a1b2c3d.0"));
    // A DER-encoded certificate placed next to the PEM ones.
    machine.add(QStringLiteral("ca"), QStringLiteral("server.der"));
    machine.add(QStringLiteral("ca"), QStringLiteral("crl.pem"));
    QFile bundle(machine.path(QStringLiteral("ca/bundle.crt")));
    ASSERT_TRUE(bundle.open(QIODevice::WriteOnly));
    // The bundle holds two PEM certificates, the second a repeat of ca.pem.
    bundle.write(Pki::instance().read(QStringLiteral("other.pem")) + Pki::instance().read(QStringLiteral("ca.pem")));
    bundle.close();

    // The store named CA reads the ca folder, so the files added above are what it finds.
    kiv::CertStore store(QStringLiteral("CA"), kiv::CertStore::SystemStore);
    ASSERT_TRUE(store.open());
    QStringList subjects;
    for (const kiv::TCertContext& ctx : store.certificates())
        subjects << subjectOf(ctx);
    // Kiv Test CA appears once despite three copies, Kiv Other CA comes from the bundle and
    // localhost from the DER file, in exactly this order.
    EXPECT_EQ(subjects, QStringList({QStringLiteral("Kiv Test CA"), QStringLiteral("Kiv Other CA"), QStringLiteral("localhost")}));
    // crl.pem is counted as a revocation list, not as a certificate.
    EXPECT_EQ(store.crls().size(), 1u);

    kiv::CertStore memory(QStringLiteral("MemStore"), kiv::CertStore::MemoryStore);
    // Adding to a memory store fails before it is opened.
    EXPECT_FALSE(memory.addCertContextToStore(context(QStringLiteral("ca.pem"))));
    ASSERT_TRUE(memory.open());
    EXPECT_TRUE(memory.addCertContextToStore(context(QStringLiteral("ca.pem"))));
    // Adding the same certificate twice succeeds both times but leaves a single entry.
    EXPECT_TRUE(memory.addCertContextToStore(context(QStringLiteral("ca.pem"))));
    EXPECT_EQ(memory.certificates().size(), 1);

    kiv::CertStore missing(QStringLiteral("Nothing"), kiv::CertStore::SystemStore);
    EXPECT_TRUE(missing.open()) << "a personal store that has no folder yet is empty";
    EXPECT_TRUE(missing.certificates().isEmpty());
}

// A store is read once and kept while its folders stay as they were: every change of a file it
// read, of a folder's entries, of a file's permissions or of a file a link points to shows at
// the next opening.
TEST(CertStore, ReadAgainWhenAFileOfItsFoldersChanges)
{
    KIV_REQUIRE_PKI();
    MachineStores machine;
    // Opens a new store on each call, so every call sees the files as they are now.
    const auto subjects = [](const QString& name) {
        kiv::CertStore store(name, kiv::CertStore::SystemStore);
        EXPECT_TRUE(store.open());
        QStringList list;
        for (const kiv::TCertContext& ctx : store.certificates())
            list << subjectOf(ctx);
        return list;
    };
    const auto overwrite = [](const QString& path, const QString& pkiName) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(Pki::instance().read(pkiName));
    };
    const QString anchor = machine.add(QStringLiteral("ca"), QStringLiteral("ca.pem"), QStringLiteral("anchor.pem"));
    EXPECT_EQ(subjects(QStringLiteral("CA")), QStringList{QStringLiteral("Kiv Test CA")});
    // Root reads the same ca folder as CA, according to this check.
    EXPECT_EQ(subjects(QStringLiteral("Root")), QStringList{QStringLiteral("Kiv Test CA")});
    // Overwriting in place changes the content under the same name, and the next opening must show
    // the change.
    overwrite(anchor, QStringLiteral("other.pem"));
    EXPECT_EQ(subjects(QStringLiteral("CA")), QStringList{QStringLiteral("Kiv Other CA")});
    QFile::remove(anchor);
    // Removing the only file leaves the store empty.
    EXPECT_TRUE(subjects(QStringLiteral("CA")).isEmpty());

    // Through a link to a folder the store does not name.
    QDir(machine.path(QString())).mkpath(QStringLiteral("elsewhere"));
    const QString target = machine.path(QStringLiteral("elsewhere/target.pem"));
    overwrite(target, QStringLiteral("ca.pem"));
    // A link from the ca folder to a file in elsewhere; a change to the target must show even
    // though the link itself stays the same.
    ASSERT_TRUE(QFile::link(target, machine.path(QStringLiteral("ca/link.pem"))));
    EXPECT_EQ(subjects(QStringLiteral("CA")), QStringList{QStringLiteral("Kiv Test CA")});
    overwrite(target, QStringLiteral("other.pem"));
    EXPECT_EQ(subjects(QStringLiteral("CA")), QStringList{QStringLiteral("Kiv Other CA")});

    // A personal file that others may write stops counting.
    const QString mine = machine.add(QStringLiteral("My"), QStringLiteral("server.pem"));
    EXPECT_EQ(subjects(QStringLiteral("My")), QStringList{QStringLiteral("localhost")});
    // Mode 0664 makes the personal file writable by its group, which must make it stop counting.
    ASSERT_EQ(::chmod(QFile::encodeName(mine).constData(), 0664), 0);
    LogCapture log;
    EXPECT_TRUE(subjects(QStringLiteral("My")).isEmpty());
}

TEST(CertStore, DomainCaSearch)
{
    KIV_REQUIRE_PKI();
    // Each case gives the files in the ca folder, the domain, the expected return of getCACert,
    // the subject it should hold, and a log line expected when checks fail.
    struct Case {
        QStringList files;
        const char* domain;
        bool result;
        const char* found;  // subject, or null when nothing is held
        const char* message;
    } cases[] = {
        {{"dca_old.pem", "dca.pem", "ca.pem"}, "example.test", true, "Example CA", nullptr},
        {{"dca.pem", "dca_old.pem"}, "example.test", true, "Example CA", nullptr},
        {{"dca_old.pem", "dca.pem", "dca_notca.pem"}, "example.test", false, "Example Not CA", "The Subject type of the CA certificate is not CA"},
        {{"ca.pem", "server.pem"}, "example.test", true, nullptr, nullptr},
        {{"dca.pem"}, "other.test", true, nullptr, nullptr},
    };
    // With an older and a newer domain CA, either order gives Example CA; a domain certificate
    // that is not a CA fails the search yet is still handed back; with no domain CA, or in another
    // domain, the search succeeds with nothing held.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.files.join(QLatin1Char(' ')).toStdString() + " " + c.domain);
        // A new machine setup for each case, so files from earlier cases do not remain.
        MachineStores machine;
        machine.setDomain(QLatin1String(c.domain));
        for (const QString& f : c.files)
            machine.add(QStringLiteral("ca"), f);
        kiv::CertStore store(QStringLiteral("CA"), kiv::CertStore::SystemStore);
        ASSERT_TRUE(store.open());
        kiv::TCertContext ca;
        LogCapture log;
        EXPECT_EQ(store.getCACert(ca), c.result);
        if (c.found)
            EXPECT_EQ(subjectOf(ca), QLatin1String(c.found));
        else
            EXPECT_TRUE(ca.isNull());
        if (c.message) {
            EXPECT_TRUE(log.text().contains(QLatin1String(c.message)));
            EXPECT_TRUE(log.text().contains(QLatin1String("CA certifiate found, but fails to match required checks")));
        }
    }
    kiv::CertStore closed(QStringLiteral("CA"), kiv::CertStore::SystemStore);
    kiv::TCertContext ca;
    // A store that was never opened finds no CA.
    EXPECT_FALSE(closed.getCACert(ca));
}

TEST(CertStore, MachineCertificateSearch)
{
    KIV_REQUIRE_PKI();
    MachineStores machine;
    machine.add(QStringLiteral("ca"), QStringLiteral("dca.pem"));
    kiv::TCertContext ca = context(QStringLiteral("dca.pem"));
    {
        kiv::CertStore empty(QStringLiteral("My"), kiv::CertStore::SystemStore);
        ASSERT_TRUE(empty.open());
        kiv::TCertContext found;
        LogCapture log;
        // An empty My store still returns true, with nothing found and a log line written.
        EXPECT_TRUE(empty.getCert(ca, found));
        EXPECT_TRUE(found.isNull());
        EXPECT_TRUE(log.text().contains(QLatin1String("Cannot find the machine certificate in the store")));
    }
    // Each certificate is added together with its key file; the test expects machine.example.test
    // to be chosen among them.
    for (const char* name : {"machine", "machine_old", "machine_noeku", "server"}) {
        machine.add(QStringLiteral("My"), QLatin1String(name) + QStringLiteral(".pem"));
        machine.add(QStringLiteral("My"), QLatin1String(name) + QStringLiteral(".key"));
    }
    kiv::CertStore my(QStringLiteral("My"), kiv::CertStore::SystemStore);
    ASSERT_TRUE(my.open());
    kiv::TCertContext found;
    {
        LogCapture log;
        EXPECT_TRUE(my.getCert(ca, found));
        EXPECT_TRUE(log.text().contains(QLatin1String("Not all required OIDs were found in the certificate.\n")))
            << "the newer certificate without the maker's usage is passed over";
    }
    EXPECT_EQ(subjectOf(found), QLatin1String("machine.example.test"));
    QSslKey key = my.getPrivateKey(found);
    EXPECT_FALSE(key.isNull());
    // The key obtained from the store equals the one read straight from machine.key.
    EXPECT_EQ(key, kiv::readPrivateKey(Pki::instance().read(QStringLiteral("machine.key"))));

    // The same key readable by everyone is refused.
    ASSERT_EQ(::chmod(QFile::encodeName(found.keyFile()).constData(), 0644), 0);
    {
        LogCapture log;
        EXPECT_TRUE(my.getPrivateKey(found).isNull());
        EXPECT_TRUE(log.text().contains(QStringLiteral("Key file %1 has mode 0644").arg(found.keyFile())));
    }

    // A CA the machine does not trust: the chain cannot be built.
    MachineStores untrusted;
    untrusted.add(QStringLiteral("My"), QStringLiteral("machine.pem"));
    kiv::CertStore my2(QStringLiteral("My"), kiv::CertStore::SystemStore);
    ASSERT_TRUE(my2.open());
    LogCapture log;
    kiv::TCertContext none;
    // getCert returns false here, unlike the empty store, which returned true with nothing found.
    EXPECT_FALSE(my2.getCert(ca, none));
    EXPECT_TRUE(log.text().contains(QLatin1String("Certificate chain trust error. Chain trust status = ")));
}

TEST(CertRevocation, RevokedCertificatesAreFoundInTheMachinesLists)
{
    KIV_REQUIRE_PKI();
    MachineStores machine;
    // revoked.pem with its issuer ca.pem as the chain; status.index points at the chain entry the
    // status is about.
    const QList<kiv::TCertContext> revoked = {context(QStringLiteral("revoked.pem")), context(QStringLiteral("ca.pem"))};
    // server.pem appears twice, so a repeated entry alone does not fail the check.
    const QList<kiv::TCertContext> good = {context(QStringLiteral("server.pem")), context(QStringLiteral("server.pem")), context(QStringLiteral("ca.pem"))};
    kiv::RevocationStatus status;

    // With nothing in the CRL folder the check fails with NoRevocationCheck at index 0.
    EXPECT_FALSE(kiv::verifyRevocation(revoked, status)) << "no list at all";
    EXPECT_EQ(status.error, kiv::RevocationStatus::NoRevocationCheck);
    EXPECT_EQ(status.index, 0);

    machine.add(QStringLiteral("CRL"), QStringLiteral("crl.pem"));
    EXPECT_FALSE(kiv::verifyRevocation(revoked, status));
    EXPECT_EQ(status.error, kiv::RevocationStatus::Revoked);
    EXPECT_EQ(status.index, 0);
    EXPECT_EQ(status.reason, 1) << "key compromise";

    // With the list present, the unrevoked server.pem passes.
    EXPECT_TRUE(kiv::verifyRevocation(good, status));
    // The issuer may also come from the store "CA" instead of the chain.
    machine.add(QStringLiteral("ca"), QStringLiteral("ca.pem"));
    // A chain of one: the issuer needed to check the list comes from the CA store.
    EXPECT_FALSE(kiv::verifyRevocation({context(QStringLiteral("revoked.pem"))}, status));
    EXPECT_EQ(status.error, kiv::RevocationStatus::Revoked);
    // A list signed by another key does not count.
    EXPECT_FALSE(kiv::verifyRevocation({context(QStringLiteral("stranger.pem")), context(QStringLiteral("other.pem"))}, status));
    // A list that cannot be verified gives NoRevocationCheck, not Revoked.
    EXPECT_EQ(status.error, kiv::RevocationStatus::NoRevocationCheck);
}
