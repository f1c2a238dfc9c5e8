// TLS client connections on a configuration's shared client context against the openssl
// command's server: the peer judged as the configuration's sockets judge it, the host's name
// sent and checked, and the context shared until the identity's files change.
#include "log/Logger.h"
#include "runtime/MainEventLoop.h"
#include "tls/OpenSslFunctions.h"
#include "tls/OpenSslPtr.h"
#include "tls/SslSocketConfiguration.h"
#include "tls/TlsClientConnection.h"
#include "tls/TlsClientContext.h"
#include "EventPump.h"
#include "TlsTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>

#include <functional>
#include <memory>

using kivtest::Configuration;
using kivtest::LogCapture;
using kivtest::MachineStores;
using kivtest::Pki;
using kivtest::pumpUntil;

namespace {

// An openssl s_server that asks for the client's certificate, answers with a page naming the
// session, and prints the extensions of every client's greeting.
class OpensslServer {
public:
    // Starts the server in the PKI folder on a loopback port chosen before the process binds it;
    // ok() becomes true only when the process starts within 10 s and then prints "ACCEPT" within
    // waitFor's default 10 s.
    explicit OpensslServer(const QString& cert)
    {
        _port = kivtest::freeLoopbackPort();
        // The bare names cert + ".pem", cert + ".key" and "ca.pem" passed below resolve in this
        // folder.
        _process.setWorkingDirectory(Pki::instance().dir());
        // Merged channels put the server's status lines and its extension dump into one stream, so
        // output() and waitFor see both.
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(QStringLiteral("openssl"),
                       {QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:%1").arg(_port),
                        QStringLiteral("-cert"), cert + QStringLiteral(".pem"), QStringLiteral("-key"), cert + QStringLiteral(".key"),
                        QStringLiteral("-tlsextdebug"), QStringLiteral("-CAfile"), QStringLiteral("ca.pem"), QStringLiteral("-Verify"), QStringLiteral("2"),
                        QStringLiteral("-www")});
        // Both steps must succeed, so a server that starts but never listens still leaves _ok
        // false and the test's ASSERT prints its output.
        _ok = _process.waitForStarted(10000) && waitFor(QStringLiteral("ACCEPT"));
    }
    ~OpensslServer()
    {
        // Killed, then waited on, so the process has ended before the QProcess object is
        // destroyed.
        _process.kill();
        _process.waitForFinished(5000);
    }
    bool ok() const { return _ok; }
    quint16 port() const { return _port; }
    // Runs the event loop until the accumulated output contains text; answers false when msecs
    // pass first.
    bool waitFor(const QString& text, int msecs = 10000)
    {
        return pumpUntil([&] { return output().contains(text); }, msecs);
    }
    // Each call drains what the process has written since the last call into _output, so the
    // returned text always holds everything seen so far.
    QString output()
    {
        _output += _process.readAll();
        return QString::fromLatin1(_output);
    }

private:
    QProcess _process;
    // Kept because readAll drains the process's buffer; without it a second call would lose
    // earlier lines.
    QByteArray _output;
    quint16 _port = 0;
    bool _ok = false;
};

// The CA's file name is relative, so it resolves in the configuration's folder, where ClientFiles
// copies ca.pem.
const QString Trust = QStringLiteral("[Trust Store]\nMY_CA/certificate = file:ca.pem\n");
const QString ClientIdentity = QStringLiteral("[Identity]\ncertificate = file:client.pem\nprivate_key = file:client.key\n");
// Copied beside the configuration so the relative file: names above resolve.
const QStringList ClientFiles = {QStringLiteral("client.pem"), QStringLiteral("client.key"), QStringLiteral("ca.pem")};

struct Outcome {
    bool connected = false;
    QString error;
    QByteArray page;
    // Read after the connection ended, so it is filled even for refused handshakes.
    kiv::TCertContext peer;
};

// One GET over a connection of the context, read to its end.
Outcome get(const std::shared_ptr<kiv::TlsClientContext>& context, const QString& host, quint16 port)
{
    Outcome outcome;
    bool ended = false;
    kiv::TlsClientConnection connection(context, kiv::LoggerRepository::getLogger("test.tls"));
    // s_server's -www mode answers the GET and closes, so the disconnected signal ends the wait
    // below.
    QObject::connect(&connection, &kiv::TlsClientConnection::connected, [&] {
        outcome.connected = true;
        connection.write("GET / HTTP/1.0\r\n\r\n");
    });
    QObject::connect(&connection, &kiv::TlsClientConnection::readyRead, [&] { outcome.page += connection.readAll(); });
    QObject::connect(&connection, &kiv::TlsClientConnection::disconnected, [&] { ended = true; });
    // An error also ends the wait; its reason must be non-empty for the failing cases.
    QObject::connect(&connection, &kiv::TlsClientConnection::errorOccurred, [&](const QString& reason) {
        outcome.error = reason;
        ended = true;
    });
    connection.connectToHost(host, port);
    // EXPECT rather than ASSERT, so a timed-out connection still returns its outcome for the
    // caller's checks.
    EXPECT_TRUE(pumpUntil([&] { return ended; }, 15000));
    // The cases compare this with the served certificate, refused ones included.
    outcome.peer = connection.peerCertificate();
    return outcome;
}

class TlsClientConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KIV_REQUIRE_PKI();
        // Set for each test and reset in TearDown, so tests outside this fixture see the default.
        kiv::MainEventLoop::switchToUsingMainThread(true);
    }
    void TearDown() override { kiv::MainEventLoop::switchToUsingMainThread(false); }
};

} // namespace

