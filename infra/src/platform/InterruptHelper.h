#pragma once

#include "runtime/KivInfraExport.h"

#include <QObject>

namespace kiv {

class KIV_INFRA_EXPORT InterruptRecipient {
public:
    virtual ~InterruptRecipient();
    // Termination was requested (Ctrl+C, Ctrl+Break, close, log-off or shutdown).
    virtual void onTermination() = 0;
};

// The helper living in the thread that registered it; it calls its recipient there.
class KIV_INFRA_EXPORT InterruptHelperBase : public QObject {
    Q_OBJECT

public:
    InterruptHelperBase(InterruptRecipient& recipient, QObject* parent);
    ~InterruptHelperBase() override;

    virtual void installHandlers() = 0;
    virtual void terminate() = 0;

protected:
    InterruptRecipient& _recipient;
    bool _fired = false;
};

// Turns the first termination request of a console program into one call of the recipient, in
// the registering thread. POSIX signals stand for the console events: SIGINT for Ctrl+C, SIGQUIT
// for Ctrl+Break, SIGTERM for close, shutdown or a close message, SIGHUP for log-off. After the
// first request the handlers are gone and further signals take their default course.
class KIV_INFRA_EXPORT InterruptHelper {
public:
    // Does nothing while a helper exists: the earlier recipient stays.
    static void registerForNext(InterruptRecipient& recipient, QObject* parent);
    static void unregister();
};

} // namespace kiv
