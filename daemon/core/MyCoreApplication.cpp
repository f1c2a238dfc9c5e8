/*
 * Passes every Qt event delivery through a catch that ends the event loop with exit code 1 when an
 * exception escapes. When a SlowTurnLog was made from the environment, each delivery is bracketed
 * by a Turn on it.
 */
#include "core/MyCoreApplication.h"

#include "core/Server.h"
#include "core/SlowTurnLog.h"

#include "log/Logger.h"
#include "runtime/FatalError.h"

#include <new>

namespace kiv {

MyCoreApplication::MyCoreApplication(int& argc, char** argv, ServerFactory& factory, const QString& configFile)
    : QCoreApplication(argc, argv)
    , _factory(factory)
    , _configFile(configFile)
    , _slowTurns(SlowTurnLog::fromEnvironment())
{
}

MyCoreApplication::~MyCoreApplication() = default;

bool MyCoreApplication::notify(QObject* receiver, QEvent* event)
{
    // Without a log no Turn is made; with one, the Turn lives across the whole delivery, including
    // one that deliver catches.
    if (!_slowTurns)
        return deliver(receiver, event);
    SlowTurnLog::Turn turn(*_slowTurns, receiver, event);
    return deliver(receiver, event);
}

bool MyCoreApplication::deliver(QObject* receiver, QEvent* event)
{
    // FatalErrorReported is caught first with nothing more logged, and bad_alloc before
    // std::exception so it gets its own message. Other exception types are not caught here.
    try {
        return QCoreApplication::notify(receiver, event);
    } catch (const FatalErrorReported&) {
        // fatalError has logged the message already.
    } catch (const std::bad_alloc& e) {
        log_error(QStringLiteral("Caught a bad_alloc exception in the main event loop: ") + QString::fromLocal8Bit(e.what()));
    } catch (const std::exception& e) {
        log_error(QStringLiteral("Caught an exception in the main event loop: ") + QString::fromLocal8Bit(e.what()));
    }
    // Asks the loop to stop with code 1 and reports the event as not handled.
    QCoreApplication::exit(1);
    return false;
}

void MyCoreApplication::runServerSlot()
{
    runServer(_factory, _configFile);
}

} // namespace kiv