TEST_F(TlsClientConnectionTest, PeersAreJudgedAsByTheConfigurationsSockets)
{
    // The CRL store gets crl.pem; the revoked case expects it to report revoked.pem with reason
    // code 1.
    MachineStores machine;
    machine.add(QStringLiteral("CRL"), QStringLiteral("crl.pem"));
    // Computed once to build the expected revocation message.
    const QString revokedPrint = kiv::getFingerprint(QSslCertificate(Pki::instance().read(QStringLiteral("revoked.pem"))));
    struct Case {
        const char* cert;
        const char* host;
        const char* extraIni;
        bool connected;
        // Substrings that must each appear in the captured log; empty means nothing is checked.
        QStringList logged;
    } cases[] = {
        {"server", "localhost", "", true, {}},
        // An address is matched by the certificate's address entry, and no name is sent for it.
        {"server", "127.0.0.1", "", true, {}},
        {"wronghost", "localhost", "", false, {QStringLiteral("SSL error 22 (")}},
        {"stranger", "localhost", "", false, {QStringLiteral("SSL error ")}},
        {"expired", "localhost", "", false, {QStringLiteral("SSL error 6 (")}},
        {"notyet", "localhost", "", false, {QStringLiteral("SSL error 5 (")}},
        {"notyet", "localhost", "[Security]\nallow_not_yet_valid_certificates = true\n", true,
         {QStringLiteral("Ignoring SSL error 5 (")}},
        {"revoked", "localhost", "", false,
         {QStringLiteral("Certificate (Fingerprint=%1) revoked. Reason code: 1").arg(revokedPrint),
          QStringLiteral("The peer certificate is not trusted")}},
        // Our own certificate shown by the peer.
        {"client", "127.0.0.1", "", false, {QStringLiteral("A client cannot connect using the same SSL certificate as the server")}},
    };
    kiv::DefaultLogBackendFactory factory;
    // Debug output to stdout makes the connection's messages visible to LogCapture; 0 means the
    // logger was configured.
    ASSERT_EQ(kiv::LoggerRepository::configure("test.tls", "stdout;debug", factory), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " " + c.host + " " + c.extraIni);
        // A fresh configuration per case, so extraIni (the not-yet-valid allowance) affects only
        // its own case.
        Configuration conf(ClientIdentity + Trust + QLatin1String(c.extraIni), ClientFiles);
        ASSERT_TRUE(conf.ok);
        OpensslServer server(QLatin1String(c.cert));
        ASSERT_TRUE(server.ok()) << server.output().toStdString();
        // A new SslSocketConfiguration per case, so its context reflects this case's
        // configuration.
        kiv::SslSocketConfiguration config;
        const std::shared_ptr<kiv::TlsClientContext> context = config.clientContext();
        ASSERT_TRUE(context);
        // Started after the context is built, so only messages from the connection are matched.
        LogCapture log;
        const Outcome outcome = get(context, QLatin1String(c.host), server.port());
        EXPECT_EQ(outcome.connected, c.connected) << outcome.error.toStdString() << "\n" << log.text().toStdString();
        for (const QString& text : c.logged)
            EXPECT_TRUE(log.text().contains(text)) << text.toStdString() << "\n" << log.text().toStdString();
        // In every case, connected or not, the peer is the certificate the server was started
        // with.
        EXPECT_EQ(kiv::getFingerprint(outcome.peer),
                  kiv::getFingerprint(QSslCertificate(Pki::instance().read(QLatin1String(c.cert) + QStringLiteral(".pem")))));
        if (c.connected) {
            EXPECT_TRUE(outcome.page.startsWith("HTTP/1.0 200 ok")) << outcome.page.constData();
            // s_server's page names the certificate we presented.
            EXPECT_TRUE(outcome.page.contains("kiv client")) << outcome.page.constData();
            // The name comes before the groups in the greeting's extensions.
            EXPECT_TRUE(server.waitFor(QStringLiteral("extension \"supported_groups\""))) << server.output().toStdString();
            EXPECT_EQ(server.output().contains(QLatin1String("extension \"server name\"")), QLatin1String(c.host) == QLatin1String("localhost"))
                << server.output().toStdString();
        } else {
            // A refused connection must report why.
            EXPECT_FALSE(outcome.error.isEmpty());
        }
    }
}

