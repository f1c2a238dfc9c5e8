/*
 * Starts the daemon process. main fills a server factory with the built-in services and hands it
 * to DaemonImpl, whose Runnable overrides are driven by DaemonBase::run. Through init, createApp
 * chooses and checks the configuration file, prepares the directories and the socket library, and
 * builds the Qt application. It then installs the fatal-error handler and the logger configurator
 * and starts the server, either at once or ten seconds later. run spins the Qt event loop until
 * stop quits it. cleanup calls shutdown, which stops a running server and releases the loggers and
 * the socket library.
 */
#include "BuiltIns.h"

#include "core/DaemonBase.h"
#include "core/MyCoreApplication.h"
#include "core/MyDaemonOptionParser.h"
#include "core/Server.h"
#include "core/ServerFactory.h"

#include "config/DynConf.h"
#include "runtime/FatalError.h"
#include "capi/KivUtil.h"
#include "log/Logger.h"
#include "runtime/MainEventLoop.h"
#include "platform/DaemonRunner.h"
#include "platform/Directories.h"
#include "platform/MemoryRelease.h"
#include "platform/FilePermission.h"
#include "platform/SocketLib.h"
#include "runtime/SystemError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace kiv;

const QString serviceNameText = QStringLiteral("Orvan Kivora");

QString versionBanner()
{
    return QStringLiteral("Orvan Kivora main service (KIV %1, Qt runtime %2, Qt compile time %3).")
        .arg(printableKivVersion(), QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR));
}

// Where kivd looks for its configuration without -f: beside the program, then where an
// installation puts it (<prefix>/etc/kiv beside <prefix>/bin).
QStringList defaultConfigFiles(const QString& programPath)
{
    // absolutePath resolves a relative program path against the current directory.
    const QString dir = QFileInfo(programPath).absolutePath();
    // cleanPath folds the relative hop from the program's directory into a plain path, so the path
    // logged and tested reads directly.
    return {dir + QStringLiteral("/kiv.ini"),
            QDir::cleanPath(dir + QStringLiteral("/" KIVD_CONF_DIR_FROM_BIN "/kiv.ini"))};
}

QString defaultConfigFile(const QStringList& candidates)
{
    // Candidates are tried in list order and the first that exists wins; the result is empty when
    // none exists.
    for (const QString& path : candidates)
        if (QFileInfo::exists(path))
            return path;
    return QString();
}

// fatalError has logged the message: the exception only ends the run.
void throwOnFatalError(const char* message)
{
    throw FatalErrorReported(message);
}

// The logger's own key in [Loggers], else "default", else the built-in target. A problem with
// the target names the key that holds it, once for all the loggers that take it from there.
void configureLogger(Logger& logger)
{
    // The factory is created on the first call and never deleted, so every later call shares the
    // same one.
    static DefaultLogBackendFactory* factory = new DefaultLogBackendFactory;
    QString target = LoggerRepository::defaultBackend;
    QString origin = QStringLiteral("(built-in default target)");
    // Until the configuration is loaded, every logger gets the built-in default target.
    if (DynConf::initialized()) {
        DynConf& conf = DynConf::instance();
        const QString section = QStringLiteral("Loggers");
        // The logger's own key is tried before "default". A logger named server with only
        // default=syslog set, for example, takes syslog, and its origin names the default key.
        for (const QString& key : {logger.getName(), QStringLiteral("default")}) {
            if (conf.hasOption(section, key)) {
                target = conf.getString(section, key);
                origin = conf.origin(section, key, target);
                break;
            }
        }
    }
    logger.configure(target, *factory, origin);
}

// The state and runtime directories, made when missing; the daemon's core runs without them,
// so a failure is reported and the start goes on.
void makeDirectories()
{
    const std::pair<const char*, QString> directories[] = {{"state", stateDirectory()}, {"runtime", runtimeDirectory()}};
    for (const auto& d : directories) {
        const QByteArray path = QFile::encodeName(d.second);
        struct stat info {};
        // A path that exists but is not a directory is reported and left alone. A missing path, or
        // an existing directory, goes on to ensurePrivateDirectory.
        if (::stat(path.constData(), &info) == 0 && !S_ISDIR(info.st_mode)) {
            log_error(QStringLiteral("Cannot use the %1 directory \"%2\": not a directory").arg(QLatin1String(d.first), d.second));
        } else if (!ensurePrivateDirectory(d.second)) {
            log_error(QStringLiteral("Cannot create the %1 directory \"%2\": %3")
                          .arg(QLatin1String(d.first), d.second, kivStrerror(errno)));
        } else if (::access(path.constData(), R_OK | W_OK | X_OK) != 0) {
            // One that exists but is not the daemon's to use fails later, far from its cause.
            log_error(QStringLiteral("Cannot use the %1 directory \"%2\": %3 (kivd runs as user %4)")
                          .arg(QLatin1String(d.first), d.second, kivStrerror(errno))
                          .arg(::geteuid()));
        }
    }
}

[[noreturn]] void fail(const QString& text)
{
    // fail never returns; its exception leaves createApp at the check that failed, before anything
    // later is set up.
    throw std::runtime_error(text.toLocal8Bit().toStdString());
}

class DaemonImpl : public DaemonRunner::Runnable, public DaemonBase<DaemonRunner> {
public:
    explicit DaemonImpl(ServerFactory& factory)
        : DaemonBase(serviceNameText)
        , _factory(factory)
    {
    }
    ~DaemonImpl() override = default;

    void init(int& argc, char** argv) override
    {
        // The application pointer is kept in _app, and the success line is logged only when
        // createApp did not throw.
        _app = createApp(argc, argv);
        log(QStringLiteral("%1 started successfully").arg(_serviceName), Logger::success);
    }

