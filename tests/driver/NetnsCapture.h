#pragma once

// tshark on one interface of a network namespace, writing a capture file until stopped.

#include "DriverTestSupport.h"

#include <QFileInfo>
#include <QProcess>
#include <QString>

namespace kivtest {

class NetnsCapture {
public:
    // pcapFormat: classic pcap instead of pcapng, for readers that want it; filter: a capture
    // filter, empty for every frame.
    bool start(const Netns& ns, const QString& interface, const QString& file, bool pcapFormat = false,
               const QString& filter = QString())
    {
        QStringList args{QStringLiteral("netns"), QStringLiteral("exec"), ns.name(), QStringLiteral("tshark"),
                         QStringLiteral("-i"), interface};
        if (!filter.isEmpty())
            args << QStringLiteral("-f") << filter;
        if (pcapFormat)
            args << QStringLiteral("-F") << QStringLiteral("pcap");
        args << QStringLiteral("-w") << file;
        _process.start(QStringLiteral("ip"), args);
        if (!_process.waitForStarted(10000))
            return false;
        for (int i = 0; i < 300 && !_banner.contains("Capturing on"); ++i) {
            _process.waitForReadyRead(100);
            _banner += _process.readAllStandardError();
        }
        // The capture process writes the file's header once its socket is open; the banner may
        // come before that on a loaded host, and frames sent in between would be missed.
        const bool open = waitUntil([&] { return QFileInfo(file).size() > 0; }, 20000);
        waitUntil([] { return false; }, 300);
        return open && _banner.contains("Capturing on");
    }
    void stop()
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        // Lets the capture drain what the kernel still holds for it.
        waitUntil([] { return false; }, 1000);
        _process.terminate();
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished(2000);
        }
    }
    const QByteArray& banner() const { return _banner; }
    ~NetnsCapture() { stop(); }

private:
    QProcess _process;
    QByteArray _banner;
};

} // namespace kivtest
