/*
 * Drives DaemonRunner::run with a recording Runnable in foreground mode and in service (detached)
 * mode, and checks the order of init, run, stop and cleanup, the exit codes, the logged errors and
 * the service statuses it records. Signal handling is tested by starting this same test binary as
 * a child process, with a gtest filter that selects a disabled RunnerChild test. The parent reads
 * the "step" lines the child prints, sends it real signals and compares the step sequence. In
 * service mode the parent also binds a datagram socket at the NOTIFY_SOCKET path and reads the
 * READY=1 and STOPPING=1 messages the child sends there. A last test covers the fixed temp-path
 * helpers.
 */
#include "runtime/SystemError.h"
#include "platform/DaemonRunner.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using kiv::DaemonRunner;

namespace {

// Records the runner's calls; run() spins an event loop until stop() is called.
class TestRunnable : public DaemonRunner::Runnable {
public:
    void init(int&, char**) override
    {
        note("init");
        // This captures the status the runner had published at init time; the detached tests
        // expect StartPending with a 30000 ms wait hint.
        initStatus = DaemonRunner::lastServiceStatus();
        if (onInit)
            onInit();
    }
    // When onRun is set, it replaces the event loop entirely; otherwise the loop runs until
    // stop(), and if stop() already ran, _stopped makes the loop skip exec.
    int run() override
    {
        note("run");
        if (onRun)
            return onRun();
        QEventLoop loop;
        _loop = &loop;
        if (!_stopped)
            loop.exec();
        _loop = nullptr;
        note("run-end");
        return runResult;
    }
    void cleanup() override
    {
        note("cleanup");
        cleanupStatus = DaemonRunner::lastServiceStatus();
        if (onCleanup)
            onCleanup();
    }
    // Quit is posted to the loop as a queued call rather than called directly.
    void stop() override
    {
        note("stop");
        _stopped = true;
        if (QEventLoop* loop = _loop)
            QMetaObject::invokeMethod(loop, "quit", Qt::QueuedConnection);
    }
    QString getServiceName() override { return QStringLiteral("kivtest"); }
    void logError(const QString& text) override { errors << text; }
    void logInfo(const QString& text) override { infos << text; }

    // Each step is printed and flushed right away, so a parent process reading the child's output
    // sees it as it happens; RunnerProcess::steps() strips the "step " prefix again.
    void note(const char* step)
    {
        calls << QLatin1String(step);
        std::printf("step %s\n", step);
        std::fflush(stdout);
    }

