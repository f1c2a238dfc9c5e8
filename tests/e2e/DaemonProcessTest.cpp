// kivd as a process: command line, start-up on a configuration file, a wire-level client on
// the loopback address, the single-client rule, the external process, and an orderly stop on
// SIGTERM. Every process started here is killed by the test when it outlives it.
#include "KivdProcess.h"
#include "runtime/MainEventLoop.h"

#include <QDir>
#include <QFileInfo>

using namespace e2e;

namespace {

// Each test in the suite shares one main event loop thread, started before the first test and
// stopped after the last.
class DaemonProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kiv::MainEventLoop::startThread(); }
    static void TearDownTestSuite() { kiv::MainEventLoop::stopThread(); }
};

// Each block starts its own daemon and checks its exit code and output: 0 for -h, 1 for every
// error case.
TEST_F(DaemonProcess, CommandLineAndConfigurationFileErrors)
{
    {
        Daemon d;
        // -h prints the banner and the usage text and exits with 0 without reading any
        // configuration.
        d.start({QStringLiteral("-h")});
        EXPECT_EQ(d.finish(), 0);
        EXPECT_TRUE(d.output().contains("kivd [-e] [-f CONF_FILE] [-q] [-h] \n\nOptions:\n-e, -exec\t"));
        EXPECT_TRUE(d.output().startsWith("Orvan Kivora main service (KIV "));
    }
    {
        Daemon d;
        // An unknown option makes the daemon log the error, print the usage text again and exit
        // with 1.
        d.start({QStringLiteral("-e"), QStringLiteral("-x")});
        EXPECT_EQ(d.finish(), 1);
        EXPECT_TRUE(d.output().contains("error] unknown option -x"));
        EXPECT_TRUE(d.output().contains("Options:"));
    }
    {
        // No -f and no kiv.ini beside the program.
        Daemon d;
        // With no -f, the daemon looks for kiv.ini in its default places; the test tree has none
        // there, so start-up fails with 1.
        d.start({QStringLiteral("-e"), QStringLiteral("-n")});
        EXPECT_EQ(d.finish(), 1);
        EXPECT_TRUE(d.output().contains("No configuration file found"));
        // It names where it looked: beside the program, then the installed tree's etc/kiv.
        const QString dir = QFileInfo(QStringLiteral(KIVD_PROGRAM)).absolutePath();
        // The searched paths are listed with ", " between them, so the one beside the program must
        // come first.
        EXPECT_TRUE(d.output().contains((dir + QStringLiteral("/kiv.ini, ")).toUtf8())) << d.output().toStdString();
        // cleanPath folds the "/.." away, so the expected text matches the resolved installed path
        // the daemon prints.
        EXPECT_TRUE(d.output().contains(QDir::cleanPath(dir + QStringLiteral("/../etc/kiv/kiv.ini")).toUtf8()))
            << d.output().toStdString();
    }
    {
        Daemon d;
        const QString path = d.writeConfig(QByteArray());
        // An empty configuration file that others may write to fails the daemon's checks on the
        // file, so start-up fails with 1.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::WriteOther);
        d.start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"), path});
        EXPECT_EQ(d.finish(), 1);
        EXPECT_TRUE(d.output().contains("checks failed (see previous message)")) << d.output().toStdString();
    }
}

TEST_F(DaemonProcess, ServesAWireLevelClientAndStopsInOrder)
{
    Daemon d;
    // startServing reports a failed start-up as false, and the log is printed so the cause can be
    // seen.
    ASSERT_TRUE(d.startServing("[MultiClient]\nenabled=true\n")) << d.output().toStdString();
    {
        // The client is scoped so it disconnects before stop() and is gone by the time shut-down
        // is logged.
        auto client = connectTo(d.port());
        EXPECT_EQ(client->call(0x0999, QByteArray()), -11);
        EXPECT_EQ(client->call(0xFD01, subscription(7, 0x00640007)), 0);
        // A second subscription under the same first argument but a different event value is
        // refused with -11.
        EXPECT_EQ(client->call(0xFD01, subscription(7, 0x012C0001)), -11) << "no subscription to alarms";
        EXPECT_EQ(client->call(0xFD02, QByteArray()), 0);
        EXPECT_EQ(client->call(0xFF02, QByteArray()), -13);
    }
    // stop() returns the daemon's exit code, and an orderly stop must give 0.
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
    // stopping > started also places the shut-down after the start-up lines checked above.
    EXPECT_TRUE(stopping > started && stopping < rpc && rpc < ipc && ipc < stopped) << out.toStdString();
}

