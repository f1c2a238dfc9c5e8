/*
 * Tests of the logger repository and the LogInfo targets it parses. They cover how unknown or
 * refused targets fall back and are reported through the logger "error", how reconfiguring is
 * announced, shared file outputs, the Qt message handler, lazy message building, concurrent file
 * writes, and the text forms QTextStream gives some types. Each TEST_F runs through LoggingTest,
 * which resets the repository, configurator, default target and allowed directories before and
 * after. Output is checked by capturing stdout or stderr with FdCapture and matching lines with
 * linePattern. Many tests read the capture, then restore it before asserting, so a failure message
 * prints on the real stream.
 */
#include "LogTestSupport.h"
#include "log/LoggerBackend.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariant>

#include <sys/time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using kiv::LogInfo;
using kiv::Logger;
using kiv::LoggerBase;
using kiv::LoggerRepository;

namespace {
class LoggerTest : public LoggingTest {};

// One row of ParsesTargets: a logger name and target string, with the type, minimum severity and
// argument list LogInfo::parse must give for them.
struct ParseCase {
    const char* logger;
    const char* target;
    LogInfo::Type type;
    LoggerBase::Severity severity;
    QStringList args;
};
} // namespace

// From the rows: empty, blank, "OFF", "false", "No" and "0" parse as off, while "TRUE", "yes" and
// "1" parse as stdout, and words ignore case. The logger "error" turns off into stdout. Parts are
// trimmed and empty ones dropped, so " file ; info ; /logs/x.log ;; 100000;3 " gives three
// arguments. Without a level word the minimum is debug. "/logs/info" is no level word, so it stays
// an argument.
TEST_F(LoggerTest, ParsesTargets)
{
    const ParseCase cases[] = {
        {"a", "", LogInfo::off, LoggerBase::debug, {}},
        {"a", "   ", LogInfo::off, LoggerBase::debug, {}},
        {"a", "OFF", LogInfo::off, LoggerBase::debug, {}},
        {"a", "false", LogInfo::off, LoggerBase::debug, {}},
        {"a", "No;info", LogInfo::off, LoggerBase::info, {}},
        {"a", "0", LogInfo::off, LoggerBase::debug, {}},
        {"error", "OFF", LogInfo::stdout_, LoggerBase::debug, {}},
        {"error", "", LogInfo::stdout_, LoggerBase::debug, {}},
        {"a", "stdout", LogInfo::stdout_, LoggerBase::debug, {}},
        {"a", "TRUE", LogInfo::stdout_, LoggerBase::debug, {}},
        {"a", "yes", LogInfo::stdout_, LoggerBase::debug, {}},
        {"a", "1", LogInfo::stdout_, LoggerBase::debug, {}},
        {"a", "stdout;warn", LogInfo::stdout_, LoggerBase::warn, {}},
        {"a", "stderr;Success", LogInfo::stderr_, LoggerBase::success, {}},
        {"a", "syslog;Debug", LogInfo::syslog, LoggerBase::debug, {}},
        {"a", "logcat", LogInfo::logcat, LoggerBase::debug, {}},
        {"a", " file ; info ; /logs/x.log ;; 100000;3 ", LogInfo::file, LoggerBase::info, {"/logs/x.log", "100000", "3"}},
        {"a", "file;/logs/info", LogInfo::file, LoggerBase::debug, {"/logs/info"}},
    };
    for (const ParseCase& c : cases) {
        // Each row is parsed on its own; the failure message names logger and target so a failing
        // row can be found.
        LogInfo info = LogInfo::parse(QString::fromLatin1(c.logger), QString::fromLatin1(c.target));
        EXPECT_EQ(info.getType(), c.type) << c.logger << " " << c.target;
        EXPECT_EQ(info.getMinSeverity(), c.severity) << c.logger << " " << c.target;
        EXPECT_EQ(info.getParams(), c.args) << c.logger << " " << c.target;
    }
}

