/*
 * Tests the syslog log backend and EventLog by reading back what they send. Each datagram received
 * by SyslogReceiver is parsed into priority, ident, pid, category, event id and message. The tests
 * cover the severity mapping, the category chosen by logger name, how report strings are converted
 * and cut, the fallback when the socket cannot be reached, and the refusal of a remote server.
 */
#include "LogTestSupport.h"
#include "log/SyslogLoggerBackend.h"
#include "runtime/SystemError.h"
#include "log/EventLog.h"

#include <QTemporaryDir>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using kiv::EventLog;
using kiv::LoggerBase;
using kiv::LoggerRepository;

namespace {

class SyslogLoggerBackendTest : public LoggingTest {};

} // namespace

TEST_F(SyslogLoggerBackendTest, SeverityGivesPriorityAndEventId)
{
    SyslogReceiver receiver;
    ASSERT_TRUE(receiver.bound());
    // The "Debug" threshold lets debug messages through, so every case below yields one datagram.
    ASSERT_EQ(configure("server.services.session", QStringLiteral("syslog;Debug")), 0);
    kiv::Logger& logger = LoggerRepository::getLogger("server.services.session");
    EXPECT_EQ(logger.getTarget(), QStringLiteral("syslog"));

    struct Case {
        LoggerBase::Severity severity;
        int priority; // daemon facility (3 << 3) plus the syslog severity
        const char* eventId;
    };
    // Debug and success share a priority but differ in event id; the out-of-range severity 9 is
    // handled like error.
    const Case cases[] = {
        {LoggerBase::debug, 24 + 6, "400003EA"},   {LoggerBase::info, 24 + 5, "400003EA"},
        {LoggerBase::success, 24 + 6, "000003EB"}, {LoggerBase::warn, 24 + 4, "800003E9"},
        {LoggerBase::error, 24 + 3, "C00003E8"},   {static_cast<LoggerBase::Severity>(9), 24 + 3, "C00003E8"},
    };
    // The text logged as "session started" arrives capitalised and followed by a time stamp in
    // angle brackets.
    const QRegularExpression suffix(QStringLiteral("^Session started<") + stampPattern() + QStringLiteral(">$"));
    for (const Case& c : cases) {
        logger.log(QStringLiteral("session started"), c.severity);
        const Datagram d = parse(receiver.receive());
        EXPECT_EQ(d.priority, c.priority) << c.severity;
        EXPECT_EQ(d.ident, QStringLiteral("Orvan KIV Service"));
        EXPECT_EQ(d.pid, static_cast<qint64>(::getpid()));
        EXPECT_EQ(d.category, 12);
        EXPECT_EQ(d.eventId, QString::fromLatin1(c.eventId));
        EXPECT_TRUE(suffix.match(QString::fromUtf8(d.message)).hasMatch()) << d.message.constData();
    }
}

TEST_F(SyslogLoggerBackendTest, CategoryByLoggerName)
{
    SyslogReceiver receiver;
    ASSERT_TRUE(receiver.bound());
    // The backend is used directly, without the repository, so only the name passed to log decides
    // the category.
    kiv::SyslogLoggerBackend backend;
    QString error;
    ASSERT_TRUE(backend.init({QStringLiteral("ignored")}, error)) << error.toStdString();
    // There is no fallback to a parent name: "server" maps to 5 while "server.services.threshold"
    // gets 0. The name compare is case-sensitive, since "Server" also gets 0.
    const std::pair<const char*, int> cases[] = {
        {"error", 1},          {"client", 2},      {"server", 5},
        {"server.services.sd", 15}, {"server.protocols.kiv2kiv", 24}, {"server.ext.process", 26},
        {"qt", 0},             {"server.services.threshold", 0}, {"Server", 0},
    };
    for (const auto& c : cases) {
        backend.log(QString::fromLatin1(c.first), QStringLiteral("x"), LoggerBase::info);
        EXPECT_EQ(parse(receiver.receive()).category, c.second) << c.first;
    }
}

