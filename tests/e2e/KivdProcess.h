#pragma once

// A kivd process for end-to-end tests (private directories, its own port, killed when the test
// outlives it) and wire-level clients made from the transport's channel classes.
#include "rpc/ClientTcpIpc.h"
#include "xdr/CppXdrReader.h"
#include "xdr/CppXdrWriter.h"
#include "rpc/SocketConfiguration.h"
#include "rpc/TcpIpc.h"
#include "EventPump.h"
#include "KivdFiles.h"
#include "support/RpcTestPeers.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>

namespace e2e {

using rpctest::ClientEndpoint;

inline quint16 freePort()
{
    return kivtest::freeLoopbackPort(kiv::TcpIpc::getDefaultAddress(QString()));
}

// One kivd process with private directories and its own port.
class Daemon {
public:
    Daemon()
        : _port(freePort())
    {
        _process.setProcessEnvironment(kivtest::kivdEnvironment(_dir.path(), _port));
        _process.setProcessChannelMode(QProcess::MergedChannels);
    }
    ~Daemon()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    // The configuration file, by default with every logger on standard output.
    QString writeConfig(const QByteArray& text, const QByteArray& loggers = "[Loggers]\ndefault=stdout;Debug\n")
    {
        return kivtest::writeReadableFile(_dir.filePath(QStringLiteral("kiv.ini")), loggers + text);
    }
    void setEnv(const QString& name, const QString& value)
    {
        QProcessEnvironment env = _process.processEnvironment();
        env.insert(name, value);
        _process.setProcessEnvironment(env);
    }
    // Runs kivd behind a command line that execs it in place (`ip netns exec <name>`), so that
    // the pid stays the daemon's.
    void setWrapper(const QStringList& wrapper) { _wrapper = wrapper; }
    void start(const QStringList& args)
    {
        if (_wrapper.isEmpty()) {
            _process.start(QStringLiteral(KIVD_PROGRAM), args);
            return;
        }
        _process.start(_wrapper.first(), _wrapper.mid(1) + QStringList{QStringLiteral(KIVD_PROGRAM)} + args);
    }
    qint64 pid() const { return _process.processId(); }
    bool startServing(const QByteArray& config)
    {
        start({QStringLiteral("-e"), QStringLiteral("-n"), QStringLiteral("-f"), writeConfig(config)});
        return waitForOutput("Server listening on", 15000);
    }
    // kivd's output goes to a file of its directory in place of a pipe (call before start): a
    // test that is busy elsewhere for a while never holds the daemon up on a full pipe.
    void writeOutputToFile()
    {
        _outputFile = _dir.filePath(QStringLiteral("kivd.out"));
        _process.setStandardOutputFile(_outputFile);
    }
    bool waitForOutput(const QByteArray& text, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        pull();
        while (!_output.contains(text) && clock.elapsed() < ms) {
            if (_outputFile.isEmpty())
                _process.waitForReadyRead(50);
            else
                _process.waitForFinished(int(std::min<qint64>(20, std::max<qint64>(1, ms - clock.elapsed()))));
            pull();
            if (_process.state() == QProcess::NotRunning) {
                pull();
                break;
            }
        }
        return _output.contains(text);
    }
    int stop()
    {
        // The runner installs its signal handling right after the start line.
        waitForOutput("started successfully", 5000);
        QThread::msleep(200);
        ::kill(pid_t(_process.processId()), SIGTERM);
        return finish();
    }
    // Ends kivd at once, as a crash would: no shutdown of its own.
    void killHard()
    {
        ::kill(pid_t(_process.processId()), SIGKILL);
        _process.waitForFinished(5000);
    }
    int finish()
    {
        EXPECT_TRUE(_process.waitForFinished(15000));
        pull();
        return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
    }
    const QByteArray& output() const { return _output; }
    QString dir() const { return _dir.path(); }
    quint16 port() const { return _port; }
    // The position of a line in the output, -1 when it is missing.
    int at(const QByteArray& text) const { return _output.indexOf(text); }

private:
    // What kivd wrote since the last look.
    void pull()
    {
        if (_outputFile.isEmpty()) {
            _output += _process.readAll();
            return;
        }
        QFile file(_outputFile);
        if (file.open(QIODevice::ReadOnly) && file.seek(_output.size()))
            _output += file.readAll();
    }

    QTemporaryDir _dir;
    quint16 _port;
    QProcess _process;
    QByteArray _output;
    QStringList _wrapper;
    QString _outputFile;
};

inline std::unique_ptr<ClientEndpoint> connectTo(quint16 port)
{
    auto* channel = new kiv::ClientTcpIpc(kiv::SocketConfiguration::instance);
    auto client = std::make_unique<ClientEndpoint>(channel);
    channel->connect(kiv::TcpIpc::getDefaultAddress(QString()), port);
    channel->waitReady(5000);
    return client;
}

inline QByteArray subscription(uint32_t subId, uint32_t code)
{
    kiv_event_subscription sub{kiv_event(code), 0};
    kiv_event_subscription_list list{subId, 1, &sub};
    kiv::CppXdrWriter writer;
    writer.handle(kiv::CppXdr::PRINT_TYPENAME, list);
    return writer.getOutput();
}

// A value in its wire form.
template <class T>
QByteArray encode(const T& value)
{
    kiv::CppXdrWriter writer;
    writer.handle(kiv::CppXdr::PRINT_TYPENAME, const_cast<T&>(value));
    return writer.getOutput();
}

// Decodes a value of an answer or an event; false when the bytes do not hold one.
template <class T>
bool decode(const QByteArray& bytes, T& value)
{
    try {
        kiv::CppXdrReader reader(bytes, false);
        reader.handle(kiv::CppXdr::PRINT_TYPENAME, value);
        return true;
    } catch (const kiv::CppXdrError&) {
        return false;
    }
}

} // namespace e2e
