#pragma once

#include "runtime/KivInfraExport.h"

#include <QEventLoop>
#include <QThread>

#include <atomic>
#include <cstdint>

namespace kiv {

// The one thread that owns every socket, server and timer of the library. Either a thread of its
// own (client library: startThread/stopThread) or the application's main thread adopted with
// switchToUsingMainThread (daemon). Start, stop and switch are called from one controlling thread.
class KIV_INFRA_EXPORT MainEventLoop : public QThread {
    Q_OBJECT

public:
    // A piece of work for the event-loop thread.
    class KIV_INFRA_EXPORT Runnable {
    public:
        virtual ~Runnable();
        virtual void run() = 0;
    };

    ~MainEventLoop() override;

    static void startThread();
    // True when this call stopped and deleted the loop.
    static bool stopThread();
    static void switchToUsingMainThread(bool use);
    static bool usesMainThread();
    // The adopted thread or the loop's own thread; null while no loop exists.
    static QThread* getThread();
    static void moveObject(QObject* object);
    // Deferred deletions of all objects first, then the loop's events for at most maxTime ms.
    static void processEvents(QEventLoop& loop, int maxTime);
    static bool processEvents(QEventLoop& loop);

    // Runs the work in the event-loop thread and returns once it has run; the caller keeps it.
    static void runInEventLoopThread(Runnable& runnable);
    // Queues the work; it runs on a later turn of the loop and is then deleted.
    static void runLater(Runnable* runnable);

Q_SIGNALS:
    void runSignal(Runnable* runnable);
    void runLaterSignal(Runnable* runnable);

protected Q_SLOTS:
    void runSlot(Runnable* runnable);
    void runLaterSlot(Runnable* runnable);

protected:
    explicit MainEventLoop(QThread* externalThread);
    void run() override;
    void doStop();

private:
    QThread* _externalThread;

    static std::atomic<MainEventLoop*> _instance;
    static int32_t _startCounter;
    static bool _useMainThread;
};

} // namespace kiv
