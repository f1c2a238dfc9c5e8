#include "platform/FolderWatch.h"

#include <QFile>

#include <sys/inotify.h>

#include <cerrno>

namespace kiv {

namespace {

constexpr uint32_t changes = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB
    | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

FolderWatch::FolderWatch()
    : _fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    _changed = !_fd.valid();
}

bool FolderWatch::watch(const QString& folder)
{
    if (_changed)
        return false;
    if (_folders.contains(folder))
        return true;
    if (inotify_add_watch(_fd.get(), QFile::encodeName(folder).constData(), changes) < 0) {
        _changed = true;
        return false;
    }
    _folders.insert(folder);
    return true;
}

bool FolderWatch::changed()
{
    if (_changed)
        return true;
    // Any event at all, an overflow of the queue included, means a change; so does a read that
    // fails for another reason than an empty queue.
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(_fd.get(), buffer, sizeof buffer);
    if (n >= 0 || errno != EAGAIN)
        _changed = true;
    return _changed;
}

} // namespace kiv