// No server listens on a fresh loopback port; both the address path and the name path must end in
// errorOccurred rather than time out.
TEST_F(TlsClientConnectionTest, NobodyListeningIsAnError)
{
    Configuration conf(ClientIdentity + Trust, ClientFiles);
    ASSERT_TRUE(conf.ok);
    kiv::SslSocketConfiguration config;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const Outcome outcome = get(config.clientContext(), QLatin1String(host), kivtest::freeLoopbackPort());
        EXPECT_FALSE(outcome.connected);
        EXPECT_FALSE(outcome.error.isEmpty());
    }
}

// matchesHost is called directly on self-signed certificates, without a connection.
TEST(TlsHostNames, NamesAndAddressesOfTheCertificate)
{
    KIV_REQUIRE_PKI();
    struct Case {
        const char* subject;
        const char* altNames; // empty: none
        const char* host;
        bool matches;
    } cases[] = {
        {"/CN=localhost", "", "localhost", true},
        {"/CN=LocalHost", "", "localhost", true},
        {"/CN=other", "DNS:localhost", "localhost", true},
        // The common name counts beside the DNS entries.
        {"/CN=localhost", "DNS:other", "localhost", true},
        {"/CN=x", "DNS:*.example.com", "a.example.com", true},
        {"/CN=x", "DNS:*.example.com", "a.b.example.com", false},
        {"/CN=x", "DNS:*.example.com", "example.com", false},
        {"/CN=x", "DNS:f*.example.com", "foo.example.com", true},
        {"/CN=x", "DNS:*o.example.com", "foo.example.com", false},
        {"/CN=x", "DNS:*.com", "example.com", false},
        {"/CN=x", "IP:127.0.0.1", "127.0.0.1", true},
        {"/CN=x", "IP:127.0.0.2", "127.0.0.1", false},
        {"/CN=127.0.0.1", "", "127.0.0.1", true},
        {"/CN=x", "DNS:127.0.0.1", "127.0.0.1", true},
        {"/CN=x", "DNS:*.0.0.1", "127.0.0.1", false},
        {"/CN=x", "IP:127.0.0.1", "localhost", false},
    };
    QTemporaryDir dir;
    const QString key = dir.filePath(QStringLiteral("k.pem"));
    // One P-256 key serves every certificate of the table.
    kivtest::runOpenssl({QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("EC"), QStringLiteral("-pkeyopt"),
                         QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-out"), key});
    ASSERT_TRUE(QFile::exists(key));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.subject) + " " + c.altNames + " " + c.host);
        // Self-signed, valid for one day, with the case's subject.
        QStringList args = {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-key"), key,
                            QStringLiteral("-subj"), QLatin1String(c.subject), QStringLiteral("-days"), QStringLiteral("1")};
        // An empty altNames adds no subjectAltName, so only the common name can match, as in the
        // "/CN=LocalHost" case.
        if (*c.altNames)
            args << QStringLiteral("-addext") << QStringLiteral("subjectAltName=") + QLatin1String(c.altNames);
        // runOpenssl answers a null array on failure, which gives a null certificate and stops at
        // the ASSERT.
        const QSslCertificate cert(kivtest::runOpenssl(args));
        ASSERT_FALSE(cert.isNull());
        const kiv::X509Ptr x509(kiv::toX509(cert));
        // From the table: "*.example.com" matches "a.example.com" but neither "a.b.example.com"
        // nor "example.com"; "f*" matches "foo", "*o" does not; an IP entry never matches a name,
        // and a wildcard never matches an address.
        EXPECT_EQ(kiv::TlsClientConnection::matchesHost(x509.get(), QLatin1String(c.host)), c.matches);
    }
}

