// Two processes call each other: the test program runs a server and a client built from the
// transport classes, over TCP on the loopback address and over the local socket.
#include "rpc/TcpIpc.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <signal.h>

namespace {

// A peer process whose merged output is collected as it comes.
class Peer {
public:
    Peer(const QStringList& args, const QProcessEnvironment& env)
    {
        // Merging stdout and stderr lets waitFor and results see everything the peer prints in one
        // stream.
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.setProcessEnvironment(env);
        _process.start(QStringLiteral(RPC_TEST_PEER), args);
    }
    // Kills a peer still running, so a test that fails early leaves no process behind.
    ~Peer()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    // Waits until the output holds the text; false after the time-out.
    bool waitFor(const QByteArray& text, int ms = 15000)
    {
        // Polls in steps of up to 100 ms, and the clock is checked before each wait, so the
        // time-out can run over by about one step. Output is only ever appended, so text matched
        // by an earlier call still matches later.
        QElapsedTimer clock;
        clock.start();
        while (!_output.contains(text)) {
            if (clock.elapsed() > ms)
                return false;
            _process.waitForReadyRead(100);
            _output += _process.readAll();
        }
        return true;
    }
    bool finish(int ms = 20000)
    {
        // Reads whatever the peer printed before exiting; returns false if it has not exited
        // within the time.
        const bool done = _process.waitForFinished(ms);
        _output += _process.readAll();
        return done;
    }
    void kill()
    {
        ::kill(pid_t(_process.processId()), SIGKILL);
        _process.waitForFinished(5000);
    }
    bool running() const { return _process.state() == QProcess::Running; }
    const QByteArray& output()
    {
        // Reads pending bytes first, so results and listeningPort see the latest output.
        _output += _process.readAll();
        return _output;
    }
    // "RESULT <name> <value>" lines.
    std::map<std::string, int> results()
    {
        std::map<std::string, int> r;
        // trimmed() drops a trailing carriage return. Lines that are not exactly three
        // space-separated tokens are skipped, a repeated name keeps its last value, and a value
        // that is not a number counts as 0.
        for (const QByteArray& line : output().split('\n')) {
            const QList<QByteArray> parts = line.trimmed().split(' ');
            if (parts.size() == 3 && parts[0] == "RESULT")
                r[parts[1].toStdString()] = parts[2].toInt();
        }
        return r;
    }
    QByteArray listeningPort()
    {
        const int at = output().indexOf("LISTENING ");
        // Takes the text after the first "LISTENING " (10 characters) up to the line's end;
        // "LISTENING 40123\n" gives "40123". Empty when the line has not appeared.
        return at < 0 ? QByteArray() : output().mid(at + 10).split('\n').first().trimmed();
    }

private:
    QProcess _process;
    QByteArray _output;
};

class RpcProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_runtime.isValid());
        // Each test gets a fresh runtime directory. The retry count is removed so only the
        // bootstrap test sets it.
        _env = QProcessEnvironment::systemEnvironment();
        _env.insert(QStringLiteral("KIV_RUNTIME_DIR"), _runtime.path());
        _env.remove(QStringLiteral("KIV_IPC_CONN_TRIES"));
    }

    std::unique_ptr<Peer> startServer(const QStringList& args)
    {
        auto server = std::make_unique<Peer>(QStringList{QStringLiteral("server")} + args, _env);
        // EXPECT, not ASSERT, because gtest's ASSERT macros need a void function. The server is
        // returned even if it never listened.
        EXPECT_TRUE(server->waitFor("LISTENING")) << server->output().constData();
        return server;
    }

    // Runs the client's calls; kills the server while the client waits on its last call.
    void runScenario(Peer& server, const QStringList& clientArgs)
    {
        Peer client(QStringList{QStringLiteral("client")} + clientArgs, _env);
        // The client prints WAITING just before its last call. Killing the server then leaves that
        // call unanswered, so it and the call after it both end with -8.
        ASSERT_TRUE(client.waitFor("WAITING")) << client.output().constData();
        server.kill();
        ASSERT_TRUE(client.finish()) << client.output().constData();
        const std::map<std::string, int> expected = {
            {"init", 0}, {"echo", 0}, {"big", 0}, {"split", 0}, {"event", 0},
            {"loopcall", 0}, {"channelwait", 0}, {"callback", 42}, {"lost", -8}, {"after", -8},
        };
        EXPECT_EQ(client.results(), expected) << client.output().constData();
        // Both peers' output is scanned for sanitizer and undefined-behaviour reports.
        for (Peer* p : {&client, &server})
            for (const char* fault : {"Sanitizer", "runtime error:"})
                EXPECT_FALSE(p->output().contains(fault)) << p->output().constData();
    }

    QTemporaryDir _runtime;
    QProcessEnvironment _env;
};

} // namespace