TEST_F(LoggerTest, UnknownTypeOrLevelWordLogsAndUsesTheDefault)
{
    FdCapture out(stdout);
    LoggerRepository::getLogger("error"); // reports go to the default output, stdout
    // ";info" drops its empty part, so "info" becomes the (unknown) type word. Only a file output
    // takes arguments: any other word after the type must be a level, and there is none for error.
    const std::pair<const char*, const char*> cases[] = {
        {"bogus", "Unknown logger type for x.y: bogus"},  {";info", "Unknown logger type for x.y: info"},
        {"stdout;loud", "Unknown logger level for x.y: loud"}, {"stdout;error", "Unknown logger level for x.y: error"},
        {"syslog;info;x", "Unknown logger level for x.y: x"},
    };
    // Set only after "error" exists, so the reports still go to stdout while each bad case falls
    // back to stderr with minimum warn.
    LoggerRepository::defaultBackend = QStringLiteral("stderr;warn");
    for (const auto& c : cases) {
        LogInfo info = LogInfo::parse(QStringLiteral("x.y"), QString::fromLatin1(c.first));
        EXPECT_EQ(info.getType(), LogInfo::stderr_) << c.first;
        EXPECT_EQ(info.getMinSeverity(), LoggerBase::warn) << c.first;
    }
    // A default that is itself unknown ends as off (standard output for "error").
    LoggerRepository::defaultBackend = QStringLiteral("nonsense");
    // The default "nonsense" cannot be parsed either, so the fallback fails too: an ordinary
    // logger ends off, and "error" ends on stdout.
    EXPECT_EQ(LogInfo::parse(QStringLiteral("x.y"), QStringLiteral("bogus")).getType(), LogInfo::off);
    EXPECT_EQ(LogInfo::parse(QStringLiteral("error"), QStringLiteral("bogus")).getType(), LogInfo::stdout_);
    LoggerRepository::defaultBackend = QStringLiteral("stdout;loud");
    // A default with a bad level word also fails as a fallback, so the result is again off.
    EXPECT_EQ(LogInfo::parse(QStringLiteral("x.y"), QStringLiteral("bogus")).getType(), LogInfo::off);
    const QStringList got = splitLines(out.text());
    out.restore();
    ASSERT_EQ(got.size(), 8) << out.text().toStdString();
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(got[int(i)].endsWith(QStringLiteral(" error] ") + QString::fromLatin1(cases[i].second))) << i;
    EXPECT_TRUE(got[6].endsWith(QStringLiteral(" error] Unknown logger type for error: bogus")));
}

namespace {
// Reports are made once per origin for the process's life: each run of the test has its own.
QString configuredOrigin;
// Gives every logger it is called for the target "bogus", with configuredOrigin passed to
// Logger::configure as the target's origin.
void originConfigurator(Logger& logger)
{
    kiv::DefaultLogBackendFactory factory;
    logger.configure(QStringLiteral("bogus"), factory, configuredOrigin);
}
} // namespace

TEST_F(LoggerTest, ATargetFromTheConfigurationIsReportedOnceWithItsOrigin)
{
    // Every logger takes the same bad target from one key: one report, naming the key. The
    // logger "error", made while the first report is written, shares the target too.
    QTemporaryDir dir;
    // The temporary directory's path makes the origin new for each run, because an origin already
    // reported stays reported for the rest of the process, even across clearRepository.
    configuredOrigin = QStringLiteral("[Loggers] default = 'bogus' in %1/kiv.ini").arg(dir.path());
    LoggerRepository::setConfigurator(originConfigurator);
    FdCapture out(stdout);
    // Each logger is configured with "bogus" as it is made, falls back to the default stdout, and
    // only "a" causes a report (got[0]).
    for (const char* name : {"a", "b", "c"})
        EXPECT_EQ(LoggerRepository::getLogger(name).getTarget(), QStringLiteral("stdout"));
    // Runs the configurator again on every logger, including "error", with the same target and
    // origin, so nothing new is written.
    LoggerRepository::configureLoggers();
    LoggerRepository::clearRepository();
    EXPECT_EQ(LoggerRepository::getLogger("a").getTarget(), QStringLiteral("stdout")); // made again: no report

    // The same target from elsewhere, or given without an origin at run time, is reported again.
    LoggerRepository::setConfigurator(nullptr);
    kiv::DefaultLogBackendFactory factory;
    // The origin with "2" appended counts as another place, so the same bad target is reported
    // again (got[1]).
    LoggerRepository::getLogger("d").configure(QStringLiteral("bogus"), factory, configuredOrigin + QStringLiteral("2"));
    // configure returns 0 for an unknown type here. Without an origin each call is reported, so
    // "e" and "f" give one line each.
    EXPECT_EQ(configure("e", QStringLiteral("bogus")), 0);
    EXPECT_EQ(configure("f", QStringLiteral("bogus")), 0);
    const QStringList got = splitLines(out.text());
    out.restore();
    ASSERT_EQ(got.size(), 4) << out.text().toStdString();
    EXPECT_TRUE(got[0].endsWith(QStringLiteral(" error] Unknown logger type for a: bogus ") + configuredOrigin));
    EXPECT_TRUE(got[1].endsWith(QStringLiteral(" error] Unknown logger type for d: bogus ") + configuredOrigin + QStringLiteral("2")));
    EXPECT_TRUE(got[2].endsWith(QStringLiteral(" error] Unknown logger type for e: bogus")));
    EXPECT_TRUE(got[3].endsWith(QStringLiteral(" error] Unknown logger type for f: bogus")));
}

