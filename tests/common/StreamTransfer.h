#pragma once

// The two ends of a bulk transfer over a connected stream socket, in 64 KiB steps.

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kivtest {

// Sends `bytes` bytes; how many went before the socket failed or closed.
inline size_t sendBytes(int fd, size_t bytes)
{
    const std::vector<char> chunk(1 << 16, 'b');
    size_t out = 0;
    while (out < bytes) {
        const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - out), 0);
        if (n <= 0)
            break;
        out += size_t(n);
    }
    return out;
}

// Reads until `bytes` bytes came or the socket failed or closed; how many came.
inline size_t receiveBytes(int fd, size_t bytes)
{
    std::vector<char> buffer(1 << 16);
    size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    return got;
}

} // namespace kivtest
