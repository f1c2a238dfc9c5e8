#include "rpc/ReadWatch.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

namespace kiv {

ReadWatch::ReadWatch()
    : _epoll(::epoll_create1(EPOLL_CLOEXEC)), _wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ReadWatch::~ReadWatch() = default;

uint32_t ReadWatch::loopEvents() const
{
    // The end of the connection (and its errors, always reported) is all that can come unasked.
    if (!_unsolicited)
        return uint32_t(EPOLLRDHUP);
    return _loopReads ? uint32_t(EPOLLIN) : 0u;
}

void ReadWatch::attach(int fd, bool loopReads)
{
    detach();
    if (!_epoll.valid() || fd < 0)
        return;
    _loopReads = loopReads;
    epoll_event event{};
    event.events = loopEvents();
    event.data.fd = fd;
    if (::epoll_ctl(_epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0) {
        _fd = fd;
        _registered = event.events;
    }
}

void ReadWatch::detach()
{
    // Removed while the number still names the connection: a registration outlives a closed
    // number as long as another descriptor holds the connection.
    if (_fd >= 0)
        ::epoll_ctl(_epoll.get(), EPOLL_CTL_DEL, _fd, nullptr);
    _fd = -1;
}

void ReadWatch::setLoopReads(bool on)
{
    _loopReads = on;
    update();
}

void ReadWatch::setUnsolicitedExpected(bool on)
{
    _unsolicited = on;
    update();
}

void ReadWatch::update()
{
    const uint32_t wanted = loopEvents();
    if (_fd < 0 || wanted == _registered)
        return;
    epoll_event event{};
    event.events = wanted;
    event.data.fd = _fd;
    if (::epoll_ctl(_epoll.get(), EPOLL_CTL_MOD, _fd, &event) == 0)
        _registered = wanted;
}

void ReadWatch::interrupt()
{
    const uint64_t one = 1;
    if (_wake.valid())
        while (::write(_wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
}

ReadWatch::WaitResult ReadWatch::wait(int fd, int timeoutMs)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {_wake.get(), POLLIN, 0}};
    int n;
    do
        n = ::poll(fds, _wake.valid() ? 2 : 1, timeoutMs);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n == 0 ? TimedOut : Readable; // a failed poll lets the read report the error
    if (fds[1].revents & POLLIN) {
        uint64_t count;
        while (::read(_wake.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
        if (!fds[0].revents)
            return Interrupted;
    }
    return Readable;
}

} // namespace kiv
