/*
 * Gives a test a second LLDP agent and a record of what crossed the link. The constructor prepares
 * a temporary directory that holds both lldpd's control socket and the capture file. start
 * launches lldpd through ip netns exec and waits until lldpcli answers on that socket; cli and
 * json then send commands to the same socket. stop and stopCapture signal their child by PID and
 * fall back to QProcess::kill. The destructor calls both, so neither child outlives the object.
 */
#pragma once

// Debian's lldpd as the LLDP peer of a test: in a network namespace of the test's, on its own
// control socket, configured with lldpcli, stopped by its PID; and tshark capturing LLDP there.
#include "DriverTestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <signal.h>

namespace l2test {

// Looks in /usr/sbin and /sbin first, since these are often missing from an unprivileged PATH,
// then falls back to PATH.
inline bool lldpdInstalled()
{
    return !QStandardPaths::findExecutable(QStringLiteral("lldpd"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty()
           || !QStandardPaths::findExecutable(QStringLiteral("lldpd")).isEmpty();
}

class LldpdPeer {
public:
    LldpdPeer(const kivtest::Netns& ns, const QString& interface) : _ns(ns.name()), _interface(interface)
    {
        // lldpd opens its socket after dropping to its own user.
        QFile::setPermissions(_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                               | QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ReadGroup
                                               | QFileDevice::ExeGroup);
    }
    ~LldpdPeer()
    {
        stop();
        stopCapture();
    }

    // -d keeps lldpd in the foreground, so the process QProcess started is the one that stop
    // signals and output reads; -I limits lldpd to the test's interface.
    bool start()
    {
        _lldpd.setProcessChannelMode(QProcess::MergedChannels);
        _lldpd.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), _ns, QStringLiteral("lldpd"),
                                            QStringLiteral("-d"), QStringLiteral("-u"), socket(), QStringLiteral("-M"),
                                            QStringLiteral("4"), QStringLiteral("-I"), _interface});
        // The socket file can appear before lldpd answers on it, so readiness also waits, up to
        // ten seconds, for show configuration to exit with 0.
        return _lldpd.waitForStarted(5000)
               && kivtest::waitUntil([&] { return QFile::exists(socket()) && cli({"show", "configuration"}) == 0; }, 10000);
    }
    // SIGTERM by PID: lldpd sends its shutdown LLDPDU.
    void stop()
    {
        // Also returns when lldpd was never started or is already stopped, so the destructor's
        // call after an explicit stop does nothing.
        if (_lldpd.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(_lldpd.processId()), SIGTERM);
        // Gives lldpd five seconds to exit on SIGTERM before killing it outright.
        if (!_lldpd.waitForFinished(5000)) {
            _lldpd.kill();
            _lldpd.waitForFinished(2000);
        }
    }
    QString socket() const { return _dir.filePath(QStringLiteral("lldpd.sock")); }

    int cli(const QStringList& args, QString* out = nullptr)
    {
        QStringList full{QStringLiteral("netns"), QStringLiteral("exec"), _ns, QStringLiteral("lldpcli"),
                         QStringLiteral("-u"), socket()};
        return kivtest::run(QStringLiteral("ip"), full + args, out, 10000);
    }
    // Returns an empty object both when lldpcli exits non-zero and when its output is not a JSON
    // object.
    QJsonObject json(const QStringList& args)
    {
        QString out;
        if (cli(QStringList{QStringLiteral("-f"), QStringLiteral("json")} + args, &out) != 0)
            return QJsonObject();
        return QJsonDocument::fromJson(out.toUtf8()).object();
    }

    // tshark on the interface, LLDP only.
    bool startCapture()
    {
        // The capture lives in the temporary directory, which is removed together with the peer,
        // so the file must be read before then.
        _pcap = _dir.filePath(QStringLiteral("lldp.pcap"));
        _tshark.setProcessChannelMode(QProcess::MergedChannels);
        _tshark.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("exec"), _ns, QStringLiteral("tshark"),
                                             QStringLiteral("-q"), QStringLiteral("-i"), _interface, QStringLiteral("-f"),
                                             QStringLiteral("ether proto 0x88cc"), QStringLiteral("-w"), _pcap});
        QByteArray said;
        // Output is gathered across reads because the phrase may arrive split. The wait ends only
        // once capturing has begun, so frames sent after this returns are recorded.
        return _tshark.waitForStarted(5000) && kivtest::waitUntil([&] {
                   _tshark.waitForReadyRead(20);
                   said += _tshark.readAll();
                   return said.contains("Capturing on");
               }, 15000);
    }
    QString stopCapture()
    {
        // SIGINT lets tshark finish the pcap file before it exits. The returned path is empty if
        // startCapture was never called.
        if (_tshark.state() != QProcess::NotRunning) {
            ::kill(pid_t(_tshark.processId()), SIGINT);
            if (!_tshark.waitForFinished(5000)) {
                _tshark.kill();
                _tshark.waitForFinished(2000);
            }
        }
        return _pcap;
    }
    // readAll drains the buffer, so each call returns only what lldpd wrote since the previous
    // call.
    QString output() { return QString::fromUtf8(_lldpd.readAll()); }

private:
    QTemporaryDir _dir;
    QString _ns;
    QString _interface;
    QProcess _lldpd;
    QProcess _tshark;
    QString _pcap;
};

} // namespace l2test