    QStringList calls;
    QStringList errors;
    QStringList infos;
    // The foreground child prints "result 7", so foreground mode returns run()'s result, while
    // service mode reports "result 0".
    int runResult = 7;
    std::function<void()> onInit;
    std::function<int()> onRun;
    std::function<void()> onCleanup;
    DaemonRunner::ServiceStatus initStatus;
    DaemonRunner::ServiceStatus cleanupStatus;

private:
    std::atomic<QEventLoop*> _loop{nullptr};
    std::atomic<bool> _stopped{false};
};

// The name and argv array are static, so the argv passed with argc 1 stays valid across every
// runner call.
char* const* noArgs()
{
    static char name[] = "kivd";
    static char* argv[] = {name, nullptr};
    return argv;
}

int runOnce(bool detached, TestRunnable& r)
{
    return DaemonRunner::run(detached, 1, const_cast<char**>(noArgs()), r);
}

// If init throws, cleanup is skipped and only "init" is recorded; if run throws, cleanup still
// runs; each failure returns 1.
TEST(DaemonRunnerTest, ForegroundFailuresAreLoggedAndGiveOne)
{
    TestRunnable initFails;
    initFails.onInit = [] { throw std::runtime_error("no configuration"); };
    EXPECT_EQ(runOnce(false, initFails), 1);
    EXPECT_EQ(initFails.calls, QStringList{"init"});
    EXPECT_EQ(initFails.errors, QStringList{"no configuration"});

    TestRunnable runFails;
    runFails.onRun = []() -> int { throw std::runtime_error("broken"); };
    EXPECT_EQ(runOnce(false, runFails), 1);
    EXPECT_EQ(runFails.calls, (QStringList{"init", "run", "cleanup"}));

    TestRunnable cleanupFails;
    cleanupFails.onRun = [] { return 0; };
    cleanupFails.onCleanup = [] { throw std::runtime_error("left over"); };
    EXPECT_EQ(runOnce(false, cleanupFails), 1);
}

TEST(DaemonRunnerTest, ServiceStatusSequenceAndExitCodes)
{
    TestRunnable ok;
    ok.onRun = [] { return 3; };
    // In service mode a clean run returns 0 even though run() returned 3.
    EXPECT_EQ(runOnce(true, ok), 0);
    EXPECT_EQ(ok.calls, (QStringList{"init", "run", "cleanup"}));
    EXPECT_EQ(ok.infos.value(0), QStringLiteral("Service launched with 1 arguments: \"kivd\" "));
    EXPECT_EQ(ok.initStatus.currentState, DaemonRunner::StartPending);
    EXPECT_EQ(ok.initStatus.waitHint, 30000u);
    EXPECT_EQ(ok.cleanupStatus.currentState, DaemonRunner::StopPending);
    EXPECT_EQ(ok.cleanupStatus.waitHint, 5000u);
    EXPECT_GT(ok.cleanupStatus.checkPoint, ok.initStatus.checkPoint);
    // A non-zero run() result still ends in a clean stop.
    DaemonRunner::ServiceStatus last = DaemonRunner::lastServiceStatus();
    EXPECT_EQ(last.currentState, DaemonRunner::Stopped);
    EXPECT_EQ(last.win32ExitCode, 0u);
    EXPECT_EQ(last.checkPoint, 0u);
    EXPECT_EQ(last.serviceType, 16u);

    struct Case {
        const char* what;
        std::function<void()> init;
        uint32_t exitCode;
    };
    // A kiv::SystemError puts its errno into win32ExitCode, while any other exception gives
    // InternalError; either way the service ends Stopped with no controls accepted.
    const Case cases[] = {
        {"system error", [] { throw kiv::SystemError(EACCES); }, static_cast<uint32_t>(EACCES)},
        {"other error", [] { throw std::logic_error("bad"); }, DaemonRunner::InternalError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestRunnable failing;
        failing.onInit = c.init;
        EXPECT_EQ(runOnce(true, failing), 1);
        EXPECT_EQ(failing.calls, QStringList{"init"});
        last = DaemonRunner::lastServiceStatus();
        EXPECT_EQ(last.currentState, DaemonRunner::Stopped);
        EXPECT_EQ(last.win32ExitCode, c.exitCode);
        EXPECT_EQ(last.controlsAccepted, 0u);
    }

    // One service run per process at a time.
    TestRunnable outer;
    TestRunnable inner;
    int nested = -1;
    // A run started from inside another run's init returns 1 at once, without calling any of the
    // inner runnable's methods.
    outer.onInit = [&] { nested = runOnce(true, inner); };
    outer.onRun = [] { return 0; };
    EXPECT_EQ(runOnce(true, outer), 0);
    EXPECT_EQ(nested, 1);
    EXPECT_TRUE(inner.calls.isEmpty());
}

// With temp output on, "a/b.txt" becomes "<temp dir>/a_b.txt". A 10-byte buffer holds at most 9
// characters plus the terminator, so "0123456789abc" comes back as "012345678".
TEST(DaemonRunnerTest, FixedTempPath)
{
    char buffer[300];
    kiv::setUseTempOutput(false);
    EXPECT_STREQ(kiv::getFixedTempPath(buffer, sizeof buffer, "a/b.txt"), "a/b.txt");
    kiv::setUseTempOutput(true);
    EXPECT_TRUE(kiv::getUseTempOutput());
    EXPECT_EQ(QString::fromLatin1(kiv::getFixedTempPath(buffer, sizeof buffer, "a/b.txt")),
              QDir::temp().path() + QStringLiteral("/a_b.txt"));
    char small[10];
    EXPECT_EQ(std::string(kiv::getFixedTempPath(small, sizeof small, "a/b.txt")).size(), 9u);
    kiv::setUseTempOutput(false);
    EXPECT_STREQ(kiv::getFixedTempPath(small, sizeof small, "0123456789abc"), "012345678");
    EXPECT_EQ(kiv::getInstallDataPath(), QCoreApplication::applicationDirPath());
}

// ---- Runs with real signals, in a child process of the test.

class RunnerProcess {
public:
    explicit RunnerProcess(const char* test, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        _process.setProcessEnvironment(env);
        // The --gtest_also_run_disabled_tests flag lets the DISABLED_ RunnerChild tests run here,
        // although ordinary runs skip them.
        _process.start(QCoreApplication::applicationFilePath(),
                       {QStringLiteral("--gtest_filter=RunnerChild.%1").arg(QLatin1String(test)),
                        QStringLiteral("--gtest_also_run_disabled_tests")});
    }
    ~RunnerProcess()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished();
        }
    }
    // Waits until the child printed the line.
    bool waitFor(const QString& line)
    {
        // This polls up to 200 times at 100 ms each, about 20 s in all. The line is matched
        // together with its newline, so waiting for "step run" is not satisfied by "step run-end".
        for (int i = 0; i < 200 && !_out.contains(line + QLatin1Char('\n')); ++i) {
            _process.waitForReadyRead(100);
            _out += QString::fromLocal8Bit(_process.readAllStandardOutput());
        }
        return _out.contains(line + QLatin1Char('\n'));
    }
    void signal(int number) { ::kill(static_cast<pid_t>(_process.processId()), number); }
    bool finish()
    {
        bool done = _process.waitForFinished(20000);
        // Standard error is appended after standard output, so failure messages show both.
        _out += QString::fromLocal8Bit(_process.readAllStandardOutput() + _process.readAllStandardError());
        return done;
    }
    QStringList steps() const
    {
        QStringList result;
        for (const QString& line : _out.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("step ")))
                result << line.mid(5);
        }
        return result;
    }
    QProcess& process() { return _process; }
    const QString& output() const { return _out; }

