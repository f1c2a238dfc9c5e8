// The management plane's HTTPS client: request bytes, the verdict on an answer, the URLs it
// refuses, and whole requests against a TLS receiver of the test's own (HEAD and POST, failures
// of every kind, a station that never answers, an owner that goes mid-request).
#include "management/HttpResponse.h"
#include "management/KivNetworkAccessManager.h"
#include "management/KivNetworkReply.h"
#include "management/NMSAccessManager.h"
#include "management/NMSIdentifier.h"
#include "management/NotifManagerInterface.h"

#include "runtime/MainEventLoop.h"
#include "tls/OpenSslFunctions.h"

#include "../tls/TlsTestSupport.h"
#include "StationReceiver.h"

#include <QElapsedTimer>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace kiv;
using kivtest::Configuration;
using kivtest::LogCapture;
using kivtest::Pki;
using kivtest::pumpUntil;
using kivtest::StationReceiver;

namespace {

TEST(HttpRequestBytes, RequestLineHeadersAndBody)
{
    struct Case {
        const char* method;
        const char* url;
        QByteArray body;
        QByteArray expected;
    } cases[] = {
        {"POST", "https://h:1/n", "<a/>",
         "POST /n HTTP/1.0\r\nContent-Type: application/xml; charset=utf-8\r\nContent-length: 4\r\n\r\n<a/>"},
        {"HEAD", "https://h:1", QByteArray(), "HEAD / HTTP/1.0\r\nContent-Type: application/xml; charset=utf-8\r\n\r\n"},
        // The query is not sent; what the path holds travels percent-encoded on the one line.
        {"POST", "https://h:1/a%0D%0AX-Evil:%201/b c?q=1", "x",
         "POST /a%0D%0AX-Evil:%201/b%20c HTTP/1.0\r\nContent-Type: application/xml; charset=utf-8\r\n"
         "Content-length: 1\r\n\r\nx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        QNetworkRequest request{QUrl(QString::fromLatin1(c.url))};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/xml; charset=utf-8"));
        EXPECT_EQ(KivNetworkReply::requestBytes(c.method, request, c.body), c.expected);
    }
    QNetworkRequest request{QUrl(QStringLiteral("https://h:1/"))};
    request.setRawHeader("X-Value", "a\r\nb\r\r\n\nc");
    EXPECT_EQ(KivNetworkReply::requestBytes("HEAD", request, QByteArray()), QByteArray("HEAD / HTTP/1.0\r\nX-Value: abc\r\n\r\n"));
}

TEST(HttpResponseStatus, StatusLineVerdicts)
{
    using Status = HttpResponse::Status;
    struct Case {
        QByteArray response;
        Status::Verdict verdict;
        const char* code;
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n", Status::Success, "204"},
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", Status::Success, "200"},
        {"HTTP/1.1 299 Fine by us\r\n", Status::Success, "299"},
        {"HTTP/1.1 199 x", Status::Failure, "199"},
        {"HTTP/1.1 300 x", Status::Failure, "300"},
        {"HTTP/1.0 404 Not Found\r\n", Status::Failure, "404"},
        {"HTTP/1.1 20000000000000000200 x", Status::Failure, "20000000000000000200"},
        // Not anchored: text before the status line does not matter.
        {"garbage\r\nHTTP/1.1 201 Created\r\n", Status::Success, "201"},
        {"HTTP/1.1 200", Status::NoStatusLine, ""},
        {"HTTP/1.1 200\r\n", Status::NoStatusLine, ""},
        {"HTTP/2 200 \r\n", Status::NoStatusLine, ""},
        {"", Status::NoStatusLine, ""},
        // Read as text up to the first zero byte.
        {QByteArray("\0HTTP/1.1 200 OK\r\n", 18), Status::NoStatusLine, ""},
        {QByteArray("HTTP/1.1 500 x\0HTTP/1.1 200 OK", 30), Status::Failure, "500"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response.toStdString());
        const Status status = HttpResponse::evaluate(c.response);
        EXPECT_EQ(status.verdict, c.verdict);
        EXPECT_EQ(status.code, QLatin1String(c.code));
    }
}

TEST(HttpResponseStatus, KeepsOnlyTheFirst64KiB)
{
    HttpResponse response;
    response.append(QByteArray("HTTP/1.0 200 OK\r\n\r\n"));
    const QByteArray chunk(40000, 'x');
    for (int i = 0; i < 5; ++i)
        response.append(chunk);
    EXPECT_EQ(response.kept().size(), HttpResponse::maxKept);
    EXPECT_EQ(response.received(), 19 + 5 * 40000);
    EXPECT_TRUE(response.kept().startsWith("HTTP/1.0 200 OK"));
    EXPECT_TRUE(response.isSuccess(LoggerRepository::getLogger("test.http")));
}

