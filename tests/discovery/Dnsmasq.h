#pragma once

// A dnsmasq of the test's own on 127.0.0.1 at a free port, serving only the records it is
// given (no upstream, no hosts file), stopped by its pid when the test ends.
#include <QDir>
#include <QElapsedTimer>
#include <QtEndian>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>

#include <csignal>

namespace sdtest {

class Dnsmasq {
public:
    ~Dnsmasq()
    {
        if (_process.state() != QProcess::NotRunning) {
            resume();
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    static bool installed() { return !QStandardPaths::findExecutable(QStringLiteral("dnsmasq"), {"/usr/sbin", "/sbin"}).isEmpty(); }

    // records: dnsmasq options such as "--ptr-record=..."; false when it does not come up.
    bool start(const QStringList& records, const QHostAddress& address = QHostAddress(QHostAddress::LocalHost))
    {
        _address = address;
        _port = freeUdpPort();
        QStringList args{QStringLiteral("--no-resolv"), QStringLiteral("--no-hosts"), QStringLiteral("--keep-in-foreground"),
                         QStringLiteral("--conf-file=/dev/null"), QStringLiteral("--listen-address=") + address.toString(),
                         QStringLiteral("--bind-interfaces"), QStringLiteral("--user=root"),
                         QStringLiteral("--pid-file=") + _dir.filePath(QStringLiteral("pid")),
                         QStringLiteral("--port=%1").arg(_port), QStringLiteral("--local=/example.test/"),
                         // Every query with its source address, on standard error.
                         QStringLiteral("--log-queries"), QStringLiteral("--log-facility=-")};
        args += records;
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start(QStandardPaths::findExecutable(QStringLiteral("dnsmasq"), {"/usr/sbin", "/sbin"}), args);
        QElapsedTimer clock;
        clock.start();
        // Ready once its UDP socket is listed; binding a probe there would race with it.
        const QByteArray entry = QByteArray::number(qFromBigEndian(address.toIPv4Address()), 16).toUpper().rightJustified(8, '0')
                                 + ":" + QByteArray::number(_port, 16).toUpper().rightJustified(4, '0') + " ";
        while (clock.elapsed() < 5000 && _process.state() != QProcess::NotRunning) {
            QFile udp(QStringLiteral("/proc/net/udp"));
            if (udp.open(QIODevice::ReadOnly) && udp.readAll().contains(entry))
                return true;
            QThread::msleep(20);
        }
        _process.waitForFinished(1000);
        return false;
    }
    // "<address>:<port>", for KIV_DNS_SERVERS.
    QByteArray servers() const { return _address.toString().toLatin1() + ':' + QByteArray::number(_port); }
    quint16 port() const { return _port; }
    void pause() { ::kill(pid_t(_process.processId()), SIGSTOP); }
    void resume() { ::kill(pid_t(_process.processId()), SIGCONT); }
    // Everything it printed so far.
    QByteArray output()
    {
        _process.waitForReadyRead(100);
        _output += _process.readAll();
        return _output;
    }

private:
    // dnsmasq listens on both UDP and TCP: a port free for both.
    static quint16 freeUdpPort()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            QTcpServer tcp;
            tcp.listen(QHostAddress(QHostAddress::LocalHost), 0);
            QUdpSocket udp;
            if (udp.bind(QHostAddress(QHostAddress::LocalHost), tcp.serverPort(), QUdpSocket::DontShareAddress))
                return tcp.serverPort();
        }
        return 0;
    }

    QTemporaryDir _dir;
    QProcess _process;
    QHostAddress _address;
    QByteArray _output;
    quint16 _port = 0;
};

// The records of one browse: "_kivtest._tcp.example.test" with three instances: "one" without
// SRV, "two" with TXT "k=v", "k2=", "", "a=b=c" and SRV port 5060, "three" with TXT "x=1" and two
// SRV records, the lower priority value (port 7001) given second.
inline QStringList browseRecords()
{
    const QString type = QStringLiteral("_kivtest._tcp.example.test");
    QStringList r;
    for (const char* instance : {"one", "two", "three"})
        r << QStringLiteral("--ptr-record=%1,%2.%1").arg(type, QLatin1String(instance));
    r << QStringLiteral("--txt-record=one.%1,k=v").arg(type);
    r << QStringLiteral("--srv-host=two.%1,localhost,5060,10").arg(type);
    r << QStringLiteral("--txt-record=two.%1,k=v,k2=,,a=b=c").arg(type);
    r << QStringLiteral("--srv-host=three.%1,backup.example.test,7000,20").arg(type);
    r << QStringLiteral("--srv-host=three.%1,localhost,7001,5").arg(type);
    r << QStringLiteral("--txt-record=three.%1,x=1").arg(type);
    // The service types of the domain.
    r << QStringLiteral("--ptr-record=_services._dns-sd._udp.example.test,_kivtest._tcp.example.test");
    r << QStringLiteral("--ptr-record=_services._dns-sd._udp.example.test,_other._udp.example.test");
    r << QStringLiteral("--ptr-record=_services._dns-sd._udp.example.test,_outside._tcp.elsewhere.test");
    return r;
}

} // namespace sdtest
