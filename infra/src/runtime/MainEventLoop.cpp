/*
 * Runs Runnables on one event-loop thread: either its own QThread, started by startThread, or the
 * application's main thread, adopted by switchToUsingMainThread. The single instance sits in an
 * atomic pointer. startThread and stopThread count nesting, so only the last stop ends the thread.
 * Work arrives through two self-connections: a blocking one that runs a caller-owned Runnable and
 * returns after it, and a queued one that takes ownership and deletes the Runnable after running
 * it.
 */
#include "runtime/MainEventLoop.h"

#include "log/Logger.h"
#include "runtime/SafeConnect.h"

#include <QCoreApplication>
#include <QMetaType>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace kiv {

std::atomic<MainEventLoop*> MainEventLoop::_instance{nullptr};
int32_t MainEventLoop::_startCounter = 0;
bool MainEventLoop::_useMainThread = false;

MainEventLoop::Runnable::~Runnable() = default;

namespace {

void sendDeferredDeletions()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class DeferredDeletions : public MainEventLoop::Runnable {
public:
    void run() override { sendDeferredDeletions(); }
};

} // namespace

MainEventLoop::MainEventLoop(QThread* externalThread)
    : _externalThread(externalThread)
{
    // Queued connections need the argument type registered to carry a Runnable* across threads.
    qRegisterMetaType<Runnable*>("Runnable*");
    safeConnect(this, SIGNAL(runSignal(Runnable*)), this, SLOT(runSlot( Runnable*)),
                Qt::BlockingQueuedConnection);
    safeConnect(this, SIGNAL(runLaterSignal(Runnable*)), this, SLOT(runLaterSlot( Runnable*)),
                Qt::QueuedConnection);
}

MainEventLoop::~MainEventLoop() = default;

void MainEventLoop::startThread()
{
    // Extra starts only raise the count, and a loop already adopted on the main thread also makes
    // a start do nothing beyond counting.
    if (++_startCounter > 1 || _instance.load())
        return;
    auto* loop = new MainEventLoop(nullptr);
    // A QThread object lives in its creator's thread; once moved into itself, its queued slots run
    // in the loop it executes.
    loop->moveToThread(loop);
    _instance.store(loop);
    loop->start(QThread::InheritPriority);
}

bool MainEventLoop::stopThread()
{
    // More stops than starts touch nothing.
    if (_startCounter <= 0)
        return false;
    if (--_startCounter > 0)
        return false;
    MainEventLoop* loop = _instance.load();
    // A loop on the adopted main thread is ended by switchToUsingMainThread(false) only.
    if (!loop || loop->_externalThread)
        return false;
    loop->doStop();
    _instance.store(nullptr);
    delete loop;
    return true;
}

void MainEventLoop::doStop()
{
    // First the deletions posted for objects of the calling thread, then those of the loop thread,
    // before quit and wait join it.
    sendDeferredDeletions();
    if (isRunning()) {
        // Objects living in the loop thread must be gone before the loop object is.
        DeferredDeletions inLoop;
        runInEventLoopThread(inLoop);
    }
    quit();
    wait();
}

void MainEventLoop::switchToUsingMainThread(bool use)
{
    if (use) {
        if (_instance.load())
            return;
        _useMainThread = true;
        QThread* mainThread = QCoreApplication::instance() ? QCoreApplication::instance()->thread() : QThread::currentThread();
        auto* loop = new MainEventLoop(mainThread);
        if (loop->thread() != mainThread)
            loop->moveToThread(mainThread);
        _instance.store(loop);
    } else {
        _useMainThread = false;
        MainEventLoop* loop = _instance.load();
        // An own thread belongs to startThread/stopThread.
        if (loop && loop->_externalThread) {
            _instance.store(nullptr);
            delete loop;
        }
    }
}

bool MainEventLoop::usesMainThread()
{
    return _useMainThread;
}

QThread* MainEventLoop::getThread()
{
    MainEventLoop* loop = _instance.load();
    if (!loop)
        return nullptr;
    return loop->_externalThread ? loop->_externalThread : loop;
}

void MainEventLoop::moveObject(QObject* object)
{
    QThread* target = getThread();
    if (object && target)
        object->moveToThread(target);
    // Also logs when no loop exists or when the move did not take, for example when it is called
    // from a thread other than the object's own.
    if (!object || !target || object->thread() != target)
        log_error(QStringLiteral("Failed to move an object to the event loop thread"));
}

void MainEventLoop::processEvents(QEventLoop& loop, int maxTime)
{
    sendDeferredDeletions();
    loop.processEvents(QEventLoop::AllEvents, maxTime);
}

bool MainEventLoop::processEvents(QEventLoop& loop)
{
    sendDeferredDeletions();
    return loop.processEvents(QEventLoop::AllEvents);
}

void MainEventLoop::runInEventLoopThread(Runnable& runnable)
{
    MainEventLoop* loop = _instance.load();
    if (!loop) {
        log_error(QStringLiteral(
            "MainEventLoop::runInEventLoopThread() called when the event loop has not been started"));
        return;
    }
    // Emitting the blocking signal from the loop thread itself would deadlock, so the work runs in
    // place.
    if (QThread::currentThread() == getThread()) {
        runnable.run();
        return;
    }
    Q_EMIT loop->runSignal(&runnable);
}

void MainEventLoop::runLater(Runnable* runnable)
{
    MainEventLoop* loop = _instance.load();
    if (!loop) {
        log_error(QStringLiteral("MainEventLoop::runLater() called when the event loop has not been started"));
        // The Runnable is owned from the call on, so it is deleted even when it cannot run.
        delete runnable;
        return;
    }
    Q_EMIT loop->runLaterSignal(runnable);
}

void MainEventLoop::runSlot(Runnable* runnable)
{
    runnable->run();
}

void MainEventLoop::runLaterSlot(Runnable* runnable)
{
    std::unique_ptr<Runnable> owned(runnable);
    if (owned)
        owned->run();
}

void MainEventLoop::run()
{
    try {
        exec();
    } catch (...) {
        std::fputs("Unexpected exception, program will abort\n", stderr);
        std::fflush(stderr);
        // An exception escaping exec ends the process with code -1 instead of reaching the
        // thread's start routine.
        _exit(-1);
    }
}

} // namespace kiv
