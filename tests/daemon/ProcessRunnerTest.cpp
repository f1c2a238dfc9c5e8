// The external process runner with real programs: output lines, exit codes, one copy at a
// time, half configurations, the interval limit, and the configuration file check.
#include "core/ProcessRunner.h"

#include "../rpc/LogCapture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kiv;

namespace {

// Each test gets its own temporary directory, and the scripts written there go away with the
// fixture.
class ProcessRunnerTest : public ::testing::Test {
protected:
    // Writes body under a "#!/bin/sh" line into the temporary directory and returns the path. The
    // owner-only mode 0700, set right after writing, lets the runner start the file as a program
    // through its #! line.
    QString script(const char* name, const QByteArray& body)
    {
        const QString path = _dir.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        file.close();
        ::chmod(path.toLocal8Bit().constData(), 0700);
        return path;
    }
    // Runs the event loop until the log holds the text or the time is up.
    static bool waitFor(LogCapture& log, const std::string& text, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms) {
            if (log.contains(text))
                return true;
            // Queued events are handled in slices of up to 20 ms between checks, so a match is
            // seen at most about one slice late.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        // One last check after the deadline, so text that arrived during the final slice still
        // counts.
        return log.contains(text);
    }

    QTemporaryDir _dir;
};

TEST_F(ProcessRunnerTest, OutputLinesAndSuccess)
{
    // printf emits three lines with an empty middle one, to show that only non-empty output lines
    // reach the log.
    const QString path = script("lines.sh", "printf 'a\\n\\nb\\n'\n");
    LogCapture log;
    {
        ProcessRunner runner(path, 60);
        runner.start();
        ASSERT_TRUE(waitFor(log, "finished successfully", 5000));
    }
    const std::string command = path.toStdString();
    EXPECT_TRUE(log.contains("External process '" + command + "' started"));
    EXPECT_TRUE(log.contains("server.ext.process] a\n"));
    EXPECT_TRUE(log.contains("server.ext.process] b\n"));
    EXPECT_EQ(log.count("server.ext.process] "), 4) << "started, a, b, finished: the empty line is dropped";
}

TEST_F(ProcessRunnerTest, ExitCodeAndStandardError)
{
    // The script writes to standard error and exits with 3. The expected line reports that code
    // together with exit status 0, and the standard-error text is logged at error level.
    const QString path = script("fail.sh", "echo oops >&2\nexit 3\n");
    LogCapture log;
    ProcessRunner runner(path, 60);
    runner.start();
    ASSERT_TRUE(waitFor(log, "finished with unexpected exit code/status: 3/0", 5000));
    EXPECT_TRUE(log.contains("error] oops"));
}

TEST_F(ProcessRunnerTest, ProcessErrorsSayWhatTheyMean)
{
    // An empty file created by QFile without execute permission, so starting it fails instead of
    // running it.
    const QString notExecutable = _dir.filePath(QStringLiteral("plain.txt"));
    {
        QFile file(notExecutable);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // The numbers in the expected lines are QProcess::ProcessError values, 0 for FailedToStart and
    // 1 for Crashed. The crash script sends SIGSEGV to its own shell.
    const struct {
        const char* name;
        QString command;
        const char* line; // after "External process '<command>' "
    } cases[] = {
        {"missing", _dir.filePath(QStringLiteral("no-such-program")),
         "failed with process error 0 (FailedToStart: the program is missing or may not be run; "},
        {"not executable", notExecutable, "failed with process error 0 (FailedToStart: "},
        {"crash", script("crash.sh", "kill -SEGV $$\n"), "failed with process error 1 (Crashed: the program ended abnormally; "},
    };
    // Each case gets a fresh LogCapture and runner, so the single failure line counted belongs to
    // that case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ProcessRunner runner(c.command, 60);
        runner.start();
        const std::string line = "External process '" + c.command.toStdString() + "' " + c.line;
        EXPECT_TRUE(waitFor(log, line, 5000)) << log.text();
        EXPECT_EQ(log.count("failed with process error"), 1) << log.text();
    }
}

TEST_F(ProcessRunnerTest, ArgumentsAreNotInterpretedByAShell)
{
    const QString marker = _dir.filePath(QStringLiteral("marker"));
    const QString path = script("args.sh", "echo \"argc=$# first=$1\"\n");
    LogCapture log;
    // The command line carries one double-quoted argument with a semicolon in it. The runner must
    // pass it as a single argument, so the script sees argc=1, the touch never runs and no marker
    // file appears.
    ProcessRunner runner(path + QStringLiteral(" \"x; touch ") + marker + QStringLiteral("\""), 60);
    runner.start();
    ASSERT_TRUE(waitFor(log, "finished successfully", 5000));
    EXPECT_TRUE(log.contains("argc=1 first=x; touch "));
    EXPECT_FALSE(QFile::exists(marker));
}

TEST_F(ProcessRunnerTest, ARunLongerThanTheIntervalIsNotStartedTwice)
{
    // The script sleeps 2 s with an interval of 1, and the loop watches for only 1.7 s, so the
    // first run is still going when watching ends. A single "started" line means no overlapping
    // copy was launched in that time.
    const QString path = script("slow.sh", "sleep 2\n");
    LogCapture log;
    ProcessRunner runner(path, 1);
    runner.start();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1700)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(log.count("' started"), 1);
}