TEST_F(LoggerTest, OrderingAndEquality)
{
    auto p = [](const char* t) { return LogInfo::parse(QStringLiteral("a"), QString::fromLatin1(t)); };
    // Both name the file a.log but differ in level, size limit and count.
    const LogInfo small = p("file;debug;a.log;1000;2");
    const LogInfo big = p("file;info;a.log;5000;3");
    // One output per file name, whatever the size and count.
    EXPECT_FALSE(small < big);
    EXPECT_FALSE(big < small);
    EXPECT_FALSE(small == big);
    EXPECT_FALSE(small.isSame(big));
    // isSame compares type and arguments but not the level; == on the next line compares the level
    // too.
    EXPECT_TRUE(p("file;a.log;1").isSame(p("file;info;a.log;1")));
    EXPECT_FALSE(p("file;a.log;1") == p("file;info;a.log;1"));
    EXPECT_TRUE(p("file;a.log") < p("file;b.log"));
    // At the same type, a target with arguments sorts before one without.
    EXPECT_TRUE(p("file;x") < p("file"));       // with arguments first
    EXPECT_FALSE(p("stdout") < p("stdout;info")); // both without arguments: equal
    EXPECT_FALSE(p("stdout;info") < p("stdout"));
    EXPECT_TRUE(p("stdout") < p("file;x"));     // type first
    EXPECT_FALSE(p("file;x") < p("stdout"));
    // == compares the parsed values, so the synonym "yes" and the level in capitals make no
    // difference.
    EXPECT_TRUE(p("stdout;warn") == p("yes;WARN"));
}

// A stdio line is "[stamp " followed by a severity letter, the thread number, a blank, the logger
// name, "] " and the message. The letters are I, D, S and W; error has no letter, and an undefined
// severity gives "?".
TEST_F(LoggerTest, StdoutLineFormatPerSeverity)
{
    FdCapture out(stdout);
    ASSERT_EQ(configure("server", QStringLiteral("stdout")), 0);
    Logger& logger = LoggerRepository::getLogger("server");
    logger.log(QStringLiteral("Started"), LoggerBase::info);
    logger.log(QStringLiteral("d"), LoggerBase::debug);
    logger.log(QStringLiteral("s"), LoggerBase::success);
    logger.log(QStringLiteral("w"), LoggerBase::warn);
    logger.log(QStringLiteral("e"), LoggerBase::error);
    // 7 is no named severity, which shows how an unknown value is printed.
    logger.log(QStringLiteral("x"), static_cast<LoggerBase::Severity>(7));
    logger.log(QStringLiteral("grüße"), LoggerBase::info);
    const QByteArray bytes = out.bytes();
    out.restore();

    const QString thread = QString::number(kiv::StdioLoggerBackend::threadNumber());
    const QString expected[] = {
        QStringLiteral("I%1 server] Started"), QStringLiteral("D%1 server] d"), QStringLiteral("S%1 server] s"),
        QStringLiteral("W%1 server] w"),       QStringLiteral("%1 server] e"),  QStringLiteral("?%1 server] x"),
        QStringLiteral("I%1 server] grüße"),
    };
    EXPECT_TRUE(bytes.endsWith("] gr\xc3\xbc\xc3\x9f" "e\n")); // UTF-8, LF
    const QStringList got = splitLines(QString::fromUtf8(bytes));
    ASSERT_EQ(got.size(), 7) << bytes.constData();
    for (int i = 0; i < 7; ++i)
        EXPECT_TRUE(linePattern(expected[i].arg(thread)).match(got[i]).hasMatch()) << got[i].toStdString();
    EXPECT_LT(kiv::StdioLoggerBackend::threadNumber(), 100u);
    // getTimeStamp gives the stamp alone, with no bracket or trailing blank.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^") + stampPattern() + QLatin1Char('$'))
                    .match(kiv::LoggerBackend::getTimeStamp())
                    .hasMatch());
}