TEST_F(RpcProcesses, CallsOverTcpLoopback)
{
    // Port 0 lets the server pick a free port. The client's environment gets the real port once
    // the LISTENING line gives it.
    _env.insert(QStringLiteral("KIV_IPC_PORT"), QStringLiteral("0"));
    auto server = startServer({QStringLiteral("tcp"), QStringLiteral("0")});
    _env.insert(QStringLiteral("KIV_IPC_PORT"), QString::fromLatin1(server->listeningPort()));
    runScenario(*server, {QStringLiteral("tcp")});
}

TEST_F(RpcProcesses, CallsOverTcpLoopbackReadByTheCallers)
{
    // The callers read and no events are expected: the event-loop thread watches only for the
    // connection's end, yet its own call, the event and the server's call back all arrive.
    _env.insert(QStringLiteral("KIV_IPC_PORT"), QStringLiteral("0"));
    auto server = startServer({QStringLiteral("tcp"), QStringLiteral("0")});
    _env.insert(QStringLiteral("KIV_IPC_PORT"), QString::fromLatin1(server->listeningPort()));
    runScenario(*server, {QStringLiteral("tcp"), QStringLiteral("callers")});
}

TEST_F(RpcProcesses, CallsOverTheLocalSocket)
{
    auto server = startServer({QStringLiteral("local"), QStringLiteral("kiv_test_server")});
    EXPECT_TRUE(QFileInfo::exists(_runtime.filePath(QStringLiteral("kiv_test_server")))) << "the socket lives in the runtime directory";
    runScenario(*server, {QStringLiteral("local"), QStringLiteral("kiv_test_server")});
}

TEST_F(RpcProcesses, BootstrapWithoutServerGivesUp)
{
    QTcpServer probe;
    // Binding port 0 and closing at once yields a port that, most likely, nothing listens on.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    _env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(port));
    // With 4 tries the retry message is printed between tries, 3 times, before the client gives up
    // with -10.
    _env.insert(QStringLiteral("KIV_IPC_CONN_TRIES"), QStringLiteral("4"));
    Peer client({QStringLiteral("client"), QStringLiteral("tcp")}, _env);
    ASSERT_TRUE(client.finish());
    EXPECT_EQ(client.results()["init"], -10) << client.output().constData();
    EXPECT_EQ(client.output().count("The daemon was not here, re-try later"), 3);
    EXPECT_TRUE(client.output().contains("Cannot contact the KIV daemon after 4 tries. IPC error -10"));
}

TEST_F(RpcProcesses, GarbageIsDroppedAndTheServerKeepsServing)
{
    // The third argument sets the server's largest accepted message to 1048576 bytes.
    auto server = startServer({QStringLiteral("tcp"), QStringLiteral("0"), QStringLiteral("1048576")});
    const quint16 port = quint16(server->listeningPort().toUInt());

    // Each frame goes over a new connection. Only the oversized frame is expected to make the
    // server close it; the other frames just get no reply.
    auto sendRaw = [&](const QByteArray& bytes, bool expectClose) {
        QTcpSocket raw;
        raw.connectToHost(kiv::TcpIpc::getDefaultAddress(QString()), port);
        ASSERT_TRUE(raw.waitForConnected(5000));
        raw.write(bytes);
        ASSERT_TRUE(raw.waitForBytesWritten(5000));
        if (expectClose) {
            EXPECT_TRUE(raw.state() == QAbstractSocket::UnconnectedState || raw.waitForDisconnected(5000));
        } else {
            raw.waitForReadyRead(200);
            EXPECT_TRUE(raw.readAll().isEmpty()) << "garbage gets no answer";
        }
    };
    // A frame too short for a header, a header of version 3, a length above the server's limit,
    // and random bytes.
    sendRaw(QByteArray::fromHex("000005") + QByteArray(5, '\x22'), false);
    ASSERT_TRUE(server->waitFor("RPC: Error parsing header: msg length too small"));
    sendRaw(QByteArray::fromHex("000010" "32000100010000000000000000000000"), false);
    ASSERT_TRUE(server->waitFor("RPC: invalid version 3!=2"));
    sendRaw(QByteArray::fromHex("ffffff") + QByteArray(1000, 'j'), true);
    ASSERT_TRUE(server->waitFor("IPC: Message size too big: 16777215"));
    QByteArray noise(8192, '\0');
    // A fixed seed makes the noise the same on every run.
    QRandomGenerator rng(1234);
    for (char& c : noise)
        c = char(rng.bounded(256));
    // With a zero first byte the announced length is at most 65535, below the 1048576 limit.
    noise[0] = 0; // keep the first length within the limit so the parser sees the bytes
    sendRaw(noise, false);

    EXPECT_TRUE(server->running());
    EXPECT_TRUE(server->output().contains("RPC: failed to parse the header"));

    // The server is still up, so the full scenario runs against it to show that the garbage did no
    // lasting harm.
    _env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(port));
    runScenario(*server, {QStringLiteral("tcp")});
}
