/*
 * Only one helper lives at a time, held in g_helper. registerForNext creates one, stores it and
 * installs a SignalPipe for SIGINT, SIGQUIT, SIGTERM and SIGHUP, plus an event filter on the
 * helper itself. A signal from the pipe clears g_helper and posts a Close event, which the filter
 * turns into terminate(). terminate() removes the handlers, calls the recipient once and schedules
 * the helper's deletion.
 */
#include "platform/InterruptHelper.h"

#include "log/Logger.h"
#include "platform/SignalPipe.h"

#include <QCoreApplication>
#include <QEvent>

#include <atomic>
#include <csignal>

namespace kiv {

InterruptRecipient::~InterruptRecipient() = default;

InterruptHelperBase::InterruptHelperBase(InterruptRecipient& recipient, QObject* parent)
    : QObject(parent)
    , _recipient(recipient)
{
}

InterruptHelperBase::~InterruptHelperBase() = default;

namespace {

// Atomic so that compare-and-exchange lets exactly one clearing of the current helper succeed.
std::atomic<InterruptHelperBase*> g_helper{nullptr};

Logger& serverLogger()
{
    return LoggerRepository::getLogger("server");
}

class InterruptHelperImpl : public InterruptHelperBase {
public:
    InterruptHelperImpl(InterruptRecipient& recipient, QObject* parent)
        : InterruptHelperBase(recipient, parent)
        , _pipe({SIGINT, SIGQUIT, SIGTERM, SIGHUP}, this)
    {
        connect(&_pipe, &SignalPipe::signalReceived, this, [this](int) { requestTermination(); });
    }

    ~InterruptHelperImpl() override
    {
        InterruptHelperBase* self = this;
        // Clears g_helper only while it still points here, so deleting an older helper leaves a
        // newer one registered.
        g_helper.compare_exchange_strong(self, nullptr);
        uninstall();
    }

    void installHandlers() override
    {
        if (_installed)
            return;
        installEventFilter(this);
        if (!_pipe.install())
            log_error(QStringLiteral("Console interrupt handler installer return code was %1instead of not zero!").arg(0));
        _installed = true;
    }

    void terminate() override
    {
        // _fired keeps the recipient to one call, while deleteLater runs on every terminate().
        if (!_fired) {
            _fired = true;
            Logger& logger = serverLogger();
            if (logger.isEnabled(LoggerBase::success))
                logger.log(QStringLiteral("Termination signal, shutting down the process..."), LoggerBase::success);
            uninstall();
            _recipient.onTermination();
        }
        deleteLater();
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Only Close events sent to this helper are taken, and they are consumed.
        if (watched == this && event->type() == QEvent::Close) {
            terminate();
            return true;
        }
        return InterruptHelperBase::eventFilter(watched, event);
    }

private:
    // Only the first request of the current helper counts; later ones find no helper.
    void requestTermination()
    {
        InterruptHelperBase* self = this;
        // Posting instead of calling terminate() directly makes the recipient run from the event
        // loop of the helper's thread.
        if (g_helper.compare_exchange_strong(self, nullptr))
            QCoreApplication::postEvent(this, new QEvent(QEvent::Close));
    }

    void uninstall()
    {
        if (!_installed)
            return;
        Logger& logger = serverLogger();
        if (logger.isEnabled(LoggerBase::debug))
            logger.log(QStringLiteral("Uninstalling interrupt handlers..."), LoggerBase::debug);
        _pipe.uninstall();
        removeEventFilter(this);
        _installed = false;
    }

    SignalPipe _pipe;
    bool _installed = false;
};

} // namespace

void InterruptHelper::registerForNext(InterruptRecipient& recipient, QObject* parent)
{
    // Once a request has cleared g_helper, a new helper may register even before the old one has
    // deleted itself.
    if (g_helper.load())
        return;
    auto* helper = new InterruptHelperImpl(recipient, parent);
    g_helper.store(helper);
    helper->installHandlers();
}

void InterruptHelper::unregister()
{
    // Deletes the current helper without calling its recipient; after a request g_helper is
    // already null, and the old helper deletes itself.
    delete g_helper.exchange(nullptr);
}

} // namespace kiv