TEST_F(SyslogLoggerBackendTest, ReportFormsItsStrings)
{
    SyslogReceiver receiver;
    ASSERT_TRUE(receiver.bound());
    std::unique_ptr<EventLog> log = EventLog::open(EventLog::Application, QString());
    ASSERT_TRUE(log->report(EventLog::warning, 7, 0x1234, {QString()}));
    Datagram d = parse(receiver.receive());
    EXPECT_EQ(d.priority, 8 + 4); // user facility without a registered source
    EXPECT_EQ(d.ident, QString::fromUtf8(program_invocation_short_name));
    EXPECT_EQ(d.category, 7);
    EXPECT_EQ(d.eventId, QStringLiteral("00001234"));
    EXPECT_EQ(d.message, QByteArray("Null")); // "null", then capitalised

    ASSERT_TRUE(log->report(EventLog::information, 0, 1, {QStringLiteral("élan")}));
    EXPECT_EQ(parse(receiver.receive()).message, QByteArray("\xc3\x89lan"));

    // Cut to 31839 bytes, never inside a character.
    ASSERT_TRUE(log->report(EventLog::error, 0, 1, {QString(31838, QLatin1Char('a')) + QStringLiteral("ééé")}));
    d = parse(receiver.receive());
    EXPECT_EQ(d.priority, 8 + 3);
    EXPECT_EQ(d.message.size(), 31838);
    // Forty thousand 'b' are cut to exactly 31839 bytes, and the first letter is capitalised.
    ASSERT_TRUE(log->report(EventLog::success, 0, 1, {QString(40000, QLatin1Char('b'))}));
    d = parse(receiver.receive());
    EXPECT_EQ(d.priority, 8 + 5);
    EXPECT_EQ(d.message, QByteArray(1, 'B') + QByteArray(31838, 'b'));
    // Each report sent exactly one datagram, so nothing is left waiting.
    EXPECT_TRUE(receiver.idle());
}

TEST_F(SyslogLoggerBackendTest, UnreachableSyslogFallsBack)
{
    QTemporaryDir dir;
    // The socket path lies in a fresh empty directory, so connecting fails with "No such file or
    // directory".
    const QString socket = dir.filePath(QStringLiteral("nobody"));
    ::setenv("KIV_SYSLOG_SOCKET", socket.toLocal8Bit().constData(), 1);
    // The report names the socket it tried.
    const QString report = QStringLiteral(" error] Cannot reach the system log at ") + socket
                           + QStringLiteral(": No such file or directory\n");
    {
        FdCapture out(stdout);
        // configure reports -3, yet the logger remains usable and falls back to stdout.
        EXPECT_EQ(configure("server", QStringLiteral("syslog")), -3);
        kiv::Logger& logger = LoggerRepository::getLogger("server");
        logger.log(QStringLiteral("still here"), LoggerBase::info);
        const QString text = out.text();
        out.restore();
        EXPECT_EQ(logger.getTarget(), QStringLiteral("stdout"));
        EXPECT_TRUE(text.contains(report)) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral(" server] still here\n")));
    }
    {
        // A service's default is the system log: when it is the default that fails, standard
        // error takes over.
        reset();
        // When the requested target equals the default backend, the fallback goes to stderr and
        // stdout stays empty.
        LoggerRepository::defaultBackend = QStringLiteral("syslog;Info");
        FdCapture out(stdout);
        FdCapture err(stderr);
        EXPECT_EQ(configure("server", QStringLiteral("syslog;Info")), -3);
        kiv::Logger& logger = LoggerRepository::getLogger("server");
        logger.log(QStringLiteral("still seen"), LoggerBase::info);
        const QString outText = out.text();
        const QString errText = err.text();
        out.restore();
        err.restore();
        EXPECT_EQ(logger.getTarget(), QStringLiteral("stderr"));
        EXPECT_TRUE(outText.isEmpty()) << outText.toStdString();
        EXPECT_TRUE(errText.contains(report)) << errText.toStdString();
        EXPECT_TRUE(errText.contains(QStringLiteral(" server] still seen\n")));
        reset();
    }

    // An output that never opened an event log writes "KIV: [name] text" to standard error.
    kiv::SyslogLoggerBackend unopened;
    FdCapture err(stderr);
    unopened.log(QStringLiteral("server"), QStringLiteral("lost?"), LoggerBase::warn);
    const QString errText = err.text();
    err.restore();
    ::unsetenv("KIV_SYSLOG_SOCKET");
    EXPECT_EQ(errText, QStringLiteral("KIV: [server] lost?\n"));
}

TEST_F(SyslogLoggerBackendTest, RemoteServerIsRefused)
{
    SyslogReceiver receiver;
    // A non-empty server name makes create throw SystemError with ENOTSUP; an empty name gives a
    // local event log.
    try {
        EventLog::create(QStringLiteral("src"), QStringLiteral("remote.example"));
        FAIL() << "a remote event log was opened";
    } catch (const kiv::SystemError& e) {
        EXPECT_EQ(e.error(), ENOTSUP);
    }
    EXPECT_NE(EventLog::create(QStringLiteral("src"), QString()), nullptr);
}
