/*
 * Turns POSIX signals into the Qt signal signalReceived through a non-blocking pipe. A
 * process-wide table holds, for each signal number, the write end that receives it. install swaps
 * this object's write end into the table and installs onSignal for each number, keeping the
 * previous table entries and dispositions. A socket notifier on the read end then calls
 * readPending in the owner's thread, which emits once per byte read. uninstall puts the saved
 * state back in reverse order.
 */
#include "platform/SignalPipe.h"

#include <QPointer>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kiv {

namespace {

// Write end of the pipe that currently receives each signal, plus one (zero for none).
std::atomic<int> g_signalFds[NSIG];

// Runs in signal context, so it does only an atomic load and write(). errno is saved and restored
// so the interrupted code keeps its own value.
extern "C" void onSignal(int signalNumber)
{
    int savedErrno = errno;
    // Entries hold the descriptor plus one, so the zero-initialised table means "no pipe". For
    // example, an entry of 8 writes to descriptor 7.
    int fd = (signalNumber > 0 && signalNumber < NSIG) ? g_signalFds[signalNumber].load() - 1 : -1;
    if (fd >= 0) {
        unsigned char byte = static_cast<unsigned char>(signalNumber);
        ssize_t written = ::write(fd, &byte, 1);
        (void)written; // a full pipe already holds a pending request
    }
    errno = savedErrno;
}

} // namespace

SignalPipe::SignalPipe(const QVector<int>& signalNumbers, QObject* parent)
    : QObject(parent)
    , _signals(signalNumbers)
{
}

SignalPipe::~SignalPipe()
{
    uninstall();
}

bool SignalPipe::install()
{
    if (_installed)
        return true;
    for (int s : _signals) {
        // The number travels as a single byte, so a value above 255 could not arrive intact.
        if (s <= 0 || s >= NSIG || s > 255) {
            errno = EINVAL;
            return false;
        }
    }
    int fds[2];
    // Non-blocking means the handler never blocks on a full pipe, and readPending's loop ends when
    // read fails once the pipe is drained.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    _readFd = fds[0];
    _writeFd = fds[1];
    _previousActions.resize(_signals.size());
    _previousFds.resize(_signals.size());

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < _signals.size(); ++i) {
        int s = _signals[i];
        // The table entry is set before the handler, so a signal arriving just after sigaction
        // already finds the pipe.
        _previousFds[i] = g_signalFds[s].exchange(_writeFd + 1);
        if (::sigaction(s, &action, &_previousActions[i]) != 0) {
            // Kept before the rollback calls can overwrite errno.
            int error = errno;
            g_signalFds[s].store(_previousFds[i]);
            // Signal i never got the new handler, so only its table entry was restored; the
            // earlier ones are undone newest first.
            for (int j = i - 1; j >= 0; --j) {
                ::sigaction(_signals[j], &_previousActions[j], nullptr);
                g_signalFds[_signals[j]].store(_previousFds[j]);
            }
            ::close(_readFd);
            ::close(_writeFd);
            _readFd = _writeFd = -1;
            errno = error;
            return false;
        }
    }
    _notifier = new QSocketNotifier(_readFd, QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, [this] { readPending(); });
    _installed = true;
    return true;
}

void SignalPipe::uninstall()
{
    if (!_installed)
        return;
    _installed = false;
    // Dispositions first, then the pipe, so no handler writes into a closed descriptor.
    for (int i = _signals.size() - 1; i >= 0; --i) {
        ::sigaction(_signals[i], &_previousActions[i], nullptr);
        // Reverse order matters when a number is listed twice: the entry saved first, which holds
        // the original state, is the one restored last.
        g_signalFds[_signals[i]].store(_previousFds[i]);
    }
    // Uninstalling may come from a slot run by the notifier itself.
    _notifier->setEnabled(false);
    // deleteLater is used because the notifier may be the sender of the slot that is running now.
    _notifier->deleteLater();
    _notifier = nullptr;
    ::close(_readFd);
    ::close(_writeFd);
    _readFd = _writeFd = -1;
}

void SignalPipe::readPending()
{
    // A receiver may uninstall or even delete this object.
    QPointer<SignalPipe> self(this);
    unsigned char buffer[64];
    while (self && _installed) {
        ssize_t n = ::read(_readFd, buffer, sizeof buffer);
        // Zero or -1 (EAGAIN once drained) ends the loop.
        if (n <= 0)
            break;
        // Rechecked after every emit, so no byte is handled through a deleted object or a closed
        // descriptor.
        for (ssize_t i = 0; i < n && self && _installed; ++i)
            Q_EMIT signalReceived(buffer[i]);
    }
}

} // namespace kiv
