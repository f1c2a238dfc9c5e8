#pragma once
// A mosquitto broker for tests and benches: /usr/sbin/mosquitto on a free loopback port with a
// TLS listener (a certificate of the PKI that tests/tls/make-pki.sh makes, server.pem by
// default), a password file made with mosquitto_passwd and no anonymous access; and stations
// made of mosquitto_sub and mosquitto_pub with the same CA. Everything it starts is stopped by
// its PID.

#include "EventPump.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <functional>
#include <memory>

namespace mqtttest {

// The broker's users: the endpoints' and the stations'.
constexpr const char* endpointUser = "kivd";
constexpr const char* endpointPassword = "s3cret:with:colons";
constexpr const char* stationUser = "nms";
constexpr const char* stationPassword = "nms-pw";

// Why a program that needs the broker cannot run here; empty when it can.
inline QString missingPeer(bool pkiMade)
{
    for (const char* program : {"/usr/sbin/mosquitto", "/usr/bin/mosquitto_sub", "/usr/bin/mosquitto_pub",
                                "/usr/bin/mosquitto_passwd"}) {
        if (!QFile::exists(QLatin1String(program)))
            return QStringLiteral("%1 is not installed (mosquitto, mosquitto-clients)").arg(QLatin1String(program));
    }
    if (!pkiMade)
        return QStringLiteral("the openssl command could not make the test certificates");
    return QString();
}

using kivtest::freeLoopbackPort;
using kivtest::pumpUntil;

class Broker {
public:
    explicit Broker(const QString& pkiDir, const QString& certificate = QStringLiteral("server"))
        : _pki(pkiDir), _port(freeLoopbackPort())
    {
        const QString passwords = _dir.filePath(QStringLiteral("passwd"));
        run(QStringLiteral("/usr/bin/mosquitto_passwd"),
            {QStringLiteral("-c"), QStringLiteral("-b"), passwords, QLatin1String(endpointUser),
             QLatin1String(endpointPassword)});
        run(QStringLiteral("/usr/bin/mosquitto_passwd"),
            {QStringLiteral("-b"), passwords, QLatin1String(stationUser), QLatin1String(stationPassword)});
        const QString& pki = _pki;
        QFile conf(_dir.filePath(QStringLiteral("mosquitto.conf")));
        conf.open(QIODevice::WriteOnly);
        conf.write(QStringLiteral("user root\n"
                                  "allow_anonymous false\n"
                                  "password_file %1\n"
                                  "persistence false\n"
                                  "log_dest stdout\n"
                                  "listener %2 127.0.0.1\n"
                                  "cafile %3/ca.pem\n"
                                  "certfile %3/%4.pem\n"
                                  "keyfile %3/%4.key\n")
                       .arg(passwords)
                       .arg(_port)
                       .arg(pki, certificate)
                       .toUtf8());
    }
    ~Broker() { stop(); }
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts it and waits until its port takes connections.
    bool start()
    {
        _process = std::make_unique<QProcess>();
        _process->setProcessChannelMode(QProcess::MergedChannels);
        _process->start(QStringLiteral("/usr/sbin/mosquitto"),
                        {QStringLiteral("-c"), _dir.filePath(QStringLiteral("mosquitto.conf"))});
        if (!_process->waitForStarted(5000))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 10000) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, _port);
            if (probe.waitForConnected(200))
                return true;
            if (_process->state() == QProcess::NotRunning)
                return false;
            QThread::msleep(20);
        }
        return false;
    }
    void stop()
    {
        if (!_process || _process->state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(_process->processId()), SIGTERM);
        if (!_process->waitForFinished(5000)) {
            _process->kill();
            _process->waitForFinished(5000);
        }
    }
    quint16 port() const { return _port; }
    QByteArray output() { return _process ? _process->readAll() : QByteArray(); }

    // The options every station command takes.
    QStringList stationArgs() const
    {
        return {QStringLiteral("-h"), QStringLiteral("localhost"), QStringLiteral("-p"), QString::number(_port),
                QStringLiteral("--cafile"), _pki + QStringLiteral("/ca.pem"),
                QStringLiteral("-u"), QLatin1String(stationUser), QStringLiteral("-P"), QLatin1String(stationPassword)};
    }

    // Publishes the payload (from a file, as bytes) on the topic.
    bool publish(const QString& topic, const QByteArray& payload, bool retain = false) const
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("payload"));
        QFile out(file);
        out.open(QIODevice::WriteOnly);
        out.write(payload);
        out.close();
        QStringList args = stationArgs() + QStringList{QStringLiteral("-t"), topic, QStringLiteral("-f"), file};
        if (retain)
            args << QStringLiteral("-r");
        return run(QStringLiteral("/usr/bin/mosquitto_pub"), args) == 0;
    }

