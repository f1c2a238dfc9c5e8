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

void ReadWatch::attach(int fd, bool loopReads)
{
    detach();
    if (!_epoll.valid() || fd < 0)
        return;
    epoll_event event{};
    event.events = loopReads ? uint32_t(EPOLLIN) : 0u;
    event.data.fd = fd;
    if (::epoll_ctl(_epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0) {
        _fd = fd;
        _loopReads = loopReads;
    }
}

void ReadWatch::detach()
{
    // Removed while the number still names the connection: a registration outlives a closed
    // number as long as another descriptor holds the connection.
    if (_fd >= 0)
        ::epoll_ctl(_epoll.get(), EPOLL_CTL_DEL, _fd, nullptr);
    _fd = -1;
    _loopReads = false;
}

void ReadWatch::setLoopReads(bool on)
{
    if (_fd < 0 || on == _loopReads)
        return;
    epoll_event event{};
    event.events = on ? uint32_t(EPOLLIN) : 0u;
    event.data.fd = _fd;
    if (::epoll_ctl(_epoll.get(), EPOLL_CTL_MOD, _fd, &event) == 0)
        _loopReads = on;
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