TEST_F(ProcessRunnerTest, HalfConfigurationsAndTheIntervalLimit)
{
    LogCapture log;
    {
        // Interval 0 with a command, and an empty command with interval 10, are both half
        // configurations. Each start logs the configuration error and leaves its runner disabled.
        ProcessRunner commandOnly(QStringLiteral("/bin/true"), 0);
        commandOnly.start();
        EXPECT_FALSE(commandOnly.isEnabled());
        ProcessRunner intervalOnly(QString(), 10);
        intervalOnly.start();
        EXPECT_FALSE(intervalOnly.isEnabled());
    }
    EXPECT_EQ(log.count("External process configuration error. Either no command or interval defined"), 2);
    // Events are pumped once, so any start the runners had queued would have logged by now.
    QCoreApplication::processEvents();
    EXPECT_FALSE(log.contains("started"));

    // With neither a command nor an interval the runner also stays disabled; whether this case
    // logs is not checked.
    ProcessRunner neither(QString(), 0);
    neither.start();
    EXPECT_FALSE(neither.isEnabled());

    // An interval above 2147483 is reduced to that value already at construction, with no start
    // needed, and the reduction is logged.
    ProcessRunner clamped(QStringLiteral("/bin/true"), 3000000);
    EXPECT_EQ(clamped.getInterval(), 2147483u);
    EXPECT_TRUE(log.contains("The process runner doesn't support intervals bigger than 2147483. Using that value instead."));
}

TEST_F(ProcessRunnerTest, ConfigurationFileMustBeTrusted)
{
    // The file is created empty; only its mode bits change between the checks.
    const QString path = _dir.filePath(QStringLiteral("kiv.ini"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ::chmod(path.toLocal8Bit().constData(), 0644);
    // Mode 0644 is writable by the owner only and is accepted. The log capture starts after this
    // check, so the messages checked below come from the refused cases.
    EXPECT_TRUE(ProcessRunner::isTrustedConfigFile(path));
    LogCapture log;
    ::chmod(path.toLocal8Bit().constData(), 0664);
    // Mode 0664 adds group write and 0646 adds other write. Each makes the check refuse the file
    // and log why.
    EXPECT_FALSE(ProcessRunner::isTrustedConfigFile(path));
    ::chmod(path.toLocal8Bit().constData(), 0646);
    EXPECT_FALSE(ProcessRunner::isTrustedConfigFile(path));
    EXPECT_TRUE(log.contains("it must not be writable by group or others"));
    EXPECT_TRUE(log.contains("External process not run: the configuration file"));
    // A file that does not exist is refused as well.
    EXPECT_FALSE(ProcessRunner::isTrustedConfigFile(_dir.filePath(QStringLiteral("missing.ini"))));
}

} // namespace
