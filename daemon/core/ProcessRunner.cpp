/*
 * Runs one external command line on a repeating QTimer and reports everything about it through the
 * logger. start() checks the configuration, wires the QProcess and timer signals to the slots
 * here, then runs the command once straight away. Each timeout then calls execCmd(), which skips
 * the tick while the previous run is still alive. The process's started, finished and error
 * signals and both output channels end in log entries: standard output at info level, standard
 * error as errors.
 */
#include "core/ProcessRunner.h"

#include "runtime/SafeConnect.h"
#include "platform/FilePermission.h"

#include <QFileInfo>

namespace kiv {

ProcessRunner::ProcessRunner(const QString& command, uint32_t interval)
    : _command(command)
    , _interval(interval)
    , _logger(LoggerRepository::getLogger("server.ext.process"))
{
    // Example: an interval of 3000000 seconds is logged and replaced by 2147483, whose 2147483000
    // ms still fits the int period the timer gets in start().
    if (_interval > MaxInterval) {
        log_error(QStringLiteral("The process runner doesn't support intervals bigger than ")
                  + QString::number(MaxInterval) + QStringLiteral(". Using that value instead."));
        _interval = MaxInterval;
    }
}

ProcessRunner::~ProcessRunner()
{
    // Stopped first so that no timeout can launch a new run while the object is being torn down.
    _timer.stop();
    if (_process.state() != QProcess::NotRunning)
        _process.close();
}

bool ProcessRunner::isTrustedConfigFile(const QString& path)
{
    // Passes only for a regular file that also passes the permission check; a missing path or a
    // directory is refused and logged.
    if (QFileInfo(path).isFile() && check_config_file_permission(path))
        return true;
    log_error(QStringLiteral("External process not run: the configuration file '") + path
              + QStringLiteral("' may be changed by others or cannot be read"));
    return false;
}

void ProcessRunner::start()
{
    const bool hasCommand = !_command.isEmpty();
    const bool hasInterval = _interval != 0;
    // A command without an interval, or an interval without a command, is a configuration error
    // and leaves the runner disabled; neither being set means the feature is simply off.
    if (hasCommand != hasInterval) {
        log_error(QStringLiteral("External process configuration error. Either no command or interval defined"));
        return;
    }
    if (!hasCommand)
        return;
    _enabled = true;
    safeConnect(&_process, SIGNAL(errorOccurred(QProcess::ProcessError)), this, SLOT(error(QProcess::ProcessError)));
    safeConnect(&_process, SIGNAL(finished(int, QProcess::ExitStatus)), this, SLOT(finished(int, QProcess::ExitStatus)));
    safeConnect(&_process, SIGNAL(started()), this, SLOT(started()));
    safeConnect(&_process, SIGNAL(readyReadStandardError()), this, SLOT(readyReadStandardError()));
    safeConnect(&_process, SIGNAL(readyReadStandardOutput()), this, SLOT(readyReadStandardOutput()));
    safeConnect(&_timer, SIGNAL(timeout()), this, SLOT(execCmd()));
    // Seconds to milliseconds; the constructor's clamp keeps this product below 2^31.
    _timer.start(int(_interval * 1000));
    // The first run happens now rather than one interval later.
    execCmd();
}

void ProcessRunner::execCmd()
{
    // One copy at a time: a run that outlasts the interval is not started again.
    if (!_enabled || _process.state() != QProcess::NotRunning)
        return;
    // Split by QProcess quoting rules and run without a shell, e.g. "backup -v 'a b'" gives
    // program "backup" and arguments "-v" and "a b"; a command of only spaces splits to nothing
    // and is skipped.
    QStringList arguments = QProcess::splitCommand(_command);
    if (arguments.isEmpty())
        return;
    const QString program = arguments.takeFirst();
    _process.start(program, arguments, QIODevice::ReadWrite);
}

QString ProcessRunner::quoted() const
{
    return QStringLiteral("External process '") + _command + QStringLiteral("' ");
}

namespace {

// What a process error number stands for, for the one reading the log.
QString meaningOf(QProcess::ProcessError error)
{
    switch (error) {
    case QProcess::FailedToStart:
        return QStringLiteral("FailedToStart: the program is missing or may not be run");
    case QProcess::Crashed:
        return QStringLiteral("Crashed: the program ended abnormally");
    case QProcess::Timedout:
        return QStringLiteral("Timedout: the program did not answer in time");
    case QProcess::ReadError:
        return QStringLiteral("ReadError: its output could not be read");
    case QProcess::WriteError:
        return QStringLiteral("WriteError: its input could not be written");
    case QProcess::UnknownError:
        break;
    }
    return QStringLiteral("UnknownError");
}

} // namespace

void ProcessRunner::error(QProcess::ProcessError error)
{
    log_error(quoted() + QStringLiteral("failed with process error ") + QString::number(int(error)) + QStringLiteral(" (")
              + meaningOf(error) + QStringLiteral("; ") + _process.errorString() + QLatin1Char(')'));
}

void ProcessRunner::finished(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (exitCode == 0 && exitStatus == QProcess::NormalExit) {
        KIV_LOG(_logger, Logger::info, quoted() + QStringLiteral("finished successfully"));
        return;
    }
    log_error(quoted() + QStringLiteral("finished with unexpected exit code/status: ") + QString::number(exitCode)
              + '/' + QString::number(int(exitStatus)));
}

void ProcessRunner::started()
{
    KIV_LOG(_logger, Logger::info, quoted() + QStringLiteral("started"));
}

QStringList ProcessRunner::lines(const QByteArray& bytes) const
{
    // Decoded with the local 8-bit encoding; blank lines are dropped rather than logged.
    return QString::fromLocal8Bit(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void ProcessRunner::readyReadStandardOutput()
{
    for (const QString& line : lines(_process.readAllStandardOutput()))
        KIV_LOG(_logger, Logger::info, line);
}

void ProcessRunner::readyReadStandardError()
{
    for (const QString& line : lines(_process.readAllStandardError()))
        log_error(line);
}

} // namespace kiv
