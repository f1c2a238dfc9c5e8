#pragma once
// Tells whether anything in a set of folders changed since they were put under watch: a file
// made, written, removed, renamed or given other permissions or owner, or a watched folder
// itself removed or renamed. Asking costs one non-blocking read. Where the kernel refuses a
// watch the folders count as changed, so a cache built on it is never trusted blindly.

#include "platform/UniqueFd.h"

#include <QSet>
#include <QString>

namespace kiv {

class FolderWatch {
public:
    FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches the folder from now on; false (and changed() true from then on) when it cannot be
    // watched, e.g. because it does not exist.
    bool watch(const QString& folder);
    // Whether a change happened since the first watch; once true it stays true.
    bool changed();

private:
    UniqueFd _fd;
    QSet<QString> _folders;
    bool _changed = false;
};

} // namespace kiv
