/*
 * Holds the POSIX helpers the benches share: CPU pinning, whole-buffer reads and writes, loopback
 * listen and connect with Nagle off, a thread-per-connection accept loop, a
 * fork-and-wait-for-ready server start, and p50/p99 from a latency vector. forkServer's child is
 * expected to call sendReady with exactly the reply size the parent reads.
 */
#include "BenchNet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace benchnet {

void pinToCpu0(bool pin)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (pin) {
        CPU_SET(0, &set);
    } else {
        for (int i = 0; i < CPU_SETSIZE; ++i)
            CPU_SET(i, &set);
    }
    // pid 0 applies the mask to the calling thread only; the result is not checked.
    sched_setaffinity(0, sizeof set, &set);
}

bool readFull(int fd, char* p, size_t n)
{
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        // End of file (0) and any error, an interrupted read included, end the loop with false;
        // bytes already read stay in the buffer.
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool writeFull(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

int listenLoopback(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 in `a` lets the kernel choose; getsockname then reads the chosen port back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

void setNoDelay(int fd)
{
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connectLoopback(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

void acceptForever(int listenFd, void (*serve)(int fd))
{
    std::thread([listenFd, serve] {
        for (;;) {
            // An accept error ends the loop for good; each connection otherwise gets its own
            // detached thread.
            const int c = ::accept(listenFd, nullptr, nullptr);
            if (c < 0)
                break;
            std::thread(serve, c).detach();
        }
    }).detach();
}

pid_t forkServer(void* reply, size_t size, const std::function<void(int readyFd)>& serve)
{
    int p[2];
    if (::pipe(p) != 0)
        return -1;
    const pid_t pid = ::fork();
    // A failed fork (-1) also takes this branch: with p[1] closed and no child, the read sees end
    // of file at once.
    if (pid != 0) {
        ::close(p[1]);
        readFull(p[0], static_cast<char*>(reply), size);
        ::close(p[0]);
        return pid;
    }
    ::close(p[0]);
    // _exit keeps the child from running the parent's exit handlers and static destructors if
    // `serve` returns.
    serve(p[1]);
    ::_exit(0);
}

Percentiles percentiles(std::vector<double>& us)
{
    std::sort(us.begin(), us.end());
    // With 200 samples p50 is index 100 and p99 is index min(199, 198) = 198; with one sample both
    // are index 0.
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

} // namespace benchnet
