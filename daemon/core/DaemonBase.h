/*
 * Template base for a daemon process. run parses the command line, applies the options that change
 * logging and output, stores the rest in protected fields and hands control to Runner::run. Runner
 * must supply a Runnable type and a static run that takes the service flag and the raw arguments.
 * The derived class supplies the banner, the application, shutdown and logging, and reads the
 * stored config file, deferred-start and detach flags once it is running.
 */
#pragma once

#include "core/MyDaemonOptionParser.h"

#include "log/Logger.h"
#include "platform/DaemonRunner.h"

#include <QFileInfo>
#include <QString>
#include <QTextStream>

#include <cstdio>
#include <stdexcept>

namespace kiv {

// The process side of a daemon: parses the command line and hands the run to the platform's
// runner (foreground or service). The derived class builds the application.
template <class Runner>
class DaemonBase {
public:
    explicit DaemonBase(const QString& serviceName)
        : _serviceName(serviceName)
    {
    }
    virtual ~DaemonBase() = default;

    virtual void* createApp(int& argc, char** argv) = 0;
    virtual void shutdown() = 0;
    virtual void log(const QString& text, Logger::Severity severity) = 0;

    int run(int argc, char** argv, typename Runner::Runnable& runnable)
    {
        // argv[0] must be present: its base name becomes the program name in the usage text.
        _programPath = QString::fromLocal8Bit(argv[0]);
        MyDaemonOptionParser parser(QFileInfo(_programPath).baseName(), banner());
        MyParserResult result;
        QTextStream out(stdout);
        // A malformed command line is logged, answered with the usage text and exit code 1. A help
        // request prints the usage and returns 0 without starting the runner.
        try {
            parser.parse(argc, argv, result);
        } catch (const std::runtime_error& e) {
            log_error(QString::fromLocal8Bit(e.what()));
            parser.printUsage(out);
            return 1;
        }
        if (result.helpNeeded()) {
            parser.printUsage(out);
            return 0;
        }
        if (result.runQuietly())
            LoggerRepository::defaultBackend = QStringLiteral("off");
        if (result.useTempOutput())
            setUseTempOutput(true);
        // Without the foreground option the daemon runs as a service, and only then counts as
        // detached.
        _runAsService = !result.runForeground();
        _configFile = result.getConfigFile();
        _deferredStart = result.deferredStart();
        _detached = _runAsService;
        return Runner::run(_runAsService, argc, argv, runnable);
    }

protected:
    virtual QString banner() const = 0;

    QString _serviceName;
    void* _app = nullptr;
    bool _detached = false;
    QString _programPath;
    bool _runAsService = false;
    QString _configFile;
    bool _deferredStart = true;
};

} // namespace kiv
