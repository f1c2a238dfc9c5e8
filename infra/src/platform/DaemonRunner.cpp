#include "platform/DaemonRunner.h"

#include "platform/InterruptHelper.h"
#include "runtime/FatalError.h"
#include "log/Logger.h"
#include "runtime/SystemError.h"
#include "platform/SignalPipe.h"

#include <QDir>
#include <QFileInfo>
#include <QSemaphore>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kiv {

DaemonRunner::Runnable::~Runnable() = default;

namespace {

std::atomic<bool> g_useTempOutput{false};

// Process-wide service state: the registered runnable exists only while runDetached runs.
std::atomic<DaemonRunner::Runnable*> g_runnable{nullptr};
std::atomic<uint32_t> g_checkPoint{0};
std::mutex g_statusMutex;
DaemonRunner::ServiceStatus g_status;

// Logs what ended a step of the run, unless fatalError has logged it already.
void logException(DaemonRunner::Runnable& runnable, const std::exception& e)
{
    if (!dynamic_cast<const FatalErrorReported*>(&e))
        runnable.logError(QString::fromUtf8(e.what()));
}

// Sends one state line to the service manager's notification socket, when there is one.
void notifyServiceManager(const char* state)
{
    QByteArray path = qgetenv("NOTIFY_SOCKET");
    if (path.isEmpty() || (path[0] != '/' && path[0] != '@'))
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (static_cast<size_t>(path.size()) >= sizeof address.sun_path)
        return;
    memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0'; // abstract socket
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(path.size()));
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    ::sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
    ::close(fd);
}

void reportStatus(const DaemonRunner::ServiceStatus& status)
{
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        g_status = status;
    }
    if (status.currentState == DaemonRunner::Running)
        notifyServiceManager("READY=1");
    else if (status.currentState == DaemonRunner::StopPending)
        notifyServiceManager("STOPPING=1");
}

DaemonRunner::ServiceStatus makeStatus(uint32_t state, uint32_t accepted, uint32_t checkPoint, uint32_t waitHint,
                                       uint32_t exitCode = 0)
{
    DaemonRunner::ServiceStatus status;
    status.serviceType = DaemonRunner::OwnProcessService;
    status.currentState = state;
    status.controlsAccepted = accepted;
    status.win32ExitCode = exitCode;
    status.checkPoint = checkPoint;
    status.waitHint = waitHint;
    return status;
}

void serviceControlHandler(uint32_t control)
{
    DaemonRunner::Runnable* runnable = g_runnable.load();
    if (control == DaemonRunner::ControlStop && runnable)
        runnable->stop();
}

// The control side of the service: a thread of its own turns SIGTERM into a stop request, so
// that the request reaches the runnable whatever its run() is doing. SIGTERM is taken over at
// once, but the thread's event loop (which reads it) starts only once init has made the
// application object: Qt wants that object before any event loop runs.
class ServiceControlThread : public QThread {
public:
    // False (errno set) when SIGTERM could not be taken over.
    bool startAndWait()
    {
        start();
        _ready.acquire();
        errno = _error;
        return _installed;
    }
    // Lets the event loop run; a quit() before it makes the loop end at once.
    void startLoop() { _loop.release(); }

protected:
    void run() override
    {
        SignalPipe pipe({SIGTERM});
        QObject::connect(&pipe, &SignalPipe::signalReceived, [](int) { serviceControlHandler(DaemonRunner::ControlStop); });
        _installed = pipe.install();
        _error = errno;
        _ready.release();
        if (_installed) {
            _loop.acquire();
            exec();
        }
        pipe.uninstall();
    }

private:
    QSemaphore _ready;
    QSemaphore _loop;
    bool _installed = false;
    int _error = 0;
};

// Ends the service with STOPPED and the exit code of the exception that stopped it.
void reportFailure(DaemonRunner::Runnable& runnable, const std::exception& e)
{
    logException(runnable, e);
    uint32_t code = DaemonRunner::InternalError;
    if (const auto* systemError = dynamic_cast<const SystemError*>(&e))
        code = static_cast<uint32_t>(systemError->error());
    reportStatus(makeStatus(DaemonRunner::Stopped, 0, 0, 0, code));
}