TEST_F(LoggerTest, StderrOutputAndTargets)
{
    FdCapture err(stderr);
    FdCapture out(stdout);
    ASSERT_EQ(configure("client", QStringLiteral("stderr;info")), 0);
    Logger& logger = LoggerRepository::getLogger("client");
    // getTarget names the type only; the level ";info" is not part of it.
    EXPECT_EQ(logger.getTarget(), QStringLiteral("stderr"));
    // With minimum info, debug is disabled while info and every higher severity are enabled.
    EXPECT_FALSE(logger.isEnabled(LoggerBase::debug));
    EXPECT_TRUE(logger.isEnabled(LoggerBase::info));
    EXPECT_TRUE(logger.isEnabled(LoggerBase::error));
    logger.log(QStringLiteral("hello"), LoggerBase::warn);
    const QString errText = err.text();
    const QString outText = out.text();
    err.restore();
    out.restore();
    // A stderr logger writes nothing to stdout, and configuring it from off announced nothing
    // there either.
    EXPECT_TRUE(outText.isEmpty()) << outText.toStdString();
    const QStringList got = splitLines(errText);
    ASSERT_EQ(got.size(), 1);
    EXPECT_TRUE(linePattern(QStringLiteral("W%1 client] hello").arg(kiv::StdioLoggerBackend::threadNumber()))
                    .match(got[0])
                    .hasMatch())
        << got[0].toStdString();
}

TEST_F(LoggerTest, NewLoggersAreOffWithoutConfigurator)
{
    Logger& logger = LoggerRepository::getLogger("server");
    EXPECT_EQ(logger.getName(), QStringLiteral("server"));
    EXPECT_EQ(logger.getTarget(), QStringLiteral("off"));
    EXPECT_FALSE(logger.isEnabled(LoggerBase::error));
    // getLogger gives the same object for the same name, so the reference stays valid across
    // calls.
    EXPECT_EQ(&LoggerRepository::getLogger("server"), &logger);
    EXPECT_NE(&LoggerRepository::getLogger("Server"), &logger); // names are case-sensitive
    // An empty target equals the null target of a logger never configured.
    EXPECT_EQ(configure("server", QString()), 0);
    EXPECT_EQ(logger.getTarget(), QStringLiteral("off"));
    // Without a configurator "error" takes the default target at once.
    EXPECT_EQ(LoggerRepository::getLogger("error").getTarget(), QStringLiteral("stdout"));
    // Three loggers exist: "server", "Server" and "error".
    EXPECT_EQ(LoggerRepository::getLoggers().size(), 3u);
}

TEST_F(LoggerTest, ReconfigureAnnouncesOnOldAndNewOutput)
{
    FdCapture err(stderr);
    FdCapture out(stdout);
    ASSERT_EQ(configure("server", QStringLiteral("stdout")), 0);
    ASSERT_EQ(configure("server", QStringLiteral("stdout")), 0); // same target: nothing written
    ASSERT_EQ(configure("server", QStringLiteral("stderr")), 0);
    // Moving to off is announced only on the old output, stderr.
    ASSERT_EQ(configure("server", QStringLiteral("off")), 0);
    const QStringList outLines = splitLines(out.text());
    const QStringList errLines = splitLines(err.text());
    err.restore();
    out.restore();
    const QString n = QString::number(kiv::StdioLoggerBackend::threadNumber());
    ASSERT_EQ(outLines.size(), 1) << out.text().toStdString();
    EXPECT_TRUE(linePattern(QStringLiteral("S%1 server] Logger is being configured: stdout -> stderr").arg(n))
                    .match(outLines[0])
                    .hasMatch())
        << outLines[0].toStdString();
    ASSERT_EQ(errLines.size(), 2) << err.text().toStdString();
    EXPECT_TRUE(linePattern(QStringLiteral("S%1 server] Logger has been configured: stdout -> stderr").arg(n))
                    .match(errLines[0])
                    .hasMatch());
    EXPECT_TRUE(linePattern(QStringLiteral("S%1 server] Logger is being configured: stderr -> off").arg(n))
                    .match(errLines[1])
                    .hasMatch());
    EXPECT_EQ(LoggerRepository::getLogger("server").getTarget(), QStringLiteral("off"));
}