TEST(StationUrl, RefusedUrls)
{
    const char* refused[] = {
        "not a url at all:://",
        "http://localhost:443/n",
        "/relative/path",
        "https:///nohost",
        "https://user:secret@localhost:443/n",
        "https://localhost:443/n?token=1",
        "https://localhost:443/n#frag",
        "https://[::1]:443/n",
    };
    for (const char* url : refused)
        EXPECT_FALSE(NMSAccessManager::refusalOf(QUrl(QString::fromLatin1(url))).isEmpty()) << url;
    EXPECT_TRUE(NMSAccessManager::refusalOf(QUrl(QStringLiteral("https://localhost:8443/n"))).isEmpty());
    EXPECT_TRUE(NMSAccessManager::refusalOf(QUrl(QStringLiteral("https://127.0.0.1:8443/a%0D%0Ab"))).isEmpty());
}

// Notes every outcome its requests report.
class Recorder : public NMSAccessManager {
public:
    using NMSAccessManager::NMSAccessManager;
    struct Outcome {
        QUrl url;
        QString fingerprint;
        bool success;
    };
    void requestFinished(const QUrl& url, const QString& fingerprint, bool success) override
    {
        outcomes.push_back({url, fingerprint, success});
    }
    std::vector<Outcome> outcomes;
};

// Stands for the subscription tables that own a station probe.
class ProbeOwner : public NotifSubscriptionManagerInterface {
public:
    void unsubscribeHost(ClientSessionInfo&, const QString&) override {}
    void onPingNMSSuccess(const QString& identity, const QUrl& url) override { found.emplace_back(identity, url); }
    void forgetStation(const QUrl& url) override { forgotten.push_back(url); }
    std::vector<std::pair<QString, QUrl>> found;
    std::vector<QUrl> forgotten;
};

const QString Trust = QStringLiteral("[Trust Store]\nMY_CA/certificate = file:ca.pem\n");
const QString ClientIdentity = QStringLiteral("[Identity]\ncertificate = file:client.pem\nprivate_key = file:client.key\n");
const QStringList ClientFiles = {QStringLiteral("client.pem"), QStringLiteral("client.key"), QStringLiteral("ca.pem")};

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KIV_REQUIRE_PKI();
        MainEventLoop::switchToUsingMainThread(true);
        _conf = std::make_unique<Configuration>(ClientIdentity + Trust, ClientFiles);
        ASSERT_TRUE(_conf->ok);
    }
    void TearDown() override
    {
        // Replies scheduled for deletion go before the configuration does.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        _conf.reset();
        KivNetworkAccessManager::destroyInstance();
        MainEventLoop::switchToUsingMainThread(false);
    }
    static QString serverFingerprint()
    {
        return getFingerprint(QSslCertificate(Pki::instance().read(QStringLiteral("server.pem"))));
    }

    // A private machine: the peer's revocation check reads this store, not the host's.
    kivtest::MachineStores _machine;
    std::unique_ptr<Configuration> _conf;
};

TEST_F(HttpClientTest, PostAndProbeReachTheStation)
{
    StationReceiver station(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("200"));
    ASSERT_TRUE(station.ok());
    Recorder client;
    const QByteArray body = "<notification>\xc3\xa9</notification>";
    ASSERT_TRUE(client.sendRequest(QUrl(station.url(QStringLiteral("/n"))), body));
    ProbeOwner owner;
    NMSIdentifier probe(&owner);
    const QUrl probeUrl(station.url(QString()));
    ASSERT_TRUE(probe.identify(probeUrl));
    ASSERT_TRUE(pumpUntil([&] { return client.outcomes.size() == 1 && owner.found.size() == 1; }));

    EXPECT_TRUE(client.outcomes[0].success);
    EXPECT_EQ(client.outcomes[0].fingerprint, serverFingerprint());
    EXPECT_EQ(owner.found[0], std::make_pair(serverFingerprint(), probeUrl));
    EXPECT_TRUE(owner.forgotten.empty());

    std::vector<StationReceiver::Request> requests = station.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto post = requests[0].method == QLatin1String("POST") ? requests[0] : requests[1];
    const auto head = requests[0].method == QLatin1String("POST") ? requests[1] : requests[0];
    EXPECT_EQ(post.requestLine, QStringLiteral("POST /n HTTP/1.0\r\n"));
    using Headers = std::vector<std::pair<QString, QString>>;
    EXPECT_EQ(post.headers, (Headers{{QStringLiteral("Content-Type"), QStringLiteral("application/xml; charset=utf-8")},
                                     {QStringLiteral("Content-length"), QString::number(body.size())}}));
    EXPECT_EQ(post.body, body);
    EXPECT_EQ(head.requestLine, QStringLiteral("HEAD / HTTP/1.0\r\n"));
    EXPECT_EQ(head.headers, (Headers{{QStringLiteral("Content-Type"), QStringLiteral("application/xml; charset=utf-8")}}));
    EXPECT_EQ(client.outstanding(), 0u);
}

