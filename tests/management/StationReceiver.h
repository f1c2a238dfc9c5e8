#pragma once
// A management station's notification receiver for tests: station_receiver.py run by
// /usr/bin/python3 on a free loopback port with a certificate of the test PKI, answering every
// request alike (200, 500, any code, or "stall"), and what it logged, one entry per request.

#include "EventPump.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <utility>
#include <vector>

namespace kivtest {

class StationReceiver {
public:
    struct Request {
        QString method;
        QString target;
        QString requestLine;
        std::vector<std::pair<QString, QString>> headers;
        QByteArray body;
    };

    // certificate and key: files of the test PKI's folder (server.pem for localhost). A port of
    // 0 is any free one.
    StationReceiver(const QString& pkiDir, const QString& certificate, const QString& answer, quint16 port = 0)
    {
        _process.setProgram(QStringLiteral("/usr/bin/python3"));
        _process.setArguments({QStringLiteral(KIV_STATION_RECEIVER), QStringLiteral("--cert"),
                               pkiDir + QLatin1Char('/') + certificate + QStringLiteral(".pem"),
                               QStringLiteral("--key"), pkiDir + QLatin1Char('/') + certificate + QStringLiteral(".key"),
                               QStringLiteral("--answer"), answer, QStringLiteral("--log"), logPath(),
                               QStringLiteral("--port"), QString::number(port)});
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start();
        if (!_process.waitForStarted(10000))
            return;
        QByteArray out;
        pumpUntil([&] {
            out += _process.readAllStandardOutput();
            return out.contains('\n') || _process.state() == QProcess::NotRunning;
        }, 15000);
        if (out.startsWith("listening "))
            _port = out.mid(10).trimmed().toUShort();
    }
    ~StationReceiver()
    {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    StationReceiver(const StationReceiver&) = delete;
    StationReceiver& operator=(const StationReceiver&) = delete;

    bool ok() const { return _port != 0; }
    quint16 port() const { return _port; }
    QString url(const QString& path) const
    {
        return QStringLiteral("https://localhost:%1").arg(_port) + path;
    }

    // Every request logged so far, in arrival order.
    std::vector<Request> requests() const
    {
        std::vector<Request> result;
        for (const QJsonObject& entry : entries()) {
            if (entry.contains(QStringLiteral("event")))
                continue;
            Request r;
            r.method = entry.value(QStringLiteral("method")).toString();
            r.target = entry.value(QStringLiteral("target")).toString();
            r.requestLine = entry.value(QStringLiteral("request_line")).toString();
            for (const QJsonValue& h : entry.value(QStringLiteral("headers")).toArray())
                r.headers.emplace_back(h.toArray().at(0).toString(), h.toArray().at(1).toString());
            r.body = entry.value(QStringLiteral("body")).toString().toLatin1();
            result.push_back(std::move(r));
        }
        return result;
    }
    // Entries of the events "closed" (a stalled connection that the client ended) and "failed".
    int events(const QString& event) const
    {
        int n = 0;
        for (const QJsonObject& entry : entries())
            n += entry.value(QStringLiteral("event")).toString() == event;
        return n;
    }

private:
    QString logPath() const { return _dir.filePath(QStringLiteral("requests.jsonl")); }
    std::vector<QJsonObject> entries() const
    {
        std::vector<QJsonObject> result;
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly))
            return result;
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (doc.isObject())
                result.push_back(doc.object());
        }
        return result;
    }

    QTemporaryDir _dir;
    QProcess _process;
    quint16 _port = 0;
};

} // namespace kivtest