TEST_F(TlsClientConnectionTest, ContextIsSharedUntilTheIdentityChanges)
{
    Configuration conf(ClientIdentity + Trust, ClientFiles);
    ASSERT_TRUE(conf.ok);
    kiv::SslSocketConfiguration config;
    const std::shared_ptr<kiv::TlsClientContext> first = config.clientContext();
    ASSERT_TRUE(first);
    // Repeated calls and a copy of the configuration all answer the same context while the
    // identity's files are unchanged.
    EXPECT_EQ(config.clientContext(), first);
    EXPECT_EQ(kiv::SslSocketConfiguration(config).clientContext(), first);
    EXPECT_EQ(kiv::getFingerprint(first->localCertificate()),
              kiv::getFingerprint(QSslCertificate(Pki::instance().read(QStringLiteral("client.pem")))));

    // The machine's identity is renewed in place: the next connection presents the new one.
    for (const char* suffix : {".pem", ".key"}) {
        // The client's files in the configuration folder are replaced with the revoked identity's,
        // under the same names.
        const QString target = conf.path(QStringLiteral("client") + QLatin1String(suffix));
        QFile::remove(target);
        ASSERT_TRUE(QFile::copy(Pki::instance().path(QStringLiteral("revoked") + QLatin1String(suffix)), target));
        // Owner-only permissions, as Configuration gives key files; the certificate file gets them
        // too.
        QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner);
    }
    const std::shared_ptr<kiv::TlsClientContext> renewed = config.clientContext();
    ASSERT_TRUE(renewed);
    // The changed files make the next call build a new context, and the call after that shares it
    // again.
    EXPECT_NE(renewed, first);
    EXPECT_EQ(config.clientContext(), renewed);
    EXPECT_EQ(kiv::getFingerprint(renewed->localCertificate()),
              kiv::getFingerprint(QSslCertificate(Pki::instance().read(QStringLiteral("revoked.pem")))));
    // The server checks the client only against ca.pem, without the CRL, so the revoked identity
    // is still accepted here.
    OpensslServer server(QStringLiteral("server"));
    ASSERT_TRUE(server.ok());
    const Outcome outcome = get(renewed, QStringLiteral("localhost"), server.port());
    EXPECT_TRUE(outcome.connected) << outcome.error.toStdString();
    // Either spacing of the subject in s_server's page is accepted.
    EXPECT_TRUE(outcome.page.contains("CN = revoked") || outcome.page.contains("CN=revoked")) << outcome.page.constData();

    // A renewal that cannot be read leaves the last context serving.
    QFile::remove(conf.path(QStringLiteral("client.key")));
    // Started after the key is gone, so only the failed reload's message is matched.
    LogCapture log;
    // The failed reload keeps answering the renewed context rather than a null one.
    EXPECT_EQ(config.clientContext(), renewed);
    EXPECT_TRUE(log.text().contains(QLatin1String("Cannot setup SSL configuration: "))) << log.text().toStdString();
}
