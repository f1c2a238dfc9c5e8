#pragma once

#include "runtime/MainEventLoop.h"
#include "OutputCapture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace kivtest {

// Work given as a function; reports its deletion when asked to.
class FunctionRunnable : public kiv::MainEventLoop::Runnable {
public:
    explicit FunctionRunnable(std::function<void()> f, std::function<void()> onDelete = {})
        : _f(std::move(f))
        , _onDelete(std::move(onDelete))
    {
    }
    ~FunctionRunnable() override
    {
        if (_onDelete)
            _onDelete();
    }
    void run() override { _f(); }

private:
    std::function<void()> _f;
    std::function<void()> _onDelete;
};

// What the error logger wrote while f ran, on whichever standard stream it uses.
inline std::string captureLog(const std::function<void()>& f)
{
    OutputCapture capture;
    f();
    return capture.text();
}

// Runs the calling thread's events until the predicate holds or the time is up.
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

} // namespace kivtest
