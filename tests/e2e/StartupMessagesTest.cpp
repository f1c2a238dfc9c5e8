// What kivd says at start when something is wrong: every message names what and where (the
// section, key, value and file; the address and port; the socket path), and is printed once
// however many loggers or steps meet the same fault.
#include "KivdProcess.h"
#include "runtime/MainEventLoop.h"

#include <QDir>
#include <QRegularExpression>

#include <sys/stat.h>

using namespace e2e;

namespace {

class StartupMessages : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kiv::MainEventLoop::startThread(); }
    static void TearDownTestSuite() { kiv::MainEventLoop::stopThread(); }
};

// The lines of the output that contain text.
QStringList linesWith(const QByteArray& output, const QString& text)
{
    QStringList found;
    for (const QString& line : QString::fromUtf8(output).split(QLatin1Char('\n')))
        if (line.contains(text))
            found << line;
    return found;
}

enum class Outcome { Serves, Fails, Waits };
enum class File { Written, Directory, Missing };

struct StartCase {
    const char* name;
    const char* loggers; // the [Loggers] section of the file
    const char* config;  // the rest of the file
    bool service;        // service mode (no -e)
    bool deferred;       // no -n
    File file;
    bool portTaken;
    Outcome outcome;
    // The message: "what" is printed exactly once, on a line that ends with "where" (the detail
    // that follows it). In both, %F is the configuration file, %A the loopback address, %P the
    // port, %S the syslog socket.
    const char* what;
    const char* where;
};

const StartCase startCases[] = {
    {"bad bool", "[Loggers]\ndefault=stdout\n", "[Config]\npersistent_config=maybe\n", false, false, File::Written,
     false, Outcome::Serves, "getBool value has a bad format", " [Config] persistent_config = 'maybe' in %F, using true instead"},
    // Read by more than one room, or at every connection.
    {"bad service switch", "[Loggers]\ndefault=stdout\n", "[Services]\nServiceDiscovery=maybe\n", false, false,
     File::Written, false, Outcome::Serves, "getBool value has a bad format",
     " [Services] ServiceDiscovery = 'maybe' in %F, using true instead"},
    {"bad multi-client switch", "[Loggers]\ndefault=stdout\n", "[MultiClient]\nenabled=2x\n", false, false,
     File::Written, false, Outcome::Serves, "getBool value has a bad format",
     " [MultiClient] enabled = '2x' in %F, using true instead"},
    {"bad number", "[Loggers]\ndefault=stdout\n", "[ExtProcess]\ninterval=ten\n", false, false, File::Written,
     false, Outcome::Serves, "getUInt32 value has a bad format", " [ExtProcess] interval = 'ten' in %F, using 0 instead"},
    {"directory", "", "", false, false, File::Directory, false, Outcome::Fails, "Configuration file \"%F\"",
     " is not a regular file"},
    {"missing file", "", "", false, false, File::Missing, false, Outcome::Fails, "Configuration file \"%F\"",
     " not found"},
    {"unreadable file", "[Loggers]\ndefault=stdout\n", "[Config\n", false, false, File::Written, false,
     Outcome::Fails, "Couldn't load configuration file", " '%F'"},
    {"port taken", "[Loggers]\ndefault=stdout\n", "", false, false, File::Written, true, Outcome::Fails,
     "Cannot start the TCP server: ", " (address %A, port %P)"},
    {"bad logger type", "[Loggers]\ndefault=bogus\n", "", false, false, File::Written, false, Outcome::Serves,
     "Unknown logger type for ", ": bogus [Loggers] default = 'bogus' in %F"},
    {"bad default level", "[Loggers]\ndefault=\"stdout;loud\"\n", "", false, false, File::Written, false, Outcome::Serves,
     "Unknown logger level for ", ": loud [Loggers] default = 'stdout;loud' in %F"},
    {"bad level of one logger", "[Loggers]\nserver.ipc=\"stdout;loud\"\n", "", false, false,
     File::Written, false, Outcome::Serves, "Unknown logger level for server.ipc: loud",
     " [Loggers] server.ipc = 'stdout;loud' in %F"},
    {"log file not allowed", "[Loggers]\ndefault=\"file;/nonexistent-dir/kiv.log\"\n", "", false, false, File::Written,
     false, Outcome::Serves, "Given filename is not allowed for logging: /nonexistent-dir/kiv.log",
     " [Loggers] default = 'file;/nonexistent-dir/kiv.log' in %F"},
    // A service logs to the system log by default; without its socket, to standard error.
    {"no syslog socket", "", "", true, false, File::Written, false, Outcome::Serves, "Cannot reach the system log at %S: ",
     "(built-in default target)"},
    {"deferred start", "[Loggers]\ndefault=stdout\n", "", true, true, File::Written, false, Outcome::Waits,
     "Starting in 10 s", " (-n starts at once)"},
    // The management plane's grants are the endpoint's access control: without them kivd stops.
    {"no authorization file", "[Loggers]\ndefault=stdout\n",
     "[Services]\nManagement=true\n[Management]\nauthorization_file=no-such-grants.txt\n", false, false,
     File::Written, false, Outcome::Fails, "AuthorizationManager: Cannot open authorization file ",
     "/no-such-grants.txt"},
};

