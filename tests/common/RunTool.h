#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

namespace kivtest {

// Runs a program (never through a shell); -1 when it could not run in time.
inline int runTool(const QString& program, const QStringList& args, QString* out, QString* err = nullptr,
                   int timeoutMs = 60000)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(timeoutMs))
        return -1;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        return -1;
    }
    if (out)
        *out = QString::fromUtf8(p.readAllStandardOutput());
    if (err)
        *err = QString::fromUtf8(p.readAllStandardError());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

} // namespace kivtest
