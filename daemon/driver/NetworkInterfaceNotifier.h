#pragma once

#include "platform/IFConfData.h"
#include "platform/PowerStateNotifier.h"

#include <QList>
#include <QNetworkAddressEntry>
#include <QObject>
#include <QString>
#include <QThread>

#include <map>

namespace kiv {

class GlobalsLocator;
class InterfaceChangeWatcher;
class Logger;
class WinIpHelper;
class WindowsServiceManager;

// Per-interface events: interfaces appearing, changing and going away.
class NetworkInterfaceNotifier : public QObject {
    Q_OBJECT

public:
    enum EventType {
        NONE = 0,
        NEW_LINK = 1,
        DEL_LINK = 2,
        NEW_ADDR = 4,
        DEL_ADDR = 8,
        IF_UP = 16,
        IF_DOWN = 32,
        IF_RUNNING = 64,
        FORCE_UNBIND = 128,
        ALL_EVENTS = 0x3FFFFFFF
    };
    Q_ENUM(EventType)

    explicit NetworkInterfaceNotifier(int mask, QObject* parent = nullptr);

    static const char* eventTypeName(EventType type);
    int getMask() const { return _mask; }

Q_SIGNALS:
    // Slots connect by the same spelling: (NetworkInterfaceNotifier::EventType,QString).
    void networkInterfaceChanged(NetworkInterfaceNotifier::EventType ev, const QString& netifName);

private:
    int _mask;
};

// Reads the adapter table on every tick, and at once when the kernel reports a change, and
// turns the differences between two readings into events.
class NetworkInterfaceNotifier_Win : public NetworkInterfaceNotifier {
    Q_OBJECT

public:
    using AddressList = QList<QNetworkAddressEntry>;
    using EventList = QList<EventType>;

    class State {
    public:
        virtual ~State();
        // Appends the events that lead from the previous reading to the adapter's new one.
        virtual const State& handle(const AddressList& previous, const IFConfData& adapter, EventList& events) const = 0;
    };

    // Throws the locator's error when it has no WinIpHelper.
    NetworkInterfaceNotifier_Win(int mask, GlobalsLocator& globals, QObject* parent = nullptr);
    ~NetworkInterfaceNotifier_Win() override;

    void poll();

protected:
    void timerEvent(QTimerEvent* event) override;
    void startPolling();
    void stopPolling();
    // Forgets every interface, telling its users to let go of it at once.
    void unbindAll();

private:
    struct Record {
        bool stale = false;
        const State* state = nullptr;
        QString name;
        AddressList addresses;
    };

    void update(const IFConfData& adapter);
    void removeStale();
    void emitAll(const EventList& events, const QString& name);
    void schedulePoll();

    WinIpHelper& _ipHelper;
    std::map<QString, Record> _table;
    QThread* _creator;
    int _timerId = 0;
    bool _polling = false;
    bool _pollScheduled = false;
    bool _watching = false;
    InterfaceChangeWatcher* _watcher;
};

// Lets go of every interface before the machine sleeps and announces them all anew after it
// woke up; the packet driver is stopped on resume so that the next open starts it afresh.
class PowerAwareNetworkInterfaceNotifier : public NetworkInterfaceNotifier_Win, public PowerStateNotifier::Handler {
    Q_OBJECT

public:
    PowerAwareNetworkInterfaceNotifier(int mask, GlobalsLocator& globals, QObject* parent = nullptr);
    ~PowerAwareNetworkInterfaceNotifier() override;

    void resume() override;
    void suspend() override;

private:
    WindowsServiceManager& _services;
    Logger& _logger;
    PowerStateNotifier _power;
};

NetworkInterfaceNotifier* createNetworkInterfaceNotifier(int mask);
// The process-wide notifier, created in the event-loop thread.
void startNetworkInterfaceNotifier();
void stopNetworkInterfaceNotifier();
// Do nothing while there is no notifier.
void connectNetworkInterfaceChanged(const QObject* receiver, const char* slot);
void disconnectNetworkInterfaceChanged(const QObject* receiver, const char* slot);
void disconnectNetworkInterfaceChanged(const QObject* receiver);

} // namespace kiv
