// TLS sockets of ours against the openssl command's server and client on loopback.
#include "tls/CustomSslSocket.h"
#include "log/Logger.h"
#include "runtime/MainEventLoop.h"
#include "tls/OpenSslFunctions.h"
#include "tls/SslServer.h"
#include "tls/SslSocketConfiguration.h"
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

// An openssl s_server or s_client, stopped when the test ends.
class OpensslPeer {
public:
    // Runs in the PKI directory so relative names such as ca.pem resolve. Merged channels put
    // everything the command prints into the one buffer that waitFor searches.
    explicit OpensslPeer(const QStringList& args)
    {
        _process.setWorkingDirectory(Pki::instance().dir());
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(QStringLiteral("openssl"), args);
        _process.waitForStarted(10000);
    }
    // Kills a still-running peer, so a failing test does not leave a server listening into the
    // next case.
    ~OpensslPeer()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    // Pumps events, appending new output until text appears or msecs run out. The buffer is kept
    // between calls, so text seen earlier still matches later.
    bool waitFor(const QString& text, int msecs = 10000)
    {
        return pumpUntil([&] {
            _output += _process.readAll();
            return _output.contains(text.toLatin1());
        }, msecs);
    }
    void write(const QByteArray& bytes) { _process.write(bytes); }
    // Drains any output not yet read, so failure messages show everything the peer printed.
    QString output()
    {
        _output += _process.readAll();
        return QString::fromLatin1(_output);
    }

private:
    QProcess _process;
    QByteArray _output;
};

// The receiver a channel gives createClientSocket.
class Channel : public QObject {
    Q_OBJECT
public:
    bool connected = false;
    bool failed = false;
    QByteArray received;
    // Must be set before events are pumped, because readyReadSlot reads from it.
    QTcpSocket* socket = nullptr;

public Q_SLOTS:
    void connectedSlot() { connected = true; }
    void readyReadSlot() { received += socket->readAll(); }
    void errorSlot(QAbstractSocket::SocketError) { failed = true; }
    // Accepts written-byte notifications and does nothing with them.
    void bytesWrittenSlot(qint64) {}
};

// Answers "pong" to the first bytes of every encrypted connection.
class PongServer : public QObject {
    Q_OBJECT
public:
    QByteArray received;
    int encrypted = 0;
    int failed = 0;

public Q_SLOTS:
    // Called for each socket the server accepts. Every chunk read is recorded and answered with
    // "pong\n", and encryption and errors are counted separately.
    void newClient(QTcpSocket* socket)
    {
        connect(socket, SIGNAL(connectionEncrypted()), this, SLOT(onEncrypted()));
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            received += socket->readAll();
            socket->write("pong\n");
        });
        // Any socket error counts as a refusal in the server test.
        connect(socket, &QAbstractSocket::errorOccurred, this, [this] { ++failed; });
    }
    void onEncrypted() { ++encrypted; }
};

// Trusts ca.pem under the alias MY_CA.
const QString TRUST = QStringLiteral("[Trust Store]\nMY_CA/certificate = file:ca.pem\n");

// For example, identity("client") gives certificate = file:client.pem and private_key =
// file:client.key.
QString identity(const QString& name)
{
    return QStringLiteral("[Identity]\ncertificate = file:%1.pem\nprivate_key = file:%1.key\n").arg(name);
}

// The files that identity(name) and TRUST refer to.
QStringList files(const QString& name)
{
    return {name + QStringLiteral(".pem"), name + QStringLiteral(".key"), QStringLiteral("ca.pem")};
}

class SslSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KIV_REQUIRE_PKI();
        kiv::MainEventLoop::switchToUsingMainThread(true);
    }
    void TearDown() override { kiv::MainEventLoop::switchToUsingMainThread(false); }

    // Connects a client of ours with the client identity to an s_server presenting serverCert.
    struct Outcome {
        bool connected;
        QString log;
        QByteArray received;
    };
    // Returns whether the handshake finished, everything logged meanwhile, and whatever the server
    // sent back.
    Outcome connectTo(const QString& serverCert, const QString& extraIni = QString(), const QString& host = QStringLiteral("localhost"))
    {
        Configuration conf(identity(QStringLiteral("client")) + TRUST + extraIni, files(QStringLiteral("client")));
        EXPECT_TRUE(conf.ok);
        const quint16 port = kivtest::freeLoopbackPort();
        OpensslPeer server({QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:%1").arg(port), QStringLiteral("-cert"),
                            serverCert + QStringLiteral(".pem"), QStringLiteral("-key"), serverCert + QStringLiteral(".key"), QStringLiteral("-CAfile"),
                            QStringLiteral("ca.pem"), QStringLiteral("-Verify"), QStringLiteral("2"), QStringLiteral("-www")});
        // s_server prints ACCEPT once it listens; connecting earlier could fail on a closed port.
        EXPECT_TRUE(server.waitFor(QStringLiteral("ACCEPT"))) << server.output().toStdString();

        kiv::SslSocketConfiguration config;
        EXPECT_TRUE(config.isValid());
        Channel channel;
        LogCapture log;
        // The socket is declared after channel and logging capture, so it is destroyed before the
        // objects it reports to.
        std::unique_ptr<QTcpSocket> socket(config.createClientSocket(&channel, kiv::LoggerRepository::getLogger("client.ipc")));
        channel.socket = socket.get();
        config.connect(*socket, host, port);
        pumpUntil([&] { return channel.connected || channel.failed; }, 15000);
        if (channel.connected) {
            // A plain HTTP/1.0 request gets -www's page. Waiting for the closing HTML tag in
            // either case makes sure the whole page arrived.
            socket->write("GET / HTTP/1.0\r\n\r\n");
            pumpUntil([&] { return channel.received.contains("</HTML>") || channel.received.contains("</html>") || channel.failed; }, 10000);
        }
        return {channel.connected, log.text(), channel.received};
    }
};

} // namespace

TEST_F(SslSocketTest, ClientConnectsToOpensslServerWithItsIdentity)
{
    Outcome outcome = connectTo(QStringLiteral("server"));
    EXPECT_TRUE(outcome.connected) << outcome.log.toStdString();
    EXPECT_TRUE(outcome.received.startsWith("HTTP/1.0 200 ok")) << outcome.received.constData();
    // s_server's page names the certificate we presented.
    EXPECT_TRUE(outcome.received.contains("kiv client")) << outcome.received.constData();
    // Either protocol version is accepted, as long as the page reports one of them.
    EXPECT_TRUE(outcome.received.contains("TLSv1.3") || outcome.received.contains("TLSv1.2"));
}

