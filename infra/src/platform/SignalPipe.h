#pragma once

#include "runtime/KivInfraExport.h"

#include <QObject>
#include <QVector>

#include <signal.h>

class QSocketNotifier;

namespace kiv {

// Turns POSIX signals into a Qt signal in the owner's thread: the handler only writes the signal
// number into a pipe, and a socket notifier reads it there. Uninstalling (or deleting) restores
// the dispositions found at installation.
class KIV_INFRA_EXPORT SignalPipe : public QObject {
    Q_OBJECT

public:
    explicit SignalPipe(const QVector<int>& signalNumbers, QObject* parent = nullptr);
    ~SignalPipe() override;

    // False (with errno set) when the pipe or a handler could not be set up; nothing stays
    // installed then.
    bool install();
    void uninstall();
    bool isInstalled() const { return _installed; }

Q_SIGNALS:
    void signalReceived(int signalNumber);

private:
    void readPending();

    QVector<int> _signals;
    int _readFd = -1;
    int _writeFd = -1;
    bool _installed = false;
    QSocketNotifier* _notifier = nullptr;
    QVector<struct sigaction> _previousActions;
    QVector<int> _previousFds;
};

} // namespace kiv
