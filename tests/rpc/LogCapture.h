#pragma once

// Collects what the process writes to standard output and error while it lives, so that tests
// can look for the log lines the transport must write.
#include <QString>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

class LogCapture {
public:
    LogCapture()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        char name[] = "/tmp/kiv-logcap-XXXXXX";
        _fd = mkstemp(name);
        unlink(name);
        _savedOut = dup(1);
        _savedErr = dup(2);
        dup2(_fd, 1);
        dup2(_fd, 2);
    }
    ~LogCapture()
    {
        restore();
        close(_fd);
    }
    // Everything written so far.
    std::string text()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        std::string out;
        char buf[4096];
        off_t off = 0;
        ssize_t n;
        while ((n = pread(_fd, buf, sizeof buf, off)) > 0) {
            out.append(buf, size_t(n));
            off += n;
        }
        return out;
    }
    bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
    int count(const std::string& needle)
    {
        const std::string t = text();
        int c = 0;
        for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1))
            ++c;
        return c;
    }

private:
    void restore()
    {
        if (_savedOut < 0)
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(_savedOut, 1);
        dup2(_savedErr, 2);
        close(_savedOut);
        close(_savedErr);
        _savedOut = _savedErr = -1;
    }
    int _fd = -1;
    int _savedOut = -1;
    int _savedErr = -1;
};