// Every bad server certificate must leave the client unconnected and log its expected text. The
// CRL placed in the machine store is what marks revoked.pem.
TEST_F(SslSocketTest, ClientRefusesBadServers)
{
    MachineStores machine;
    machine.add(QStringLiteral("CRL"), QStringLiteral("crl.pem"));
    // The revocation message names the certificate by this fingerprint.
    const QString revokedPrint = kiv::getFingerprint(QSslCertificate(Pki::instance().read(QStringLiteral("revoked.pem"))));
    struct Case {
        const char* cert;
        QStringList expected;
    } cases[] = {
        {"revoked", {QStringLiteral("Certificate (Fingerprint=%1) revoked. Reason code: 1").arg(revokedPrint), QStringLiteral("The peer certificate is not trusted")}},
        {"expired", {QStringLiteral("SSL error 6 (")}},
        {"notyet", {QStringLiteral("SSL error 5 (")}},
        {"wronghost", {QStringLiteral("SSL error 22 (")}},
        {"stranger", {QStringLiteral("SSL error ")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cert);
        Outcome outcome = connectTo(QLatin1String(c.cert));
        EXPECT_FALSE(outcome.connected);
        for (const QString& text : c.expected)
            EXPECT_TRUE(outcome.log.contains(text)) << text.toStdString() << "\n" << outcome.log.toStdString();
    }
}

TEST_F(SslSocketTest, NotYetValidPeerIsAcceptedOnlyWhenAllowed)
{
    kiv::DefaultLogBackendFactory factory;
    // Sets the client.ipc logger, the one handed to createClientSocket, to debug before
    // connecting; configure returns 0 on success.
    ASSERT_EQ(kiv::LoggerRepository::configure("client.ipc", "stdout;debug", factory), 0);
    Outcome outcome = connectTo(QStringLiteral("notyet"), QStringLiteral("[Security]\nallow_not_yet_valid_certificates = true\n"));
    EXPECT_TRUE(outcome.connected) << outcome.log.toStdString();
    EXPECT_TRUE(outcome.log.contains(QLatin1String("Ignoring SSL error 5 ("))) << outcome.log.toStdString();
}

// Our server against s_client: the client identity is served. A revoked certificate, the server's
// own certificate and an untrusted one must each fail with their logged reason.
TEST_F(SslSocketTest, ServerServesOpensslClientAndChecksItsPeers)
{
    MachineStores machine;
    machine.add(QStringLiteral("CRL"), QStringLiteral("crl.pem"));
    struct Case {
        const char* clientCert;
        bool accepted;
        const char* logged;
    } cases[] = {
        {"client", true, nullptr},
        {"revoked", false, "The peer certificate is not trusted"},
        {"server", false, "A client cannot connect using the same SSL certificate as the server"},
        {"stranger", false, "SSL error "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clientCert);
        Configuration conf(identity(QStringLiteral("server")) + TRUST, files(QStringLiteral("server")));
        ASSERT_TRUE(conf.ok);
        kiv::SslSocketConfiguration config;
        ASSERT_TRUE(config.isValid());
        std::unique_ptr<QTcpServer> server(config.createServer(kiv::LoggerRepository::getLogger("server.ipc")));
        // Port 0 lets the system choose a free port, which serverPort then reports.
        ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
        PongServer pong;
        // The string SIGNAL/SLOT form connects by name, because newClient is not a member of
        // QTcpServer as the pointer is typed.
        QObject::connect(server.get(), SIGNAL(newClient(QTcpSocket*)), &pong, SLOT(newClient(QTcpSocket*)));

        LogCapture log;
        // -verify_return_error makes s_client stop on a failed check of our server's certificate,
        // and -verify_hostname checks it against localhost.
        OpensslPeer client({QStringLiteral("s_client"), QStringLiteral("-connect"), QStringLiteral("127.0.0.1:%1").arg(server->serverPort()),
                            QStringLiteral("-servername"), QStringLiteral("localhost"), QStringLiteral("-verify_hostname"), QStringLiteral("localhost"),
                            QStringLiteral("-cert"), QLatin1String(c.clientCert) + QStringLiteral(".pem"), QStringLiteral("-key"),
                            QLatin1String(c.clientCert) + QStringLiteral(".key"), QStringLiteral("-CAfile"), QStringLiteral("ca.pem"),
                            QStringLiteral("-verify_return_error")});
        // Waits until the server side has finished a handshake or reported an error.
        pumpUntil([&] { return pong.encrypted > 0 || pong.failed > 0; }, 15000);
        if (c.accepted) {
            EXPECT_EQ(pong.encrypted, 1) << log.text().toStdString();
            client.write("ping\n");
            // Round trip: PongServer answers the ping, and s_client prints the answer.
            EXPECT_TRUE(client.waitFor(QStringLiteral("pong"))) << client.output().toStdString();
            EXPECT_TRUE(client.output().contains(QLatin1String("Verify return code: 0 (ok)"))) << client.output().toStdString();
            EXPECT_EQ(pong.received, QByteArray("ping\n"));
        } else {
            EXPECT_EQ(pong.encrypted, 0);
            EXPECT_GT(pong.failed, 0);
            EXPECT_TRUE(log.text().contains(QLatin1String(c.logged))) << log.text().toStdString();
        }
    }
}

// isValid checks the local certificate's dates. A not-yet-valid certificate is accepted when
// [Security] allows it but is still logged. The protocol and peer verify mode must be set in every
// case.
TEST_F(SslSocketTest, ValidityOfTheLocalCertificate)
{
    struct Case {
        const char* cert;
        const char* extra;
        bool valid;
        const char* logged;
    } cases[] = {
        {"server", "", true, nullptr},
        {"expired", "", false, "Local certificate has expired (since "},
        {"notyet", "", false, "Local certificate is not valid yet (valid from "},
        {"notyet", "[Security]\nallow_not_yet_valid_certificates = true\n", true, "Local certificate is not valid yet (valid from "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " " + c.extra);
        Configuration conf(identity(QLatin1String(c.cert)) + TRUST + QLatin1String(c.extra), files(QLatin1String(c.cert)));
        ASSERT_TRUE(conf.ok);
        kiv::SslSocketConfiguration config;
        LogCapture log;
        EXPECT_EQ(config.isValid(), c.valid);
        if (c.logged) {
            EXPECT_TRUE(log.text().contains(QLatin1String(c.logged))) << log.text().toStdString();
        }
        // Checked even when isValid fails, so these settings do not depend on the certificate's
        // dates.
        EXPECT_EQ(config.getSslConfiguration().protocol(), QSsl::TlsV1_2OrLater);
        EXPECT_EQ(config.getSslConfiguration().peerVerifyMode(), QSslSocket::VerifyPeer);
    }
    // With no trust store, the configuration that create returns is invalid. It logs the same
    // no-CA text that configure throws in the Identity tests.
    Configuration conf(identity(QStringLiteral("server")), files(QStringLiteral("server")));
    LogCapture log;
    std::unique_ptr<kiv::BaseSocketConfiguration> config(kiv::BaseSocketConfiguration::create());
    EXPECT_FALSE(config->isValid());
    EXPECT_TRUE(log.text().contains(QLatin1String("Cannot setup SSL configuration: no CA certificate found for SSL configuration.")));
}

#include "SslSocketTest.moc"