TEST_F(HttpClientTest, FailuresEndInOneFailedReport)
{
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    const quint16 closedPort = closed.serverPort();
    closed.close();
    struct Case {
        const char* certificate; // null: nobody listens
        const char* answer;
        bool requestArrives;
        const char* line;
    } cases[] = {
        {"server", "500", true, "HTTP failed: 500"},
        {"stranger", "200", false, "SSL error "},
        {"wronghost", "200", false, "SSL error 22 ("},
        {nullptr, nullptr, false, "TCP socket error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.certificate ? c.certificate : "closed port");
        std::unique_ptr<StationReceiver> station;
        QUrl url(QStringLiteral("https://localhost:%1/n").arg(closedPort));
        if (c.certificate) {
            station = std::make_unique<StationReceiver>(Pki::instance().dir(), QLatin1String(c.certificate),
                                                        QLatin1String(c.answer));
            ASSERT_TRUE(station->ok());
            url = QUrl(station->url(QStringLiteral("/n")));
        }
        LogCapture log;
        Recorder client;
        ProbeOwner owner;
        NMSIdentifier probe(&owner);
        ASSERT_TRUE(client.sendRequest(url, "<a/>"));
        ASSERT_TRUE(probe.identify(url));
        ASSERT_TRUE(pumpUntil([&] { return client.outcomes.size() == 1 && owner.forgotten.size() == 1; }));
        pumpUntil([] { return false; }, 200);
        ASSERT_EQ(client.outcomes.size(), 1u);
        EXPECT_FALSE(client.outcomes[0].success);
        EXPECT_TRUE(owner.found.empty());
        EXPECT_EQ(owner.forgotten[0], url);
        const QString text = log.text();
        EXPECT_TRUE(text.contains(QLatin1String(c.line))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("Cannot send notification to ") + url.toString()));
        if (station) {
            EXPECT_EQ(station->requests().size(), c.requestArrives ? 2u : 0u);
        }
    }
}

TEST_F(HttpClientTest, StationThatNeverAnswersIsCutOff)
{
    StationReceiver station(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("stall"));
    ASSERT_TRUE(station.ok());
    LogCapture log;
    Recorder client(800);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(client.sendRequest(QUrl(station.url(QStringLiteral("/n"))), "<a/>"));
    ASSERT_TRUE(pumpUntil([&] { return client.outcomes.size() == 1; }));
    EXPECT_GE(clock.elapsed(), 700);
    EXPECT_FALSE(client.outcomes[0].success);
    EXPECT_TRUE(log.text().contains(QStringLiteral("no answer within 800 ms"))) << log.text().toStdString();
    EXPECT_TRUE(pumpUntil([&] { return station.events(QStringLiteral("closed")) == 1; }));

    // An owner that goes takes its open request with it: the connection ends, nothing reports.
    auto leaving = std::make_unique<Recorder>();
    ASSERT_TRUE(leaving->sendRequest(QUrl(station.url(QStringLiteral("/m"))), "<b/>"));
    ASSERT_TRUE(pumpUntil([&] { return station.requests().size() == 2; }));
    EXPECT_EQ(leaving->outstanding(), 1u);
    leaving.reset();
    EXPECT_TRUE(pumpUntil([&] { return station.events(QStringLiteral("closed")) == 2; }));
}

TEST_F(HttpClientTest, StationThatNeverStopsSendingIsCutOff)
{
    StationReceiver station(Pki::instance().dir(), QStringLiteral("server"), QStringLiteral("flood"));
    ASSERT_TRUE(station.ok());
    LogCapture log;
    Recorder client(800);
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(client.sendRequest(QUrl(station.url(QStringLiteral("/n"))), "<a/>"));
    // The time-out still fires while the answer keeps coming; the status line is judged.
    ASSERT_TRUE(pumpUntil([&] { return client.outcomes.size() == 1; }));
    EXPECT_GE(clock.elapsed(), 700);
    EXPECT_TRUE(client.outcomes[0].success);
    EXPECT_TRUE(log.text().contains(QStringLiteral("no answer within 800 ms"))) << log.text().toStdString();
    EXPECT_TRUE(pumpUntil([&] { return station.events(QStringLiteral("closed")) == 1; }));
}

TEST_F(HttpClientTest, UnusableUrlOrTlsConfigurationSendsNothing)
{
    {
        LogCapture log;
        Recorder client;
        EXPECT_FALSE(client.sendRequest(QUrl(QStringLiteral("http://localhost:1/n")), "<a/>"));
        EXPECT_EQ(client.outstanding(), 0u);
        EXPECT_TRUE(log.text().contains(QStringLiteral("Cannot connect to http://localhost:1/n: ")));
    }
    Configuration broken(QStringLiteral("[Identity]\ncertificate = file:missing.pem\nprivate_key = file:missing.key\n") + Trust,
                         {QStringLiteral("ca.pem")});
    LogCapture log;
    Recorder client;
    EXPECT_FALSE(client.sendRequest(QUrl(QStringLiteral("https://localhost:1/n")), "<a/>"));
    EXPECT_EQ(client.outstanding(), 0u);
    EXPECT_TRUE(log.text().contains(QStringLiteral("Cannot connect to https://localhost:1/n: invalid SSL configuration")))
        << log.text().toStdString();
}

} // namespace
