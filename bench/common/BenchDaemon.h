// Setting up a daemon inside a bench process: its configuration file and its IPC port.
#pragma once

#include "rpc/TcpIpc.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

namespace kiv::bench {

// Writes `text` as kiv.ini in `dir` and returns the file's path.
inline QString writeBenchConfig(const QTemporaryDir& dir, const QByteArray& text)
{
    const QString config = dir.filePath(QStringLiteral("kiv.ini"));
    QFile file(config);
    if (file.open(QIODevice::WriteOnly))
        file.write(text);
    return config;
}

// Points KIV_IPC_PORT at a loopback port that was free a moment ago, so a bench's server does
// not meet a running kivd; returns the port.
inline quint16 useFreeIpcPort()
{
    QTcpServer probe;
    probe.listen(TcpIpc::getDefaultAddress(QString()), 0);
    const quint16 port = probe.serverPort();
    probe.close();
    qputenv("KIV_IPC_PORT", QByteArray::number(port));
    return port;
}

} // namespace kiv::bench
