/*
 * Gives protocol adapters a stop that waits for them to finish stopping while the event-loop
 * thread keeps handling events.
 */
#include "core/ProtocolInstance.h"

#include "runtime/MainEventLoop.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

namespace kiv {

const QString ProtoInfo::clientDataKey = QStringLiteral("ProtoInfo");

ProtocolInstance::ProtocolInstance(const QString& name, CallDispatcher& serviceDispatcher,
                                   CallDispatcher& protocolDispatcher)
    : _session(false)
    , _serviceDispatcher(serviceDispatcher)
    , _functions(protocolDispatcher)
    , _name(name)
{
}

ProtocolInstance::~ProtocolInstance() = default;

int ProtocolInstance::stopWithTimeout()
{
    const int result = stop();
    // A refused stop is returned at once, without waiting.
    if (result < 0)
        return result;
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    while (isRunning()) {
        // Events are handled in slices of up to 5 ms, each followed by a 5 ms sleep, and the time
        // limit is checked only after the sleep.
        MainEventLoop::processEvents(loop, 5);
        if (!isRunning())
            break;
        QThread::msleep(5);
        if (timer.elapsed() > StopTimeoutMs) {
            log_error(QStringLiteral("Error: timed out when stopping protocol ") + _name);
            return KIV_ERR_TIMEOUT;
        }
    }
    return result;
}

} // namespace kiv