// When old and new output are the same stream, only the "has been configured" line is written, and
// it shows both full targets, levels included.
TEST_F(LoggerTest, ReconfigureOnTheSameOutputSaysItOnce)
{
    FdCapture out(stdout);
    ASSERT_EQ(configure("server", QStringLiteral("stdout;Debug")), 0);
    ASSERT_EQ(configure("server", QStringLiteral("stdout;info")), 0);
    const QStringList lines = splitLines(out.text());
    out.restore();
    ASSERT_EQ(lines.size(), 1) << out.text().toStdString();
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" server] Logger has been configured: stdout;Debug -> stdout;info")));
    EXPECT_FALSE(LoggerRepository::getLogger("server").isEnabled(LoggerBase::debug));
}

TEST_F(LoggerTest, ErrorLoggerIsNeverOff)
{
    FdCapture out(stdout);
    ASSERT_EQ(configure("error", QStringLiteral("OFF")), 0);
    EXPECT_EQ(LoggerRepository::getLogger("error").getTarget(), QStringLiteral("stdout"));
    EXPECT_TRUE(LoggerRepository::getLogger("error").isEnabled(LoggerBase::debug));
    kiv::log_error(QStringLiteral("it failed"));
    // got.last() is used because configuring "error" may add lines of its own before the message.
    const QStringList got = splitLines(out.text());
    out.restore();
    ASSERT_FALSE(got.isEmpty());
    // No severity letter for error: the thread number follows the blank directly.
    EXPECT_TRUE(
        linePattern(QStringLiteral("%1 error] it failed").arg(kiv::StdioLoggerBackend::threadNumber())).match(got.last()).hasMatch())
        << got.last().toStdString();

    // A daemon run quietly still reports errors on standard output.
    reset();
    LoggerRepository::defaultBackend = QStringLiteral("off");
    FdCapture quiet(stdout);
    kiv::log_error(QStringLiteral("still seen"));
    const QString quietText = quiet.text();
    quiet.restore();
    EXPECT_TRUE(quietText.endsWith(QStringLiteral(" error] still seen\n"))) << quietText.toStdString();
}

namespace {
// Counts stderrConfigurator runs; the test resets it because the counter lives for the process.
int configuratorCalls = 0;
void stderrConfigurator(Logger& logger)
{
    ++configuratorCalls;
    kiv::DefaultLogBackendFactory factory;
    logger.configure(QStringLiteral("stderr;warn"), factory);
}
// Gives every logger the unknown target "bogus", with no origin.
void bogusConfigurator(Logger& logger)
{
    kiv::DefaultLogBackendFactory factory;
    logger.configure(QStringLiteral("bogus"), factory);
}
// Leaves the logger as it was made.
void silentConfigurator(Logger&) {}
} // namespace

TEST_F(LoggerTest, ConfiguratorRunsAtCreationAndOnConfigureLoggers)
{
    configuratorCalls = 0;
    Logger& early = LoggerRepository::getLogger("early");
    // setConfigurator returns the previous configurator, which reset() left as null.
    EXPECT_EQ(LoggerRepository::setConfigurator(stderrConfigurator), nullptr);
    EXPECT_EQ(LoggerRepository::getConfigurator(), stderrConfigurator);
    EXPECT_EQ(early.getTarget(), QStringLiteral("off")); // existing loggers are not touched
    Logger& late = LoggerRepository::getLogger("late");
    // One call: the creation of "late". Creating "early" before the configurator was set did not
    // count.
    EXPECT_EQ(configuratorCalls, 1);
    EXPECT_EQ(late.getTarget(), QStringLiteral("stderr"));
    // "stderr;warn" sets minimum warn, so info is disabled.
    EXPECT_FALSE(late.isEnabled(LoggerBase::info));

    FdCapture err(stderr);
    // Reconfigures every existing logger with the configurator; stderr is captured so that what
    // this writes there stays out of the test's output.
    LoggerRepository::configureLoggers();
    err.restore();
    // Three calls: one when "late" was made and one each for "early" and "late" now. No "error"
    // logger exists, because nothing was reported.
    EXPECT_EQ(configuratorCalls, 3);
    EXPECT_EQ(early.getTarget(), QStringLiteral("stderr"));
    EXPECT_EQ(LoggerRepository::setConfigurator(nullptr), stderrConfigurator);
}

