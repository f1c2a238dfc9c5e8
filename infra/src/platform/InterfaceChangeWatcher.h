#pragma once

#include "runtime/KivInfraExport.h"

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace kiv {

// Tells its owner at once when the kernel reports a link or address change (rtnetlink), so that
// a poller of the adapter table need not wait for its next tick. Lives in the creating thread.
class KIV_INFRA_EXPORT InterfaceChangeWatcher : public QObject {
    Q_OBJECT

public:
    explicit InterfaceChangeWatcher(QObject* parent = nullptr);
    ~InterfaceChangeWatcher() override;

    // False when the kernel refused the socket (the reason went to the error logger); the
    // watcher then stays silent.
    bool isWatching() const { return _fd >= 0; }

Q_SIGNALS:
    // One signal for every batch of kernel messages read together.
    void changed();

private:
    void readPending();

    int _fd = -1;
    std::unique_ptr<QSocketNotifier> _notifier;
};

} // namespace kiv
