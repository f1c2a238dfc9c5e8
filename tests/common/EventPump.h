#pragma once
// Waiting on this thread's own event loop in tests: sockets, timers and processes driven by it
// make progress while the test waits for an outcome.

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

#include <functional>

namespace kivtest {

// Runs this thread's event loop (deferred deletions included) until the condition holds or the
// time is up.
inline bool pumpUntil(const std::function<bool()>& done, int msecs = 15000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < msecs) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

// A port of the address that nobody listened on a moment ago.
inline quint16 freeLoopbackPort(const QHostAddress& address = QHostAddress(QHostAddress::LocalHost))
{
    QTcpServer probe;
    probe.listen(address, 0);
    return probe.serverPort();
}

} // namespace kivtest