    int run() override
    {
        // Blocks until stop calls QCoreApplication::quit or the loop ends some other way.
        const int code = QCoreApplication::exec();
        log(QStringLiteral("Event loop return code: %1").arg(code), Logger::debug);
        return code;
    }

    void cleanup() override
    {
        shutdown();
        log(QStringLiteral("%1 stopped successfully").arg(_serviceName), Logger::success);
    }

    void stop() override { QCoreApplication::quit(); }
    QString getServiceName() override { return _serviceName; }
    void logError(const QString& text) override { log(text, Logger::error); }
    // Informational text from the runner is logged at debug severity.
    void logInfo(const QString& text) override { log(text, Logger::debug); }

    void* createApp(int& argc, char** argv) override
    {
        if (_runAsService) {
            // The service's start parameters decide the file, the output and the deferral.
            MyDaemonOptionParser parser{QString(), QString()};
            MyParserResult params;
            parser.parse(argc, argv, params);
            // A detached service has no terminal to run in the foreground or to show help, so
            // either request stops the start.
            if (params.runForeground() || params.helpNeeded())
                fail(QStringLiteral("Invalid options when run detached"));
            if (params.hasConfigFile())
                _configFile = params.getConfigFile();
            // A service logs from severity info: debug lines stay out of the system log.
            LoggerRepository::defaultBackend = params.runQuietly() ? QStringLiteral("off") : QStringLiteral("syslog;Info");
            _deferredStart = params.deferredStart();
        }
        // Without a file from -f or from the service parameters, the default candidates are
        // searched. If none exists, the start ends with the list that was tried.
        if (_configFile.isEmpty()) {
            const QStringList candidates = defaultConfigFiles(_programPath);
            _configFile = defaultConfigFile(candidates);
            if (_configFile.isEmpty())
                fail(QStringLiteral("No configuration file found (tried %1; -f names another)")
                         .arg(candidates.join(QStringLiteral(", "))));
            log(QStringLiteral("Found default configuration file \"%1\"").arg(_configFile), Logger::debug);
        }
        // The file must exist, be a regular file and pass the permission check. Each failure ends
        // the start with its own message before any network or server setup.
        const QFileInfo file(_configFile);
        if (!file.exists())
            fail(QStringLiteral("Configuration file \"%1\" not found").arg(_configFile));
        if (!file.isFile())
            fail(QStringLiteral("Configuration file \"%1\" is not a regular file").arg(_configFile));
        if (!check_config_file_permission(_configFile))
            fail(QStringLiteral("Configuration file \"%1\": checks failed (see previous message)").arg(_configFile));
        if (!isSupportedPlatform())
            fail(QStringLiteral("Unsupported platform"));
        // Directory problems are only logged, unlike the file checks above.
        makeDirectories();

        SocketLib::init();
        // If any later step throws, the guard's destructor terminates the socket library, so a
        // failed start does not leave it initialized.
        struct SocketLibGuard {
            bool held = true;
            ~SocketLibGuard()
            {
                if (held)
                    SocketLib::terminate();
            }
        } socketLib;

        // The application is built before the crash handler and the logger configurator are
        // installed, so it exists when they first run.
        _application.reset(new MyCoreApplication(argc, argv, _factory, _configFile));
        MainEventLoop::switchToUsingMainThread(true);
        // From here a fatal error throws FatalErrorReported, which ends the run.
        setCrashHandler(throwOnFatalError);
        LoggerRepository::setConfigurator(configureLogger);
        // Loggers made before it (the service runner's first lines) would stay off until the
        // configuration is read, 10 s later with a deferred start.
        LoggerRepository::configureLoggers();
        log(QStringLiteral("Starting %1 (KIV %2)").arg(_serviceName, printableKivVersion()), Logger::debug);
        if (_deferredStart) {
            log(QStringLiteral("Starting in 10 s (-n starts at once)"), Logger::info);
            // The timer's receiver is the application, so the server starts only once the event
            // loop runs and ten seconds have passed.
            QTimer::singleShot(10000, _application.get(), SLOT(runServerSlot()));
        } else
            runServer(_factory, _configFile);
        // Once the server is started or scheduled, terminating the socket library is left to
        // shutdown.
        socketLib.held = false;
        return _application.get();
    }

    void shutdown() override
    {
        log(QStringLiteral("Stopping %1 (KIV %2)").arg(_serviceName, printableKivVersion()), Logger::debug);
        // Only a running server is shut down and switched off the main thread. Loggers and the
        // socket library are released in either case.
        if (isServerRunning()) {
            runServerShutdown();
            MainEventLoop::switchToUsingMainThread(false);
        }
        LoggerRepository::clearRepository();
        SocketLib::terminate();
    }

    void log(const QString& text, Logger::Severity severity) override
    {
        // Errors always go through log_error, whatever the server logger has enabled.
        if (severity == Logger::error) {
            log_error(text);
            return;
        }
        Logger& logger = LoggerRepository::getLogger("server");
        // Other severities are dropped when the server logger has them disabled.
        if (logger.isEnabled(severity))
            logger.log(text, severity);
    }

protected:
    QString banner() const override { return versionBanner(); }

private:
    ServerFactory& _factory;
    std::unique_ptr<MyCoreApplication> _application;
};

int daemonMain(int argc, char** argv, ServerFactory& factory)
{
    DaemonImpl daemon(factory);
    return daemon.DaemonBase::run(argc, argv, daemon);
}

} // namespace

int main(int argc, char** argv)
{
    kiv::MemoryRelease::keepWorkingSet();
    ServerFactoryImpl factory;
    // The factory is filled before daemonMain, which hands it to the application and to the server
    // start.
    registerBuiltIns(factory);
    return daemonMain(argc, argv, factory);
}
