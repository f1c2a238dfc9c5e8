#pragma once

// Processes of the LLDP end-to-end tests inside network namespaces: kivd with a configuration
// of the test's, and programs whose output the test reads and whose input it writes.
#include "DriverTestSupport.h"
#include "EventPump.h"
#include "KivdFiles.h"
#include "LldpdPeer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>

namespace l2test {

using kivtest::Netns;

using kivtest::freeLoopbackPort;

// A program in a namespace: its output kept, lines written to its input.
class InNamespace {
public:
    // With a log file the output goes there: a chatty daemon never waits on a full pipe.
    InNamespace(const Netns& ns, const QString& program, const QStringList& args, const QProcessEnvironment& env,
                const QString& logFile = QString())
        : _logFile(logFile)
    {
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        if (!logFile.isEmpty())
            _process.setStandardOutputFile(logFile);
        _process.start(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns.name(), program} + args);
    }
    ~InNamespace() { kill(SIGKILL); }
    bool waitFor(const QByteArray& text, int ms, int from = 0)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            output();
            if (_output.indexOf(text, from) >= 0)
                return true;
            if (clock.elapsed() > ms || _process.state() == QProcess::NotRunning)
                return false;
            if (_logFile.isEmpty())
                _process.waitForReadyRead(50);
            else
                QThread::msleep(50);
        }
    }
    void send(const QByteArray& line) { _process.write(line + '\n'); }
    // Still there, not a zombie: asked of the system, which needs no event loop.
    bool alive() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(_process.processId()));
        if (_process.processId() <= 0 || !stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        const int state = text.lastIndexOf(')') + 2;
        return state > 1 && state < text.size() && text[state] != 'Z';
    }
    void kill(int signal)
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(_process.processId()), signal);
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished(2000);
        }
        output();
    }
    const QByteArray& output()
    {
        if (_logFile.isEmpty()) {
            _output += _process.readAll();
        } else {
            QFile f(_logFile);
            if (f.open(QIODevice::ReadOnly))
                _output = f.readAll();
        }
        return _output;
    }
    // The first line starting with prefix at or after from.
    QByteArray line(const QByteArray& prefix, int from = 0) const
    {
        const int at = _output.indexOf(prefix, from);
        if (at < 0)
            return QByteArray();
        const int end = _output.indexOf('\n', at);
        return _output.mid(at, end < 0 ? -1 : end - at);
    }
    int size() { return output().size(); }

private:
    QString _logFile;
    QProcess _process;
    QByteArray _output;
};

inline QByteArray neighbourOf(LldpdPeer& lldpd)
{
    const QJsonObject all = lldpd.json({"show", "neighbors", "details"});
    QJsonValue entry = all.value(QStringLiteral("lldp")).toObject().value(QStringLiteral("interface"));
    if (entry.isArray())
        entry = entry.toArray().first();
    const QJsonObject n = entry.toObject().value(QStringLiteral("kvb")).toObject();
    return n.isEmpty() ? QByteArray() : QJsonDocument(n).toJson(QJsonDocument::Compact);
}


// kivd in a namespace with its own directories, port and configuration; its log in a file.
class KivdIn {
public:
    KivdIn(const Netns& ns, const QByteArray& config)
    {
        const QString ini = _dir.filePath(QStringLiteral("kiv.ini"));
        QFile f(ini);
        f.open(QIODevice::WriteOnly);
        // A whole configuration (the sample's) brings its own loggers.
        f.write((config.contains("[Loggers]") ? QByteArray() : QByteArray("[Loggers]\ndefault=stdout;info\n")) + config);
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
        env = kivtest::kivdEnvironment(_dir.path(), freeLoopbackPort());
        process = std::make_unique<InNamespace>(ns, QStringLiteral(KIVD_PROGRAM),
                                                QStringList{"-e", "-n", "-f", ini}, env,
                                                _dir.filePath(QStringLiteral("kivd.log")));
    }
    bool serving() { return process->waitFor("Server listening on", 15000); }

    QProcessEnvironment env;
    std::unique_ptr<InNamespace> process;

private:
    QTemporaryDir _dir;
};

} // namespace l2test
