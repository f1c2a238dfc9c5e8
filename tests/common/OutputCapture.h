#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace kivtest {

// Sends what the process writes on standard output and error (or on the one stream given) into
// an unlinked temporary file while it lives, so a test sees the bytes the loggers really wrote.
// Captures nest; what a failing test captured is echoed on standard output once it ends.
class OutputCapture {
public:
    OutputCapture() { start({stdout, stderr}); }
    explicit OutputCapture(std::FILE* stream) { start({stream}); }
    ~OutputCapture()
    {
        restore();
        ::close(_file);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Everything written so far.
    std::string text() const { return readFrom(0); }
    // What was written since the last take.
    std::string take()
    {
        std::string out = readFrom(_taken);
        _taken += out.size();
        return out;
    }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    int count(const std::string& needle) const
    {
        const std::string all = text();
        int n = 0;
        for (std::size_t p = all.find(needle); p != std::string::npos; p = all.find(needle, p + 1))
            ++n;
        return n;
    }

    // Stops capturing; what was captured stays readable.
    void restore()
    {
        if (_redirects.empty())
            return;
        flush();
        for (auto it = _redirects.rbegin(); it != _redirects.rend(); ++it) {
            ::dup2(it->saved, it->fd);
            ::close(it->saved);
        }
        _redirects.clear();
        if (::testing::Test::HasFailure()) {
            const std::string all = text();
            std::fwrite(all.data(), 1, all.size(), stdout);
            std::fflush(stdout);
        }
    }

private:
    struct Redirect {
        int fd;
        int saved;
    };

    void start(std::initializer_list<std::FILE*> streams)
    {
        flush();
        char name[] = "/tmp/kiv-capture-XXXXXX";
        _file = ::mkstemp(name);
        ::unlink(name);
        for (std::FILE* stream : streams) {
            const int fd = fileno(stream);
            _redirects.push_back({fd, ::dup(fd)});
            ::dup2(_file, fd);
        }
    }

    static void flush()
    {
        std::fflush(stdout);
        std::fflush(stderr);
    }

    std::string readFrom(std::size_t offset) const
    {
        flush();
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::pread(_file, buffer, sizeof buffer, static_cast<off_t>(offset + out.size()))) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    int _file = -1;
    std::vector<Redirect> _redirects;
    std::size_t _taken = 0;
};

} // namespace kivtest
