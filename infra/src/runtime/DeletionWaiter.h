#pragma once

#include "runtime/Condition.h"
#include "runtime/KivInfraExport.h"

#include <QMutex>
#include <QObject>

#include <memory>

namespace kiv {

// Deletes an object in the event-loop thread and waits until it is gone.
class KIV_INFRA_EXPORT DeletionWaiter : public QObject {
    Q_OBJECT

public:
    static constexpr unsigned long timeoutMs = 5000;

    DeletionWaiter();
    ~DeletionWaiter() override;

    // True once the object is deleted; false when that took longer than 5000 ms (the event loop
    // may still delete it later).
    static bool deleteNow(QObject* object);

    // Waits up to 5000 ms for the destruction; clears the flag when it came.
    bool wait();

public Q_SLOTS:
    void destroyedSlot(QObject* object);

private:
    // Shared with the connection to the object's destroyed signal, so that a destruction after
    // the waiter gave up touches only this state, never a waiter that is gone.
    struct State {
        bool destroyed = false;
        QMutex mutex;
        Condition condition{mutex};

        void signal();
    };
    std::shared_ptr<State> _state;
};

} // namespace kiv
