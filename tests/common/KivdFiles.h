#pragma once
// What a kivd started by a test or bench is given: directories of its own and a port, and the
// files it reads.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

namespace kivtest {

// This process's environment with kivd's state, runtime and system-log places under dir (the
// system log goes to a socket nobody reads) and its IPC port.
inline QProcessEnvironment kivdEnvironment(const QString& dir, quint16 port)
{
    const QDir base(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KIV_IPC_PORT"), QString::number(port));
    env.insert(QStringLiteral("KIV_STATE_DIR"), base.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("KIV_RUNTIME_DIR"), base.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("KIV_SYSLOG_SOCKET"), base.filePath(QStringLiteral("syslog")));
    return env;
}

// A file kivd reads, written whole with the permissions of an installed configuration file.
inline QString writeReadableFile(const QString& path, const QByteArray& text)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(text);
    f.close();
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                    | QFileDevice::ReadOther);
    return path;
}

} // namespace kivtest