TEST_F(LoggerTest, ErrorLoggerCreationFailureGoesToStderr)
{
    // The configurator gives "error" an unknown target: the report cannot go through "error"
    // while it is being created, so it is printed as "Error: ..." on standard error.
    LoggerRepository::setConfigurator(bogusConfigurator);
    FdCapture err(stderr);
    FdCapture out(stdout);
    kiv::log_error(QStringLiteral("first"));
    const QString errText = err.text();
    const QString outText = out.text();
    err.restore();
    out.restore();
    // The whole report is exact: "Error: ", the message, and a line feed, with no stamp.
    EXPECT_EQ(errText, QStringLiteral("Error: Unknown logger type for error: bogus\n"));
    // After the failed target "error" still falls back to the default stdout, so the logged
    // message appears there.
    EXPECT_TRUE(outText.endsWith(QStringLiteral(" error] first\n"))) << outText.toStdString();

    // A configurator that leaves "error" alone still gives it the default output.
    reset();
    LoggerRepository::setConfigurator(silentConfigurator);
    // The silent configurator leaves "error" unconfigured, and it still gets the default stdout,
    // while any other logger stays off.
    EXPECT_EQ(LoggerRepository::getLogger("error").getTarget(), QStringLiteral("stdout"));
    EXPECT_EQ(LoggerRepository::getLogger("other").getTarget(), QStringLiteral("off"));
}

TEST_F(LoggerTest, SharedFileOutputWithOtherParameters)
{
    QTemporaryDir dir;
    LoggerRepository::setAllowedDirs(dir.path());
    const QString file = dir.filePath(QStringLiteral("a.log"));
    FdCapture err(stderr);
    FdCapture out(stdout);
    // The file output is made here with size 1000 and count 2; later targets naming the same file
    // share it.
    ASSERT_EQ(configure("one", QStringLiteral("file;debug;%1;1000;2").arg(file)), 0);
    // Never configured before: takes the shared output with its own severity.
    EXPECT_EQ(configure("two", QStringLiteral("file;info;%1;5000;3").arg(file)), -3);
    // Configured before: keeps its output.
    ASSERT_EQ(configure("three", QStringLiteral("stderr")), 0);
    EXPECT_EQ(configure("three", QStringLiteral("file;info;%1;5000;3").arg(file)), -3);
    const QString outText = out.text();
    out.restore();

    Logger& two = LoggerRepository::getLogger("two");
    // A file target reads "file:" plus the path.
    EXPECT_EQ(two.getTarget(), QStringLiteral("file:") + file);
    EXPECT_FALSE(two.isEnabled(LoggerBase::debug));
    EXPECT_TRUE(two.isEnabled(LoggerBase::info));
    EXPECT_EQ(LoggerRepository::getLogger("three").getTarget(), QStringLiteral("stderr"));
    const QString message = QStringLiteral(
                                " error] Trying to configure the logger <two> with the same backend as an existing one, "
                                "but with different parameters: \n    %1\n    5000\n    3\n")
                                .arg(file);
    // One report for "two" and one for "three".
    EXPECT_EQ(outText.count(message), 1) << outText.toStdString();
    EXPECT_EQ(outText.count(QStringLiteral("the logger <three>")), 1);

    // Both loggers write into the one file.
    LoggerRepository::getLogger("one").log(QStringLiteral("from one"), LoggerBase::debug);
    two.log(QStringLiteral("from two"), LoggerBase::info);
    const QStringList lines = splitLines(readFile(file));
    ASSERT_EQ(lines.size(), 2);
    // A file line has no severity letter or thread number: "[stamp logger] message". Each line
    // carries its own logger's name, though the file is shared.
    EXPECT_TRUE(linePattern(QStringLiteral("one] from one")).match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(linePattern(QStringLiteral("two] from two")).match(lines[1]).hasMatch());
}

TEST_F(LoggerTest, RefusedTargetsFallBackOrKeepTheOutput)
{
    QTemporaryDir allowed;
    QTemporaryDir outside;
    LoggerRepository::setAllowedDirs(allowed.path());
    const QString badFile = outside.filePath(QStringLiteral("x.log"));

    struct Case {
        QString target;
        QString message;
    };
    // A file outside the allowed directory, a file target without a name, and a size that is no
    // number: each one is refused and returns -3.
    const Case cases[] = {
        {QStringLiteral("file;%1").arg(badFile), QStringLiteral("Given filename is not allowed for logging: ") + badFile},
        {QStringLiteral("file"), QStringLiteral("Cannot instantiate a file logger backend without filename")},
        {QStringLiteral("file;%1/y.log;abc").arg(allowed.path()),
         QStringLiteral("Cannot parse the maxSize for file logger %1/y.log: abc").arg(allowed.path())},
    };
    for (const Case& c : cases) {
        // reset() clears the allowed directories too, so they are set again for each case.
        reset();
        LoggerRepository::setAllowedDirs(allowed.path());
        FdCapture err(stderr);
        FdCapture out(stdout);
        // Never configured: the default output takes over and the reason is logged.
        EXPECT_EQ(configure("fresh", c.target), -3);
        // Configured before: the refused target changes nothing.
        ASSERT_EQ(configure("kept", QStringLiteral("stderr;warn")), 0);
        EXPECT_EQ(configure("kept", c.target), -3);
        LoggerRepository::getLogger("fresh").log(QStringLiteral("after"), LoggerBase::info);
        const QString text = out.text();
        out.restore();
        EXPECT_EQ(LoggerRepository::getLogger("fresh").getTarget(), QStringLiteral("stdout"));
        Logger& kept = LoggerRepository::getLogger("kept");
        EXPECT_EQ(kept.getTarget(), QStringLiteral("stderr"));
        EXPECT_FALSE(kept.isEnabled(LoggerBase::info));
        // Each reason is reported twice: once for "fresh" and once for "kept".
        EXPECT_EQ(text.count(QStringLiteral(" error] ") + c.message + QLatin1Char('\n')), 2) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral(" fresh] after\n")));
    }
    // A refused file is never created.
    EXPECT_FALSE(QFileInfo::exists(badFile));
}

