#pragma once

#include "NetnsEntry.h"
#include "platform/PacketDriver.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include <QObject>

namespace kivtest {

// Runs the event loop of the calling thread until the predicate holds or the time is up.
bool waitUntil(const std::function<bool()>& done, int timeoutMs);
// Runs a program (never through a shell); its exit code, -1 when it could not run in time.
int run(const QString& program, const QStringList& args, QString* output = nullptr, int timeoutMs = 10000);
// A name no other test process uses at the same time: prefix, our pid and a counter.
QString uniqueName(const QString& prefix);

// A driver of the test's own in place of the packet layer: it answers the controls, delivers
// the read buffers the test hands it and completes writes as the test says.
class FakeDriver {
public:
    FakeDriver();
    ~FakeDriver();

    uint32_t version = kiv::KIV_DRIVER_VERSION;
    bool completeWrites = true;
    // Codes of every control issued, in order.
    QList<uint32_t> controls;
    // Controls answered with an error.
    QList<uint32_t> refused;
    // What the device's statistics report.
    kiv::PacketDeviceStatistics statistics;
    int opened = 0;
    int closed = 0;
    int written = 0;
    // The frames written, in order.
    QList<QByteArray> frames;
    // Input of the last bind control.
    QByteArray bindRecord;
    // A read still in flight when its device closes completes later instead of being cancelled.
    bool readsOutliveClose = false;

    // Queues a read result for the device's pending read (or the next one).
    void deliver(const QByteArray& bytes);
    bool hasPendingRead() const;
    // Completes the writes held back while completeWrites was false.
    void completeHeldWrites();

private:
    class Device;
    friend class Device;
    Device* _current = nullptr;
    QList<QByteArray> _queued;
    std::vector<std::function<void()>> _held;
    // Completions run here, so that they may outlive their device.
    QObject _context;
    struct Orphan {
        char* buffer;
        size_t size;
        kiv::PacketDevice::Completion completion;
    };
    std::vector<Orphan> _orphans;

public:
    // Completes reads that outlived their device with these bytes.
    void deliverToOrphans(const QByteArray& bytes);

private:
    kiv::PacketDeviceOpener _previous;
};

// A network namespace for the test's lifetime; the calling thread enters it with Enter.
class Netns {
public:
    Netns();
    ~Netns();
    bool ok() const { return _ok; }
    const QString& name() const { return _name; }
    // Runs "ip -n <name> ..." inside the namespace.
    bool ip(const QStringList& args);

    // The calling thread works in the namespace while the object lives.
    class Enter {
    public:
        explicit Enter(const Netns& ns);
        // A namespace made elsewhere, by its name under /var/run/netns.
        explicit Enter(const QString& name);
        ~Enter();
        bool ok() const { return _entry.ok(); }

    private:
        NetnsEntry _entry;
    };

private:
    QString _name;
    bool _ok = false;
};

} // namespace kivtest