private:
    QProcess _process;
    QString _out;
};

// On either SIGINT or SIGTERM, the first signal calls stop(), run() returns, cleanup() runs and
// the child exits normally with code 0, printing "result 7".
TEST(DaemonRunnerTest, ForegroundStopsInOrderOnTheFirstSignal)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        RunnerProcess child("DISABLED_Foreground");
        ASSERT_TRUE(child.waitFor(QStringLiteral("step run"))) << child.output().toStdString();
        child.signal(sig);
        ASSERT_TRUE(child.finish());
        EXPECT_EQ(child.process().exitStatus(), QProcess::NormalExit) << child.output().toStdString();
        EXPECT_EQ(child.process().exitCode(), 0) << child.output().toStdString();
        EXPECT_EQ(child.steps(), (QStringList{"init", "run", "stop", "run-end", "cleanup", "result 7"}))
            << child.output().toStdString();
    }
}

// Cleanup sleeps 30 s here, so the SIGTERM sent during cleanup takes its default action: the child
// ends in a crash exit, and no result line is printed.
TEST(DaemonRunnerTest, ForegroundLeavesLaterSignalsToTheirDefault)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KIV_TEST_SLOW_CLEANUP"), QStringLiteral("1"));
    RunnerProcess child("DISABLED_Foreground", env);
    ASSERT_TRUE(child.waitFor(QStringLiteral("step run")));
    child.signal(SIGINT);
    ASSERT_TRUE(child.waitFor(QStringLiteral("step cleanup")));
    child.signal(SIGTERM);
    ASSERT_TRUE(child.finish());
    EXPECT_EQ(child.process().exitStatus(), QProcess::CrashExit) << child.output().toStdString();
    EXPECT_EQ(child.steps(), (QStringList{"init", "run", "stop", "run-end", "cleanup"}));
}

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const QString& path)
    {
        _fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QByteArray p = QFile::encodeName(path);
        // The path is truncated to leave room for sun_path's terminating zero; bound stays false
        // if either socket or bind fails.
        memcpy(address.sun_path, p.constData(), std::min<size_t>(p.size(), sizeof address.sun_path - 1));
        _bound = _fd >= 0 && ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    bool bound() const { return _bound; }
    // This returns an empty array on timeout or error; otherwise it returns a single datagram of
    // up to 512 bytes.
    QByteArray receive(int timeoutMs)
    {
        pollfd p{_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return QByteArray();
        char buffer[512];
        ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        return n > 0 ? QByteArray(buffer, static_cast<int>(n)) : QByteArray();
    }

private:
    int _fd = -1;
    bool _bound = false;
};

TEST(DaemonRunnerTest, ServiceModeTellsTheServiceManagerAndStopsOnSigterm)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString path = dir.filePath(QStringLiteral("notify"));
    NotifySocket notify(path);
    ASSERT_TRUE(notify.bound());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NOTIFY_SOCKET"), path);

    RunnerProcess child("DISABLED_Service", env);
    EXPECT_EQ(notify.receive(20000), QByteArray("READY=1")) << child.output().toStdString();
    ASSERT_TRUE(child.waitFor(QStringLiteral("step run")));
    child.signal(SIGTERM);
    EXPECT_EQ(notify.receive(20000), QByteArray("STOPPING=1"));
    ASSERT_TRUE(child.finish());
    EXPECT_EQ(child.process().exitStatus(), QProcess::NormalExit) << child.output().toStdString();
    EXPECT_EQ(child.process().exitCode(), 0) << child.output().toStdString();
    EXPECT_EQ(child.steps(), (QStringList{"init", "run", "stop", "run-end", "cleanup", "result 0"}));
    // A timeout of 0 only polls, confirming that nothing was sent after STOPPING=1.
    EXPECT_TRUE(notify.receive(0).isEmpty());
}

TEST(RunnerChild, DISABLED_Foreground)
{
    TestRunnable r;
    // The parent process sets this variable to get a cleanup slow enough to receive a second
    // signal.
    if (qEnvironmentVariableIsSet("KIV_TEST_SLOW_CLEANUP"))
        r.onCleanup = [] { ::sleep(30); };
    int result = runOnce(false, r);
    r.note(QStringLiteral("result %1").arg(result).toLatin1().constData());
}

TEST(RunnerChild, DISABLED_Service)
{
    TestRunnable r;
    int result = runOnce(true, r);
    r.note(QStringLiteral("result %1").arg(result).toLatin1().constData());
    EXPECT_EQ(DaemonRunner::lastServiceStatus().currentState, DaemonRunner::Stopped);
}

} // namespace