TEST_F(DaemonProcess, SecondClientRefusedInSingleClientMode)
{
    Daemon d;
    ASSERT_TRUE(d.startServing("[MultiClient]\nenabled=false\n")) << d.output().toStdString();
    // The first client takes the single place while multi-client mode is off.
    auto first = connectTo(d.port());
    ASSERT_EQ(first->call(0x0999, QByteArray()), -11);
    {
        auto second = connectTo(d.port());
        // The timeout bounds how long the refused call waits for an answer.
        second->setTimeoutMs(2000);
        const int refused = second->call(0x0999, QByteArray());
        EXPECT_LT(refused, 0);
        // -11 is the answer to an unknown function, so getting it would mean the second client was
        // served rather than refused.
        EXPECT_NE(refused, -11) << "refused and closed, never served";
    }
    EXPECT_TRUE(d.waitForOutput("Not in multi-client mode => second client connection refused", 5000));
    EXPECT_EQ(first->call(0x0999, QByteArray()), -11) << "the first client is not affected";
    first.reset();
    // Waiting for the close to be logged frees the single place before the third client connects;
    // connecting earlier could be refused.
    EXPECT_TRUE(d.waitForOutput("Client closed the connection", 5000));
    auto third = connectTo(d.port());
    EXPECT_EQ(third->call(0x0999, QByteArray()), -11);
    third.reset();
    EXPECT_EQ(d.stop(), 0);
}

TEST_F(DaemonProcess, ServiceModeServesAndStopsOnSigterm)
{
    Daemon d;
    // Without -e the daemon runs in service mode, and the later stop() ends it with SIGTERM.
    d.start({QStringLiteral("-n"), QStringLiteral("-f"), d.writeConfig(QByteArray())});
    ASSERT_TRUE(d.waitForOutput("Server listening on", 15000)) << d.output().toStdString();
    {
        auto client = connectTo(d.port());
        EXPECT_EQ(client->call(0x0999, QByteArray()), -11);
    }
    EXPECT_EQ(d.stop(), 0) << d.output().toStdString();
    EXPECT_NE(d.at("IPC server stopped"), -1);
}

TEST_F(DaemonProcess, StopBeforeTheDeferredStart)
{
    Daemon d;
    d.start({QStringLiteral("-e"), QStringLiteral("-f"), d.writeConfig(QByteArray())});
    // Waiting only for "started successfully" stops the daemon before the deferred server start
    // that -n would skip.
    ASSERT_TRUE(d.waitForOutput("Orvan Kivora started successfully", 10000)) << d.output().toStdString();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.at("Server listening on"), -1) << "the server waits 10 seconds without -n";
    EXPECT_EQ(d.at("ServerRpc destructor"), -1) << "no server, no tear-down";
    EXPECT_NE(d.at("Orvan Kivora stopped successfully"), -1);
}

TEST_F(DaemonProcess, RunsTheExternalProcess)
{
    Daemon d;
    // The command's own output shows up in the daemon's log under server.ext.process, followed by
    // a line saying it finished.
    ASSERT_TRUE(d.startServing("[ExtProcess]\ncommand=/bin/echo hello from outside\ninterval=3600\n"))
        << d.output().toStdString();
    EXPECT_TRUE(d.waitForOutput("server.ext.process] hello from outside", 10000)) << d.output().toStdString();
    EXPECT_TRUE(d.waitForOutput("External process '/bin/echo hello from outside' finished successfully", 10000));
    EXPECT_EQ(d.stop(), 0);
}

} // namespace
