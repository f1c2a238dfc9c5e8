#pragma once

#include "log/Logger.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <cstdint>

namespace kiv {

// Runs one configured command at start and then every interval seconds, logging what it prints
// and how it ends on "server.ext.process". The command line is split into program and arguments
// and run directly, never through a shell.
class ProcessRunner : public QObject {
    Q_OBJECT

public:
    // The timer's period in milliseconds must stay below 2^31.
    static constexpr uint32_t MaxInterval = 2147483;

    ProcessRunner(const QString& command, uint32_t interval);
    ~ProcessRunner() override;

    void start();

    // The command comes from this file: it must be owned by root or the daemon's user and not
    // writable by group or others. Logs why a file fails.
    static bool isTrustedConfigFile(const QString& path);

    bool isEnabled() const { return _enabled; }
    uint32_t getInterval() const { return _interval; }

public Q_SLOTS:
    void execCmd();
    void error(QProcess::ProcessError error);
    void finished(int exitCode, QProcess::ExitStatus exitStatus);
    void started();
    void readyReadStandardOutput();
    void readyReadStandardError();

private:
    QStringList lines(const QByteArray& bytes) const;
    QString quoted() const;

    QString _command;
    uint32_t _interval;
    QTimer _timer;
    QProcess _process;
    Logger& _logger;
    bool _enabled = false;
};

} // namespace kiv