private:
    static int run(const QString& program, const QStringList& args)
    {
        QProcess p;
        p.start(program, args);
        if (!p.waitForFinished(10000))
            return -1;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    QString _pki;
    QTemporaryDir _dir;
    quint16 _port;
    std::unique_ptr<QProcess> _process;
};

// A station's subscriber: mosquitto_sub printing, for each message, a marker, its topic, the
// payload's length and the payload in hexadecimal, separated by blanks, one message a line,
// among its debug lines.
class Subscriber {
public:
    Subscriber(const Broker& broker, const QStringList& topics)
    {
        QStringList args = broker.stationArgs();
        for (const QString& topic : topics)
            args << QStringLiteral("-t") << topic;
        // Subscribed once its debug lines say so.
        args << QStringLiteral("-d") << QStringLiteral("-F") << QStringLiteral("MSG %t %l %x");
        _process.setProcessChannelMode(QProcess::MergedChannels);
        // Line-buffered: its debug lines would wait in its buffer otherwise.
        _process.start(QStringLiteral("/usr/bin/stdbuf"),
                       QStringList{QStringLiteral("-oL"), QStringLiteral("/usr/bin/mosquitto_sub")} + args);
        _process.waitForStarted(5000);
        QElapsedTimer clock;
        clock.start();
        while (!_out.contains("received SUBACK") && clock.elapsed() < 10000 && _process.state() == QProcess::Running) {
            _process.waitForReadyRead(50);
            _out += _process.readAll();
        }
    }
    ~Subscriber()
    {
        _process.kill();
        _process.waitForFinished(5000);
    }
    bool subscribed() const { return _out.contains("received SUBACK"); }

    struct Message {
        QString topic;
        QByteArray payload;
    };
    // The messages so far, waiting (with this thread's event loop running) until there are at
    // least count of them or the time is up.
    QList<Message> messages(int count, int ms = 10000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            _out += _process.readAll();
            QList<Message> list;
            QList<QByteArray> lines = _out.split('\n');
            lines.removeLast(); // not ended yet
            for (const QByteArray& line : lines) {
                const QList<QByteArray> parts = line.split(' ');
                if (parts.size() < 3 || parts[0] != "MSG")
                    continue;
                list.append({QString::fromUtf8(parts[1]), parts.size() > 3 ? QByteArray::fromHex(parts[3]) : QByteArray()});
            }
            if (list.size() >= count || clock.elapsed() > ms)
                return list;
            // The event loop runs meanwhile: the client under test may live in this thread.
            QEventLoop loop;
            QTimer::singleShot(5, &loop, &QEventLoop::quit);
            loop.exec();
        }
    }

private:
    QProcess _process;
    QByteArray _out;
};

} // namespace mqtttest

// A test that needs the broker and the test PKI skips, saying which is missing.
#define KIV_REQUIRE_BROKER()                                                                      \
    do {                                                                                          \
        const QString missing = mqtttest::missingPeer(kivtest::Pki::instance().ok());            \
        if (!missing.isEmpty())                                                                   \
            GTEST_SKIP() << missing.toStdString();                                                \
    } while (0)
