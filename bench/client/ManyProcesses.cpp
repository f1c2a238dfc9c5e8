/*
 * Measures the combined call rate of many client processes, each a fresh copy of this executable
 * started through /proc/self/exe with a mode flag, the numbers of three shared pipes and the run
 * time in its argv. runClients forks and execs the children, waits for one ready byte from each,
 * then closes the go pipe so all of them start at about the same moment, and sums the 8-byte call
 * counts they write back. runChildMode, called first in main, is what turns a re-executed copy
 * into such a client. startEpollEcho forks the single-threaded echo server that the echo clients
 * call.
 */
#include "ManyProcesses.h"

#include "BenchNet.h"
#include "kiv.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace benchnet;

namespace manyproc {

namespace {

// The argv layouts are: kiv mode, ready, go, result, seconds (6 entries); echo mode, port, bytes,
// ready, go, result, seconds (8 entries).
constexpr const char* KivMode = "--kiv-client";
constexpr const char* EchoMode = "--echo-client";

// A child's life: ready once connected, waits for the start (the go pipe closes), calls until
// its time is up, reports how many calls it made (or -1).
template <class Call>
int runClient(int readyFd, int goFd, int resultFd, double seconds, Call call)
{
    // Writing the ready byte before closing readyFd lets the parent count one byte per child
    // without seeing end of file early.
    const char one = 1;
    writeFull(readyFd, &one, 1);
    ::close(readyFd);
    // read only returns 0 once every write end of the go pipe is closed; each child closes its
    // copy before exec, so this waits for the parent's close.
    char nothing;
    while (::read(goFd, &nothing, 1) > 0) {
    }
    long long calls = 0;
    // The deadline starts after the go, so connecting and library start-up are not counted.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!call()) {
            calls = -1;
            break;
        }
        ++calls;
    }
    // An 8-byte write to a pipe is atomic under POSIX, so the counts of children finishing
    // together never interleave.
    writeFull(resultFd, reinterpret_cast<const char*>(&calls), sizeof calls);
    return calls < 0 ? 1 : 0;
}

int kivChild(int readyFd, int goFd, int resultFd, double seconds)
{
    kiv_log_client_debug_enable("client", "stderr;warn");
    kiv_client_attr_t attr{};
    // On a failed start the child still goes through the handshake, with a call that fails at
    // once, so the parent gets its ready byte and a -1 instead of waiting forever.
    if (kiv_init2(reinterpret_cast<const unsigned char*>("client_bench_process"), reinterpret_cast<const unsigned char*>("1"),
                  &attr)
        != 0)
        return runClient(readyFd, goFd, resultFd, 1, [] { return false; });
    kiv_version_t v;
    const int rc = runClient(readyFd, goFd, resultFd, seconds, [&v] { return kiv_get_srv_version(&v) == 0; });
    kiv_exit();
    return rc;
}

int echoChild(int readyFd, int goFd, int resultFd, double seconds, uint16_t port, uint32_t bytes)
{
    // A failed connect (-1) makes every call return false, so the failure is reported as -1 after
    // the handshake.
    const int fd = connectLoopback(port);
    std::vector<char> out(bytes, 'x'), in(bytes);
    const int rc = runClient(readyFd, goFd, resultFd, seconds, [&] {
        return fd >= 0 && writeFull(fd, out.data(), out.size()) && readFull(fd, in.data(), in.size());
    });
    if (fd >= 0)
        ::close(fd);
    return rc;
}

// Starts the clients (this program in a client mode), lets them run together and sums their calls.
double runClients(int processes, double seconds, const std::vector<std::string>& modeArgs)
{
    // All children share these three pipes; the parent tells them apart by count only, not by who
    // wrote.
    int ready[2], go[2], result[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(result) != 0)
        return -1;
    std::vector<pid_t> children;
    for (int i = 0; i < processes; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            ::close(result[0]);
            // The descriptor numbers are passed as text and stay valid in the exec'd image, since
            // these pipes were made without close-on-exec.
            std::vector<std::string> args{"/proc/self/exe"};
            args.insert(args.end(), modeArgs.begin(), modeArgs.end());
            for (int fd : {ready[1], go[0], result[1]})
                args.push_back(std::to_string(fd));
            args.push_back(std::to_string(seconds));
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv("/proc/self/exe", argv.data());
            ::_exit(127);
        }
        // A failed fork is left out of `children`, which makes `ok` false below, so no figure is
        // reported; the children already started still get the go and are waited for.
        if (pid > 0)
            children.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ::close(result[1]);
    bool ok = children.size() == size_t(processes);
    for (size_t i = 0; ok && i < children.size(); ++i) {
        char one;
        ok = readFull(ready[0], &one, 1);
    }
    // Time is taken just before the go, so the rate covers only the calling phase and the
    // reporting.
    const auto t0 = std::chrono::steady_clock::now();
    ::close(go[1]);
    long long total = 0;
    for (size_t i = 0; ok && i < children.size(); ++i) {
        long long calls = 0;
        // Counts arrive in the order the children finish; any negative count marks the whole run
        // as failed.
        ok = readFull(result[0], reinterpret_cast<char*>(&calls), sizeof calls) && calls >= 0;
        total += calls;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (pid_t pid : children)
        ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(result[0]);
    // Dividing by the larger of the measured and nominal time keeps the rate from rising when
    // reports come early; for example 64000 calls over 2.05 s give about 31220 per second.
    return ok ? double(total) / std::max(elapsed, seconds) : -1;
}

} // namespace

bool runChildMode(int argc, char** argv)
{
    if (argc < 2)
        return false;
    const std::string mode = argv[1];
    // The process exits with the child's status here, so a recognised mode never returns to main.
    if (mode == KivMode && argc == 6)
        ::_exit(kivChild(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5])));
    if (mode == EchoMode && argc == 8)
        ::_exit(echoChild(std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]), std::atof(argv[7]),
                          uint16_t(std::atoi(argv[2])), uint32_t(std::atoi(argv[3]))));
    return false;
}

pid_t startEpollEcho(uint16_t& port)
{
    // The child's uint16_t port is sent through forkServer and lands in `port`, whose size matches
    // it.
    return forkServer(&port, sizeof port, [](int readyFd) {
        pinToCpu0();
        uint16_t mine = 0;
        const int listenFd = listenLoopback(mine);
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listenFd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &ev);
        sendReady(readyFd, mine);
        epoll_event ready[64];
        // Whatever one read returns is echoed as it is; a frame split across reads still arrives
        // whole at a client that uses readFull.
        char buf[4096];
        for (;;) {
            const int n = ::epoll_wait(ep, ready, 64, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = ready[i].data.fd;
                if (fd == listenFd) {
                    const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0)
                        continue;
                    setNoDelay(c);
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    continue;
                }
                const ssize_t got = ::read(fd, buf, sizeof buf);
                // End of file, a read error or a failed write drops the connection from the epoll
                // set and closes it.
                if (got <= 0 || !writeFull(fd, buf, size_t(got))) {
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    ::close(fd);
                }
            }
        }
    });
}

double kivCallsPerSecond(int processes, double seconds) { return runClients(processes, seconds, {KivMode}); }

double echoCallsPerSecond(int processes, double seconds, uint16_t port, uint32_t bytes)
{
    return runClients(processes, seconds, {EchoMode, std::to_string(port), std::to_string(bytes)});
}

} // namespace manyproc
