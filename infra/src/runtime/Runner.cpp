#include "runtime/Runner.h"

#include "log/Logger.h"

#include <exception>
#include <stdexcept>

namespace kiv {

Runner::RunnableBase::~RunnableBase() = default;

Runner::Runner(RunnableBase& base)
    : _base(base)
{
}

Runner::~Runner() = default;

void Runner::finish()
{
    if (_error.isNull())
        return;
    QString error = _error;
    _error = QString();
    // Throwing now would terminate the process: the error in flight wins, this one is logged.
    if (std::uncaught_exceptions() > 0) {
        log_error(QStringLiteral("Throwing exception from ~Runnable with another exception in-flight"));
        return;
    }
    throw std::runtime_error(error.toLatin1().toStdString());
}

void Runner::run()
{
    try {
        _base.run();
    } catch (const std::exception& e) {
        // Latin-1 both ways keeps the bytes of the text unchanged.
        _error = QString::fromLatin1(e.what());
    }
}

} // namespace kiv
