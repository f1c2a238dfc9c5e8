// kivd as a process: command line, start-up on a configuration file, a wire-level client on
// the loopback address, the single-client rule, the external process, and an orderly stop on
// SIGTERM. Every process started here is killed by the test when it outlives it.
#include "ClientTcpIpc.h"
#include "CppXdrWriter.h"
#include "MainEventLoop.h"
#include "SocketConfiguration.h"
#include "TcpIpc.h"
#include "support/RpcTestPeers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using rpctest::ClientEndpoint;

namespace {

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(kiv::TcpIpc::getDefaultAddress(QString()), 0);
    return probe.serverPort();
}

// One kivd process with private directories and its own port.
class Daemon {
public:
    Daemon()
        : _port(freePort())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(_port));
        env.insert(QStringLiteral("KIV_STATE_DIR"), _dir.filePath(QStringLiteral("state")));
        env.insert(QStringLiteral("KIV_RUNTIME_DIR"), _dir.filePath(QStringLiteral("run")));
        // Lines for the system log go to a socket nobody reads.
        env.insert(QStringLiteral("KIV_SYSLOG_SOCKET"), _dir.filePath(QStringLiteral("syslog")));
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~Daemon()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    QString writeConfig(const QByteArray& text)
    {
        const QString path = _dir.filePath(QStringLiteral("kiv.ini"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("[Loggers]\ndefault=stdout;Debug\n" + text);
        file.close();
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                        | QFileDevice::ReadOther);
        return path;
    }
    void start(const QStringList& args) { _process.start(QStringLiteral(KIVD_PROGRAM), args); }
    bool startServing(const QByteArray& config)
    {
        start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"), writeConfig(config)});
        return waitForOutput("Server listening on", 15000);
    }
    bool waitForOutput(const QByteArray& text, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!_output.contains(text) && clock.elapsed() < ms) {
            _process.waitForReadyRead(50);
            _output += _process.readAll();
            if (_process.state() == QProcess::NotRunning) {
                _output += _process.readAll();
                break;
            }
        }
        return _output.contains(text);
    }
    int stop()
    {
        // The runner installs its signal handling right after the start line.
        waitForOutput("started successfully", 5000);
        QThread::msleep(200);
        ::kill(pid_t(_process.processId()), SIGTERM);
        return finish();
    }
    int finish()
    {
        EXPECT_TRUE(_process.waitForFinished(15000));
        _output += _process.readAll();
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }
    const QByteArray& output() const { return _output; }
    quint16 port() const { return _port; }
    // The position of a line in the output, -1 when it is missing.
    int at(const QByteArray& text) const { return _output.indexOf(text); }

private:
    QTemporaryDir _dir;
    quint16 _port;
    QProcess _process;
    QByteArray _output;
};

std::unique_ptr<ClientEndpoint> connectTo(quint16 port)
{
    auto* channel = new kiv::ClientTcpIpc(kiv::SocketConfiguration::instance);
    auto client = std::make_unique<ClientEndpoint>(channel);
    channel->connect(kiv::TcpIpc::getDefaultAddress(QString()), port);
    channel->waitReady(5000);
    return client;
}

QByteArray subscription(uint32_t subId, uint32_t code)
{
    kiv_event_subscription sub{kiv_event(code), 0};
    kiv_event_subscription_list list{subId, 1, &sub};
    kiv::CppXdrWriter writer;
    writer.handle(kiv::CppXdr::PRINT_TYPENAME, list);
    return writer.getOutput();
}

class DaemonProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kiv::MainEventLoop::startThread(); }
    static void TearDownTestSuite() { kiv::MainEventLoop::stopThread(); }
};

TEST_F(DaemonProcess, CommandLineAndConfigurationFileErrors)
{
    {
        Daemon d;
        d.start({QStringLiteral("-h")});
        EXPECT_EQ(d.finish(), 0);
        EXPECT_TRUE(d.output().contains("kivd [-e] [-f CONF_FILE] [-q] [-h] \n\nOptions:\n-e, -exec\t"));
        EXPECT_TRUE(d.output().startsWith("Orvan Kivora main service (KIV "));
    }
    {
        Daemon d;
        d.start({QStringLiteral("-e"), QStringLiteral("-x")});
        EXPECT_EQ(d.finish(), 1);
        EXPECT_TRUE(d.output().contains("error] unknown option -x"));
        EXPECT_TRUE(d.output().contains("Options:"));
    }
    {
        Daemon d;
        d.start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"), QStringLiteral("/nonexistent/kiv.ini")});
        EXPECT_EQ(d.finish(), 1);
        EXPECT_TRUE(d.output().contains("Configuration file \"/nonexistent/kiv.ini\" not found"));
    }
    {
        // No -f and no kiv.ini beside the program.
        Daemon d;
        d.start({QStringLiteral("-e"), QStringLiteral("-n")});
        EXPECT_EQ(d.finish(), 1);
        EXPECT_TRUE(d.output().contains("No configuration file found"));
    }
    {
        Daemon d;
        const QString path = d.writeConfig(QByteArray());
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::WriteOther);
        d.start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"), path});
        EXPECT_EQ(d.finish(), 1);
        EXPECT_TRUE(d.output().contains("checks failed (see previous message)")) << d.output().toStdString();
    }
}