TEST_F(LoggerTest, UnwritableFileFallsBackToStdoutWhenTheDefaultFailsToo)
{
    QTemporaryDir dir;
    // Lifts the directory check, so the target is accepted and only opening the file fails.
    LoggerRepository::allowedDirsUnrestricted = true;
    QFile blocker(dir.filePath(QStringLiteral("plain")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A regular file where a directory is expected: no one can open files beneath it.
    const QString bad1 = dir.filePath(QStringLiteral("plain/a.log"));
    const QString bad2 = dir.filePath(QStringLiteral("plain/b.log"));
    // The default is also a file beneath "plain", so the fallback fails as well and output ends on
    // stdout.
    LoggerRepository::defaultBackend = QStringLiteral("file;") + bad2;
    FdCapture out(stdout);
    FdCapture err(stderr);
    // The failed open also returns -3, as a refused target does.
    EXPECT_EQ(configure("server", QStringLiteral("file;") + bad1), -3);
    Logger& logger = LoggerRepository::getLogger("server");
    logger.log(QStringLiteral("kept"), LoggerBase::info);
    const QString outText = out.text();
    out.restore();
    err.restore();
    EXPECT_EQ(logger.getTarget(), QStringLiteral("stdout"));
    EXPECT_TRUE(outText.contains(QStringLiteral(" server] kept\n"))) << outText.toStdString();
    // The error logger itself had to fall back from the failing default: it reports on its
    // fallback output, and so do the reports for "server".
    EXPECT_TRUE(outText.contains(QStringLiteral(" error] Cannot open '") + bad2 + QStringLiteral("' for writing: ")))
        << outText.toStdString();
    EXPECT_TRUE(outText.contains(QStringLiteral(" error] Cannot open '") + bad1 + QStringLiteral("' for writing: ")))
        << outText.toStdString();
}

TEST_F(LoggerTest, QtMessagesReachTheLoggers)
{
    FdCapture out(stdout);
    ASSERT_EQ(configure("qt", QStringLiteral("stdout;warn")), 0);
    // Installs a handler that passes Qt messages on to loggers: warnings to "qt", critical ones to
    // "error".
    LoggerRepository::configureQt();
    // A debug message is below the minimum warn of "qt", so it is dropped.
    qDebug("not wanted");
    qWarning("a warning");
    qCritical("a critical");
    LoggerRepository::clearRepository(); // removes the handler
    const QString text = out.text();
    out.restore();
    // With the handler gone this goes to Qt's own output, after the capture was read.
    qInfo("back to Qt's own output");
    const QString n = QString::number(kiv::StdioLoggerBackend::threadNumber());
    EXPECT_FALSE(text.contains(QStringLiteral("not wanted")));
    EXPECT_TRUE(text.contains(QStringLiteral("W%1 qt] a warning\n").arg(n))) << text.toStdString();
    // The blank before the thread number is there because error lines have no severity letter.
    EXPECT_TRUE(text.contains(QStringLiteral(" %1 error] a critical\n").arg(n))) << text.toStdString();
}

TEST_F(LoggerTest, DisabledLoggerBuildsNoMessage)
{
    FdCapture out(stdout);
    int built = 0;
    // Counts how often KIV_LOG evaluates its message argument.
    auto message = [&built]() {
        ++built;
        return QStringLiteral("built");
    };
    Logger& logger = LoggerRepository::getLogger("quiet");
    // The logger is off, so the message is not built.
    KIV_LOG(logger, LoggerBase::error, message());
    ASSERT_EQ(configure("quiet", QStringLiteral("stdout;warn")), 0);
    // Info is below the minimum warn, so the message is not built.
    KIV_LOG(logger, LoggerBase::info, message());
    EXPECT_EQ(built, 0);
    // Warn is enabled, so the message is built once and written once.
    KIV_LOG(LoggerRepository::getLogger("quiet"), LoggerBase::warn, message());
    EXPECT_EQ(built, 1);
    const QString text = out.text();
    out.restore();
    EXPECT_EQ(text.count(QStringLiteral("built")), 1);
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole)
{
    QTemporaryDir dir;
    LoggerRepository::setAllowedDirs(dir.path());
    const QString file = dir.filePath(QStringLiteral("mt.log"));
    // Eight threads each make and configure their own logger ("worker0" to "worker7") on one
    // shared file, and write 200 lines each.
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied into each thread, while file is held by reference; it stays valid because
        // every thread is joined below before the test returns.
        threads.emplace_back([t, &file]() {
            const QByteArray name = "worker" + QByteArray::number(t);
            Logger& logger = LoggerRepository::getLogger(name.constData());
            kiv::DefaultLogBackendFactory factory;
            // The size limit is far larger than 1600 short lines.
            logger.configure(QStringLiteral("file;%1;100000000;2").arg(file), factory);
            for (int i = 0; i < kLines; ++i)
                KIV_LOG(logger, LoggerBase::info, QStringLiteral("line %1").arg(i));
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const QStringList lines = splitLines(readFile(file));
    // No line is lost or split: 1600 lines, each whole. A single digit after "worker" is enough
    // for eight threads.
    ASSERT_EQ(lines.size(), kThreads * kLines);
    const QRegularExpression re(QStringLiteral("^\\[") + stampPattern() + QStringLiteral(R"( worker\d\] line \d+$)"));
    for (const QString& line : lines)
        ASSERT_TRUE(re.match(line).hasMatch()) << line.toStdString();
}

TEST(LogTextForms, WriteTheirTextForms)
{
    QString text;
    QTextStream out(&text);
    // Microseconds outside 0..999999 are normalised: {1, 1500000} carries to 2.500000, {5, -1}
    // borrows to 4.999999, and {12, 34} prints six digits as 12.000034.
    struct timeval carry = {1, 1500000};
    struct timeval borrow = {5, -1};
    struct timeval plain = {12, 34};
    out << carry << '|' << borrow << '|' << plain << '|';
    // A QStringList is joined with LogText::lineBreak(), one item a line.
    out << QStringList{QStringLiteral("a"), QStringLiteral("b")} << '|';
    // A std::string is read as UTF-8; a QVariant prints its value.
    out << std::string("gr\xc3\xbc\xc3\x9f" "e") << '|' << QVariant(42) << '|';
    // A relative QFileInfo prints as an absolute path under the current directory; a QUrl prints
    // its string form.
    out << QFileInfo(QStringLiteral("rel/x")) << '|' << QUrl(QStringLiteral("http://h/p"));
    out.flush();
    EXPECT_EQ(text, QStringLiteral("2.500000|4.999999|12.000034|a") + kiv::LogText::lineBreak() + QStringLiteral("b|grüße|42|") + QDir::currentPath()
                         + QStringLiteral("/rel/x|http://h/p"));
}
