// Notifications delivered per second through the subscription tables, the host's sender and the
// HTTPS client (TLS handshake, the POST, the station's 200, the keep-alive of the station
// session) to a TLS receiver of this program that answers 200 and closes; beside a bare OpenSSL
// client that makes the same HTTP/1.0 POST, one connection each, to the same receiver in the same
// run. Target: the notification path at 0.7x the bare rate or better.
#include "management/KivNetworkAccessManager.h"
#include "management/ManagementDispatcher.h"
#include "management/NotifManager.h"
#include "management/NotifSubscriptionManager.h"

#include "core/CallDispatcher.h"
#include "core/ClientAttributes.h"
#include "core/Function.h"
#include "kiv/FunctionIds.h"

#include "config/DynConf.h"
#include "log/Logger.h"
#include "runtime/MainEventLoop.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

using namespace kiv;

namespace {

// The body both benchmarks send, so the two rates compare requests of the same size; the bare
// client states its length in its own header.
const QByteArray Document =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<flow-created xmlns=\"urn:orvan:params:xml:ns:yang:zephlane-flows\"><event-time>2025-01-01T00:00:00Z</event-time>"
    "<message-seq-number>1</message-seq-number><flow-id>42</flow-id><session-id>7</session-id>"
    "<hs-report-uri>hopscan/reports/42</hs-report-uri></flow-created>";

// Answers every connection with 200 once the request's header and body are in, then closes.
class TlsReceiver {
public:
    // If the certificate, key, bind or listen fails, the constructor returns early with the port
    // still 0 and no thread started, and Setup reads that as "no receiver".
    TlsReceiver(const std::string& cert, const std::string& key)
    {
        _ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(_ctx, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate_file(_ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_use_PrivateKey_file(_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Binds to loopback without setting a port, so the kernel picks a free one, which
        // getsockname then reads back.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(_fd, 64) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(_fd, reinterpret_cast<sockaddr*>(&a), &len);
        _port = ntohs(a.sin_port);
        // The thread starts last, once _fd and _port hold their final values, so run never sees a
        // socket that is not yet listening.
        _thread = std::thread([this] { run(); });
    }
    ~TlsReceiver()
    {
        // run checks _stop only between polls, so the join can wait up to one 100 ms poll timeout
        // plus any connection being served.
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        if (_fd >= 0)
            ::close(_fd);
        SSL_CTX_free(_ctx);
    }
    int port() const { return _port; }
    long served() const { return _served; }

private:
    // Serves one connection at a time on this thread, so further clients wait in the listen
    // backlog of 64 until the current exchange is closed.
    void run()
    {
        while (!_stop) {
            pollfd p{_fd, POLLIN, 0};
            // A timeout or a poll error only loops back to check _stop.
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int client = ::accept(_fd, nullptr, nullptr);
            if (client < 0)
                continue;
            serve(client);
            ::close(client);
        }
    }
    // A failed handshake frees the SSL object without an answer and is not counted in served.
    void serve(int fd)
    {
        SSL* ssl = SSL_new(_ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buffer[4096];
            // npos stands for "the header's end not seen yet"; after that, want is the total byte
            // count of the header plus the body.
            std::size_t want = std::string::npos;
            while (want == std::string::npos || request.size() < want) {
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                // A closed or failed read ends the loop early, and the 200 is still sent.
                if (n <= 0)
                    break;
                request.append(buffer, std::size_t(n));
                const std::size_t end = request.find("\r\n\r\n");
                if (want == std::string::npos && end != std::string::npos) {
                    // Only this exact spelling is found; if it is absent, or lies past the
                    // header's end, the body counts as empty. Example: if the header ends at
                    // offset 100 and the length is 300, want = 100 + 4 + 300 = 404 bytes.
                    const std::size_t at = request.find("Content-length: ");
                    want = end + 4 + (at != std::string::npos && at < end ? std::stoul(request.substr(at + 16)) : 0);
                }
            }
            // Content-Length 0 tells the client there is no body; the bare client checks only the
            // first 13 bytes of this status line.
            static const char answer[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
            SSL_write(ssl, answer, int(sizeof answer - 1));
            // Sends close_notify without waiting for the peer's, so the client's read ends cleanly
            // before run closes the socket.
            SSL_shutdown(ssl);
            ++_served;
        }
        SSL_free(ssl);
    }

    SSL_CTX* _ctx = nullptr;
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stop{false};
    // Atomic because the receiver thread increments it while the benchmark thread may read it.
    std::atomic<long> _served{0};
    std::thread _thread;
};

// The station session's keep-alive: the sender calls it after each delivery.
class KeepAlive : public FunctionsImplementation {
public:
    QString name() const override { return QStringLiteral("Management"); }
    int updateNMSSession(ClientSessionInfo&)
    {
        ++delivered;
        // loop is null while no wait is running; a delivery then only raises the count, which the
        // benchmark's while condition sees without entering a loop.
        if (loop)
            loop->quit();
        return 0;
    }
    long delivered = 0;
    QEventLoop* loop = nullptr;
};

// The PKI, the client's configuration and the receiver, made once.
struct Setup {
    Setup()
    {
        QProcess pki;
        pki.start(QStringLiteral("bash"), {QStringLiteral(KIV_TLS_TEST_DIR "/make-pki.sh"), dir.path()});
        // Builds the PKI in the temporary directory with a two-minute limit; if that fails, ok
        // stays false and no receiver or configuration is made.
        ok = pki.waitForFinished(120000) && pki.exitCode() == 0;
        if (!ok)
            return;
        // A machine of its own whose CA store holds the test CA and its revocation list, so that
        // every peer's revocation check runs to its end as on a managed machine.
        const QDir root(dir.path());
        root.mkpath(QStringLiteral("machine/ca"));
        root.mkpath(QStringLiteral("machine/state"));
        for (const char* name : {"ca.pem", "crl.pem"})
            QFile::copy(dir.filePath(QLatin1String(name)), root.filePath(QStringLiteral("machine/ca/") + QLatin1String(name)));
        qputenv("SSL_CERT_DIR", QFile::encodeName(root.filePath(QStringLiteral("machine/ca"))));
        // Points at a file this code never creates, while SSL_CERT_DIR points at the copied CA
        // store.
        qputenv("SSL_CERT_FILE", QFile::encodeName(root.filePath(QStringLiteral("machine/ca/none"))));
        qputenv("KIV_STATE_DIR", QFile::encodeName(root.filePath(QStringLiteral("machine/state"))));
        QFile ini(dir.filePath(QStringLiteral("kiv.ini")));
        ini.open(QIODevice::WriteOnly);
        ini.write("[Identity]\ncertificate = file:client.pem\nprivate_key = file:client.key\n"
                  "[Trust Store]\nMY_CA/certificate = file:ca.pem\n");
        ini.close();
        // ok is set afresh here; the receiver is created even if init failed, and the next line
        // ANDs both results.
        ok = DynConf::init(ini.fileName(), LoggerRepository::getLogger("bench.conf")) == 0;
        receiver = std::make_unique<TlsReceiver>(path("server.pem"), path("server.key"));
        ok = ok && receiver->port() > 0;
    }
    // Encoded for the file system and returned as a std::string for the OpenSSL file calls.
    std::string path(const char* name) const { return QFile::encodeName(dir.filePath(QLatin1String(name))).toStdString(); }

    QTemporaryDir dir;
    bool ok = false;
    std::unique_ptr<TlsReceiver> receiver;
};

// A function-local static: built by whichever benchmark runs first, shared by both, and destroyed
// only after main returns.
Setup& setup()
{
    static Setup s;
    return s;
}

// Each benchmark writes its last run's rate here, and main reads both to print the ratio.
struct Rates {
    double sender = 0;
    double bare = 0;
} rates;

void BM_SenderToTlsReceiver(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no test PKI or receiver");
        return;
    }
    CallDispatcher dispatcher(false, LoggerRepository::getLogger("bench.management"));
    KeepAlive keepAlive;
    // Registers the KeepAlive under the management keep-alive id, and installs this dispatcher as
    // the management dispatcher, so the sender's call after each delivery reaches
    // updateNMSSession.
    FunctionNone<KeepAlive> function(&keepAlive, fid::management::KeepAlive, &KeepAlive::updateNMSSession);
    dispatcher.registerFunction(&function);
    setManagementDispatcher(&dispatcher);
    ClientSessionInfo session(true);
    session.setData(SessionCredentials::clientDataKey,
                    new SessionCredentials(Credentials(QString(), QStringLiteral("bench"), QStringLiteral("/kiv"))));
    const QString stream = QStringLiteral("zephlane-flows");
    const QUrl url(QStringLiteral("https://localhost:%1/notifications").arg(s.receiver->port()));
    // The factory makes one NotifManager for each station session and host key.
    auto subscriptions = std::make_unique<NotifSubscriptionManager>(
        [](NotifSubscriptionManager* manager, ClientSessionInfo& station, const QString& hostKey) {
            return new NotifManager(manager, station, hostKey);
        });
    subscriptions->addStream(stream);
    const bool subscribed = subscriptions->subscribe(session, stream, url) == 0;
    // The loop below still runs after this error, but its results are marked as failed.
    if (!subscribed)
        state.SkipWithError("the subscription was refused");

    // Timed by hand so the rate is iterations over wall time; for example, 5000 iterations in 2.5
    // s gives 2000 notifications/s.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const long before = keepAlive.delivered;
        subscriptions->onNotification(stream, Document);
        // Each iteration waits for its own delivery: a nested event loop runs the network events
        // until updateNMSSession quits it, and the count is checked again after every exit.
        while (keepAlive.delivered == before) {
            QEventLoop loop;
            keepAlive.loop = &loop;
            loop.exec();
            keepAlive.loop = nullptr;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rates.sender = double(state.iterations()) / seconds;
    state.counters["notifications/s"] = rates.sender;
    // Teardown order: the session and the subscriptions go first, and deferred deletions are
    // flushed while the dispatcher is still installed; only then is the dispatcher unset and the
    // function unregistered.
    session.clear();
    subscriptions.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    setManagementDispatcher(nullptr);
    dispatcher.unregisterFunction(&function);
}
BENCHMARK(BM_SenderToTlsReceiver)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The anchor: the same request per connection with bare OpenSSL (TLS 1.2 or later, the peer
// verified against the same CA and host name), reading the answer to its end.
void BM_BareOpensslPost(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no test PKI or receiver");
        return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Trusts only the test CA and requires the peer's certificate; together with SSL_set1_host
    // below, this matches the checks of the notification path.
    SSL_CTX_load_verify_locations(ctx, s.path("ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Uses the header spelling that the receiver searches for, so the receiver waits for the whole
    // body.
    const QByteArray request = "POST /notifications HTTP/1.0\r\nContent-Type: application/xml; charset=utf-8\r\n"
                               "Content-length: "
        + QByteArray::number(Document.size()) + "\r\n\r\n" + Document;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(quint16(s.receiver->port()));
    // Counts connections that could not be made and answers that did not begin with a 200 status
    // line.
    long failures = 0;

    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            ++failures;
            // An iteration that could not connect still counts toward the rate.
            continue;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set1_host(ssl, "localhost");
        std::string answer;
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.constData(), request.size()) == request.size()) {
            char buffer[4096];
            int n;
            // Reads until the receiver's shutdown and close make SSL_read return 0 or less.
            while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0)
                answer.append(buffer, std::size_t(n));
        }
        // compare is nonzero for a shorter answer too, so an empty answer counts as a failure.
        failures += answer.compare(0, 13, "HTTP/1.0 200 ") != 0;
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rates.bare = double(state.iterations()) / seconds;
    state.counters["notifications/s"] = rates.bare;
    state.counters["failures"] = double(failures);
    SSL_CTX_free(ctx);
}
BENCHMARK(BM_BareOpensslPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    MainEventLoop::switchToUsingMainThread(true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    // Printed only when both benchmarks ran; for example, 1400 against 2000 gives 0.70, exactly
    // the target.
    if (rates.sender > 0 && rates.bare > 0)
        std::printf("notifications/s: sender %.0f, bare OpenSSL %.0f, ratio %.2f (target 0.70 or more)\n", rates.sender,
                    rates.bare, rates.sender / rates.bare);
    benchmark::Shutdown();
    // Global teardown comes after the benchmarks have finished.
    KivNetworkAccessManager::destroyInstance();
    DynConf::shutdown();
    MainEventLoop::switchToUsingMainThread(false);
    return 0;
}