TEST_F(DaemonProcess, ServesAWireLevelClientAndStopsInOrder)
{
    Daemon d;
    ASSERT_TRUE(d.startServing("[MultiClient]\nenabled=true\n")) << d.output().toStdString();
    {
        auto client = connectTo(d.port());
        EXPECT_EQ(client->call(0x0999, QByteArray()), -11);
        EXPECT_EQ(client->call(0xFD01, subscription(7, 0x00640007)), 0);
        EXPECT_EQ(client->call(0xFD01, subscription(7, 0x012C0001)), -11) << "no subscription to alarms";
        EXPECT_EQ(client->call(0xFD02, QByteArray()), 0);
        EXPECT_EQ(client->call(0xFF02, QByteArray()), -13);
    }
    EXPECT_EQ(d.stop(), 0) << d.output().toStdString();

    const QByteArray& out = d.output();
    // Start-up order.
    const int conf = d.at("ServiceManager creating DynConf instance");
    const int loaded = d.at("server.services] Configuration file '");
    const int announcement = d.at("Not starting announcement");
    const int broker = d.at("Not starting MQTT broker discovery service");
    const int listening = d.at("Server listening on ");
    const int started = d.at("Orvan Kivora started successfully");
    EXPECT_TRUE(conf >= 0 && conf < loaded && loaded < announcement && announcement < broker && broker < listening
                && listening < started)
        << out.toStdString();
    // Shut-down order: the server goes before the rest, the process says so last.
    const int stopping = d.at("Stopping Orvan Kivora");
    const int rpc = d.at("ServerRpc destructor");
    const int ipc = d.at("IPC server stopped");
    const int stopped = d.at("Orvan Kivora stopped successfully");
    EXPECT_TRUE(stopping > started && stopping < rpc && rpc < ipc && ipc < stopped) << out.toStdString();
}

TEST_F(DaemonProcess, SecondClientRefusedInSingleClientMode)
{
    Daemon d;
    ASSERT_TRUE(d.startServing("[MultiClient]\nenabled=false\n")) << d.output().toStdString();
    auto first = connectTo(d.port());
    ASSERT_EQ(first->call(0x0999, QByteArray()), -11);
    {
        auto second = connectTo(d.port());
        second->setTimeoutMs(2000);
        const int refused = second->call(0x0999, QByteArray());
        EXPECT_LT(refused, 0);
        EXPECT_NE(refused, -11) << "refused and closed, never served";
    }
    EXPECT_TRUE(d.waitForOutput("Not in multi-client mode => second client connection refused", 5000));
    EXPECT_EQ(first->call(0x0999, QByteArray()), -11) << "the first client is not affected";
    first.reset();
    EXPECT_TRUE(d.waitForOutput("Client closed the connection", 5000));
    auto third = connectTo(d.port());
    EXPECT_EQ(third->call(0x0999, QByteArray()), -11);
    third.reset();
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(DaemonProcess, ServiceModeServesAndStopsOnSigterm)
{
    Daemon d;
    d.start({QStringLiteral("-n"), QStringLiteral("-f"), d.writeConfig(QByteArray())});
    ASSERT_TRUE(d.waitForOutput("Server listening on", 15000)) << d.output().toStdString();
    {
        auto client = connectTo(d.port());
        EXPECT_EQ(client->call(0x0999, QByteArray()), -11);
    }
    EXPECT_EQ(d.stop(), 0) << d.output().toStdString();
    EXPECT_NE(d.at("IPC server stopped"), -1);
}

TEST_F(DaemonProcess, PortTakenEndsTheStartWithAnError)
{
    Daemon d;
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(kiv::TcpIpc::getDefaultAddress(QString()), d.port()));
    d.start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"), d.writeConfig(QByteArray())});
    EXPECT_EQ(d.finish(), 1);
    EXPECT_TRUE(d.output().contains("Cannot start the TCP server: ")) << d.output().toStdString();
    EXPECT_TRUE(d.output().contains("Cannot start RPC server"));
}

TEST_F(DaemonProcess, StopBeforeTheDeferredStart)
{
    Daemon d;
    d.start({QStringLiteral("-e"), QStringLiteral("-f"), d.writeConfig(QByteArray())});
    ASSERT_TRUE(d.waitForOutput("Orvan Kivora started successfully", 10000)) << d.output().toStdString();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.at("Server listening on"), -1) << "the server waits 10 seconds without -n";
    EXPECT_EQ(d.at("ServerRpc destructor"), -1) << "no server, no tear-down";
    EXPECT_NE(d.at("Orvan Kivora stopped successfully"), -1);
}

TEST_F(DaemonProcess, RunsTheExternalProcess)
{
    Daemon d;
    ASSERT_TRUE(d.startServing("[ExtProcess]\ncommand=/bin/echo hello from outside\ninterval=3600\n"))
        << d.output().toStdString();
    EXPECT_TRUE(d.waitForOutput("server.ext.process] hello from outside", 10000)) << d.output().toStdString();
    EXPECT_TRUE(d.waitForOutput("External process '/bin/echo hello from outside' finished successfully", 10000));
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
