// Calls per second from many client processes at once: applications each making
// kiv_get_srv_version calls through their own library and connection, beside as many plain
// clients of a bare single-threaded epoll echo server. The client processes are this program
// started again in a client mode, so each has a library of its own.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace manyproc {

// The client modes of this program: true when argv asks for one; the mode then runs and the
// process ends.
bool runChildMode(int argc, char** argv);

// An epoll echo server in a forked process (call it before any thread starts); its port is
// written to `port`. Echoes whatever arrives on each connection.
pid_t startEpollEcho(uint16_t& port);

// All `processes` clients connect first, then call together for `seconds`; the calls of all of
// them per second, or a negative value when a client failed.
double kivCallsPerSecond(int processes, double seconds);
double echoCallsPerSecond(int processes, double seconds, uint16_t port, uint32_t bytes);

} // namespace manyproc
