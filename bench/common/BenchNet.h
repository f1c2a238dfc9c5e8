// Loopback sockets, CPU pinning and latency figures shared by the benches that set a transport
// beside a bare TCP echo.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unistd.h>
#include <functional>
#include <sys/types.h>
#include <vector>

namespace benchnet {

// Pins the calling thread to CPU 0, or lets it run on any CPU again.
void pinToCpu0(bool pin = true);

bool readFull(int fd, char* p, size_t n);
bool writeFull(int fd, const char* p, size_t n);

// A listening socket on 127.0.0.1 at a port of the system's choosing, written to `port`.
int listenLoopback(uint16_t& port);
// A connected socket with Nagle off, or -1.
int connectLoopback(uint16_t port);
void setNoDelay(int fd);

// Accepts on `listenFd` in a detached thread for the life of the process, one detached thread
// running `serve` per connection.
void acceptForever(int listenFd, void (*serve)(int fd));

// Forks a server process and waits until it is ready: the child runs `serve`, which never
// returns, and writes `size` bytes (what the parent needs, such as its ports) to the descriptor
// it is given; they land in `reply`. Returns the child's pid, or -1.
pid_t forkServer(void* reply, size_t size, const std::function<void(int readyFd)>& serve);

// The child's side of forkServer.
template <class T>
void sendReady(int readyFd, const T& reply)
{
    writeFull(readyFd, reinterpret_cast<const char*>(&reply), sizeof reply);
    ::close(readyFd);
}

// Runs `f` and appends its time in microseconds to `us`; returns what `f` returned.
template <class F>
bool timed(std::vector<double>& us, F f)
{
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = f();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return ok;
}

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

// Sorts `us` in place; `us` must not be empty.
Percentiles percentiles(std::vector<double>& us);

} // namespace benchnet