TEST_F(StartupMessages, NameWhatAndWhereOnce)
{
    for (const StartCase& c : startCases) {
        SCOPED_TRACE(c.name);
        Daemon d;
        QString file = d.writeConfig(c.config, c.loggers);
        if (c.file == File::Directory) {
            file = d.dir() + QStringLiteral("/conf.d");
            ASSERT_TRUE(QDir().mkpath(file));
        } else if (c.file == File::Missing) {
            file = d.dir() + QStringLiteral("/missing.ini");
        }
        QTcpServer squatter;
        const QHostAddress address = kiv::TcpIpc::getDefaultAddress(QString());
        if (c.portTaken) {
            ASSERT_TRUE(squatter.listen(address, d.port()));
        }

        QStringList args;
        if (!c.service)
            args << QStringLiteral("-e");
        if (!c.deferred)
            args << QStringLiteral("-n");
        d.start(args << QStringLiteral("-f") << file);
        switch (c.outcome) {
        case Outcome::Serves:
            ASSERT_TRUE(d.waitForOutput("Server listening on", 15000)) << d.output().toStdString();
            EXPECT_EQ(d.stop(), 0);
            break;
        case Outcome::Waits:
            ASSERT_TRUE(d.waitForOutput("started successfully", 10000)) << d.output().toStdString();
            EXPECT_EQ(d.stop(), 0);
            break;
        case Outcome::Fails:
            EXPECT_EQ(d.finish(), 1);
            break;
        }

        auto fill = [&](const char* text) {
            return QString::fromUtf8(text)
                .replace(QStringLiteral("%F"), file)
                .replace(QStringLiteral("%A"), address.toString())
                .replace(QStringLiteral("%P"), QString::number(d.port()))
                .replace(QStringLiteral("%S"), d.dir() + QStringLiteral("/syslog"));
        };
        const QStringList lines = linesWith(d.output(), fill(c.what));
        ASSERT_EQ(lines.size(), 1) << d.output().toStdString();
        EXPECT_TRUE(lines.first().endsWith(fill(c.where))) << lines.first().toStdString();
        // Qt's own complaint about an event loop before the application object.
        EXPECT_FALSE(d.output().contains("QEventLoop")) << d.output().toStdString();
    }
}

TEST_F(StartupMessages, MakesItsDirectoriesPrivate)
{
    // Under a umask that would leave them open to all.
    Daemon d;
    const mode_t previous = ::umask(0);
    d.start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"), d.writeConfig(QByteArray())});
    const bool served = d.waitForOutput("Server listening on", 15000);
    ::umask(previous);
    ASSERT_TRUE(served) << d.output().toStdString();
    EXPECT_EQ(d.stop(), 0);
    for (const char* name : {"state", "run"}) {
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(d.dir() + QLatin1Char('/') + QLatin1String(name)).constData(), &info), 0) << name;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << name;
        EXPECT_EQ(info.st_mode & 07777, 0750u) << name;
    }
}

TEST_F(StartupMessages, UnusableDirectoriesAreNamed)
{
    const struct {
        const char* name;
        const char* variable;
        const char* path; // below the test's folder; "plain" is a regular file there
        const char* line; // %D: the directory
    } cases[] = {
        {"state directory is a file", "KIV_STATE_DIR", "plain", "Cannot use the state directory \"%D\": not a directory"},
        {"runtime directory below a file", "KIV_RUNTIME_DIR", "plain/run",
         "Cannot create the runtime directory \"%D\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Daemon d;
        QFile plain(d.dir() + QStringLiteral("/plain"));
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        plain.close();
        const QString directory = d.dir() + QLatin1Char('/') + QLatin1String(c.path);
        d.setEnv(QLatin1String(c.variable), directory);
        // The daemon's core serves without them.
        d.start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"), d.writeConfig(QByteArray())});
        ASSERT_TRUE(d.waitForOutput("Server listening on", 15000)) << d.output().toStdString();
        EXPECT_EQ(d.stop(), 0);
        const QString line = QString::fromLatin1(c.line).replace(QStringLiteral("%D"), directory);
        EXPECT_EQ(linesWith(d.output(), line).size(), 1) << d.output().toStdString();
    }
}

TEST_F(StartupMessages, OneConfigurationLinePerLogger)
{
    // The loggers start on standard output from severity debug; the file moves them to info.
    Daemon d;
    d.start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"),
             d.writeConfig(QByteArray(), "[Loggers]\ndefault=\"stdout;info\"\n")});
    ASSERT_TRUE(d.waitForOutput("Server listening on", 15000)) << d.output().toStdString();
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.at("Logger is being configured"), -1) << d.output().toStdString();
    const QStringList lines = linesWith(d.output(), QStringLiteral("] Logger has been configured: stdout;Debug -> stdout;info"));
    ASSERT_FALSE(lines.isEmpty()) << d.output().toStdString();
    QSet<QString> loggers;
    static const QRegularExpression name(QStringLiteral(R"( S\d+ (\S+)\] )"));
    for (const QString& line : lines) {
        const QRegularExpressionMatch m = name.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        EXPECT_FALSE(loggers.contains(m.captured(1))) << "twice for " << m.captured(1).toStdString();
        loggers.insert(m.captured(1));
    }
    EXPECT_TRUE(loggers.contains(QStringLiteral("server")));
}

} // namespace
