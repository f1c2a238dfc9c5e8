#pragma once

// The calling thread (and the processes it starts) work in a named network namespace, one under
// /var/run/netns, while the object lives.

#include <QString>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace kivtest {

class NetnsEntry {
public:
    explicit NetnsEntry(const QString& name) : _home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        const int fd = ::open(("/var/run/netns/" + name).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        _ok = _home >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    NetnsEntry(const NetnsEntry&) = delete;
    NetnsEntry& operator=(const NetnsEntry&) = delete;
    ~NetnsEntry() { (void)leave(); }
    bool ok() const { return _ok; }
    // Back to the namespace the thread came from; false when that failed.
    bool leave()
    {
        bool back = true;
        if (_home >= 0) {
            if (_ok)
                back = ::setns(_home, CLONE_NEWNET) == 0;
            ::close(_home);
            _home = -1;
        }
        return back;
    }

private:
    int _home;
    bool _ok = false;
};

} // namespace kivtest