// The service's own sequence; the result is the exit code of the last status report.
uint32_t serviceMain(int argc, char** argv, DaemonRunner::Runnable& runnable)
{
    QString launched = QStringLiteral("Service launched with %1 arguments: ").arg(argc);
    for (int i = 0; i < argc; ++i)
        launched += QLatin1Char('"') + QString::fromLocal8Bit(argv[i]) + QStringLiteral("\" ");
    runnable.logInfo(launched);

    ServiceControlThread control;
    if (!control.startAndWait()) {
        runnable.logError(QStringLiteral("Couldn't register control handler: %1").arg(kivStrerror(errno)));
        runnable.logError(QStringLiteral("Service will abort"));
        control.wait();
        return 1;
    }
    auto stopControl = [&control] {
        control.quit();
        control.startLoop();
        control.wait();
    };

    try {
        reportStatus(makeStatus(DaemonRunner::StartPending, 0, ++g_checkPoint, 30000));
        runnable.init(argc, argv);
        control.startLoop();
        reportStatus(makeStatus(DaemonRunner::Running, DaemonRunner::AcceptStop, 0, 0));
    } catch (const std::exception& e) {
        reportFailure(runnable, e);
        stopControl();
        return DaemonRunner::lastServiceStatus().win32ExitCode;
    }

    try {
        runnable.run();
    } catch (const std::exception& e) {
        logException(runnable, e);
    }

    try {
        reportStatus(makeStatus(DaemonRunner::StopPending, 0, ++g_checkPoint, 5000));
        runnable.cleanup();
        reportStatus(makeStatus(DaemonRunner::Stopped, 0, 0, 0));
    } catch (const std::exception& e) {
        reportFailure(runnable, e);
    }
    stopControl();
    return DaemonRunner::lastServiceStatus().win32ExitCode;
}

// Foreground: the first termination request stops the runnable.
class MyInterruptRecipient : public InterruptRecipient {
public:
    explicit MyInterruptRecipient(DaemonRunner::Runnable& runnable)
        : _runnable(runnable)
    {
    }
    void onTermination() override { _runnable.stop(); }

private:
    DaemonRunner::Runnable& _runnable;
};

} // namespace

int DaemonRunner::run(bool detached, int argc, char** argv, Runnable& runnable)
{
    if (detached)
        return runDetached(argc, argv, runnable);

    MyInterruptRecipient recipient(runnable);
    try {
        runnable.init(argc, argv);
        InterruptHelper::registerForNext(recipient, nullptr);
    } catch (const std::exception& e) {
        logException(runnable, e);
        InterruptHelper::unregister();
        return 1;
    }
    int code = 0;
    try {
        code = runnable.run();
    } catch (const std::exception& e) {
        logException(runnable, e);
        code = 1;
    }
    try {
        InterruptHelper::unregister();
        runnable.cleanup();
    } catch (const std::exception& e) {
        logException(runnable, e);
        return 1;
    }
    return code;
}

int DaemonRunner::runDetached(int argc, char** argv, Runnable& runnable)
{
    Runnable* none = nullptr;
    if (!g_runnable.compare_exchange_strong(none, &runnable))
        return 1;
    uint32_t exitCode = serviceMain(argc, argv, runnable);
    g_runnable.store(nullptr);
    // A service that ended with an exit code fails, so that its manager sees the failure.
    return exitCode == 0 ? 0 : 1;
}

DaemonRunner::ServiceStatus DaemonRunner::lastServiceStatus()
{
    std::lock_guard<std::mutex> lock(g_statusMutex);
    return g_status;
}

QString getInstallDataPath()
{
    Logger& logger = LoggerRepository::getLogger("server");
    QString path;
    QFileInfo program(QStringLiteral("/proc/self/exe"));
    QString target = program.symLinkTarget();
    if (target.isEmpty()) {
        if (logger.isEnabled(Logger::warn))
            logger.log(QStringLiteral("The program's own path cannot be read, installation data path cannot be fetched"),
                       Logger::warn);
    } else {
        path = QFileInfo(target).absolutePath();
    }
    if (path.isEmpty()) {
        if (logger.isEnabled(Logger::debug))
            logger.log(QStringLiteral("ImagePath is empty, default installation data path will be used"), Logger::debug);
        path = QDir::currentPath();
    }
    if (logger.isEnabled(Logger::info))
        logger.log(QStringLiteral("Installation data path: \"%1\"").arg(path), Logger::info);
    return path;
}

const char* getFixedTempPath(char* buffer, int size, const char* name)
{
    if (!buffer || size <= 0)
        return buffer;
    auto copy = [buffer, size](const char* text) {
        size_t length = text ? std::min(strlen(text), static_cast<size_t>(size - 1)) : 0;
        if (length > 0)
            memmove(buffer, text, length);
        buffer[length] = '\0';
    };
    copy(name);
    if (!g_useTempOutput.load())
        return buffer;
    QString fileName = QString::fromLocal8Bit(buffer).replace(QLatin1Char('/'), QLatin1Char('_'));
    QByteArray path = (QDir::temp().path() + QLatin1Char('/') + fileName).toLatin1();
    copy(path.constData());
    return buffer;
}

void setUseTempOutput(bool on)
{
    g_useTempOutput.store(on);
}

bool getUseTempOutput()
{
    return g_useTempOutput.load();
}

} // namespace kiv
