/*
 * Keeps a table of adapters keyed by name and, on each poll, compares the host's adapter list with
 * it, emitting per-interface events through networkInterfaceChanged. Polls run at construction, on
 * a periodic timer, and from a zero-delay single shot that gathers bursts of change notices. Each
 * record points at one of two shared, stateless state objects whose handle appends events and
 * returns the next state. Records missing from a reading are removed after all updates. A
 * power-aware subclass forces unbinds on suspend and rediscovers everything on resume; free
 * functions manage one process-wide notifier.
 */
#include "driver/NetworkInterfaceNotifier.h"

#include "runtime/FatalError.h"
#include "runtime/GlobalsLocator.h"
#include "log/Logger.h"
#include "runtime/MainEventLoop.h"
#include "runtime/SafeConnect.h"
#include "platform/InterfaceChangeWatcher.h"
#include "platform/PacketDriver.h"
#include "platform/WinIpHelper.h"
#include "platform/WindowsServiceManager.h"

#include <QNetworkInterface>
#include <QPointer>
#include <QTimer>
#include <QTimerEvent>

#include <new>

namespace kiv {

namespace {

// Registered during static initialisation so the enum can travel through queued connections; the
// constructor's reference keeps the variable in use.
const int eventTypeId = qRegisterMetaType<NetworkInterfaceNotifier::EventType>("NetworkInterfaceNotifier::EventType");

// Matches by IP alone, so an entry whose netmask or broadcast changed while its IP stayed counts
// as present and yields no event.
bool contains(const NetworkInterfaceNotifier_Win::AddressList& list, const QNetworkAddressEntry& entry)
{
    for (const QNetworkAddressEntry& e : list) {
        if (e.ip() == entry.ip())
            return true;
    }
    return false;
}

NetworkInterfaceNotifier_Win::AddressList addressesOf(const IFConfData& adapter)
{
    return NetworkInterfaceNotifier_Win::AddressList(adapter.addresses.begin(), adapter.addresses.end());
}

class IfDownState;

// An interface that is up; its stored addresses are the ones announced with NEW_ADDR.
class IfUpState final : public NetworkInterfaceNotifier_Win::State {
public:
    const State& handle(const NetworkInterfaceNotifier_Win::AddressList& previous, const IFConfData& adapter,
                        NetworkInterfaceNotifier_Win::EventList& events) const override;
};

// An interface that is down: no address of it is announced, whatever the host lists.
class IfDownState final : public NetworkInterfaceNotifier_Win::State {
public:
    const State& handle(const NetworkInterfaceNotifier_Win::AddressList& previous, const IFConfData& adapter,
                        NetworkInterfaceNotifier_Win::EventList& events) const override;
};

const IfUpState ifUpState;
const IfDownState ifDownState;

const NetworkInterfaceNotifier_Win::State& IfUpState::handle(const NetworkInterfaceNotifier_Win::AddressList& previous,
                                                             const IFConfData& adapter,
                                                             NetworkInterfaceNotifier_Win::EventList& events) const
{
    if (adapter.operStatus != IFConfData::Up) {
        // Up to down: one DEL_ADDR per stored address, then IF_DOWN. Two stored addresses give
        // DEL_ADDR, DEL_ADDR, IF_DOWN. Events carry only the interface name, not the address.
        for (int i = 0; i < previous.size(); ++i)
            events.append(NetworkInterfaceNotifier::DEL_ADDR);
        events.append(NetworkInterfaceNotifier::IF_DOWN);
        return ifDownState;
    }
    // Compared as sets: an address traded for another is one DEL_ADDR and one NEW_ADDR.
    const NetworkInterfaceNotifier_Win::AddressList current = addressesOf(adapter);
    // Example: previous {A, B} and current {B, C} give DEL_ADDR for A, then NEW_ADDR for C.
    for (const QNetworkAddressEntry& e : previous) {
        if (!contains(current, e))
            events.append(NetworkInterfaceNotifier::DEL_ADDR);
    }
    for (const QNetworkAddressEntry& e : current) {
        if (!contains(previous, e))
            events.append(NetworkInterfaceNotifier::NEW_ADDR);
    }
    return ifUpState;
}

// The previous list is ignored because update stores an empty list for down records. Three host
// addresses coming up give IF_UP, three NEW_ADDR, IF_RUNNING.
const NetworkInterfaceNotifier_Win::State& IfDownState::handle(const NetworkInterfaceNotifier_Win::AddressList&,
                                                               const IFConfData& adapter,
                                                               NetworkInterfaceNotifier_Win::EventList& events) const
{
    if (adapter.operStatus != IFConfData::Up)
        return ifDownState;
    events.append(NetworkInterfaceNotifier::IF_UP);
    for (size_t i = 0; i < adapter.addresses.size(); ++i)
        events.append(NetworkInterfaceNotifier::NEW_ADDR);
    events.append(NetworkInterfaceNotifier::IF_RUNNING);
    return ifUpState;
}

// The QPointer turns null once the notifier is destroyed, so the free functions below then do
// nothing.
QPointer<NetworkInterfaceNotifier>& globalNotifier()
{
    static QPointer<NetworkInterfaceNotifier> instance;
    return instance;
}

// The normalised signature string must match the signal's declaration for string-based connects to
// resolve.
const char* const interfaceChangedSignal = SIGNAL(networkInterfaceChanged(NetworkInterfaceNotifier::EventType, QString));

} // namespace

NetworkInterfaceNotifier::NetworkInterfaceNotifier(int mask, QObject* parent)
    : QObject(parent)
    , _mask(mask)
{
    (void)eventTypeId;
}

// ALL_EVENTS is the all-bits mask value, not an event that is emitted.
const char* NetworkInterfaceNotifier::eventTypeName(EventType type)
{
    switch (type) {
    case NONE:
        return "NONE";
    case NEW_LINK:
        return "NEW_LINK";
    case DEL_LINK:
        return "DEL_LINK";
    case NEW_ADDR:
        return "NEW_ADDR";
    case DEL_ADDR:
        return "DEL_ADDR";
    case IF_UP:
        return "IF_UP";
    case IF_DOWN:
        return "IF_DOWN";
    case IF_RUNNING:
        return "IF_RUNNING";
    case FORCE_UNBIND:
        return "FORCE_UNBIND";
    case ALL_EVENTS:
        return "ALL_EVENTS";
    }
    return "UNKNOWN";
}

NetworkInterfaceNotifier_Win::State::~State() = default;

// No receiver can be connected while the constructor runs, so the first poll's NEW_LINK and IF_UP
// events reach nobody. Listeners connected later see only changes.
NetworkInterfaceNotifier_Win::NetworkInterfaceNotifier_Win(int mask, GlobalsLocator& globals, QObject* parent)
    : NetworkInterfaceNotifier(mask, parent)
    , _ipHelper(globals.lookup<WinIpHelper>())
    , _creator(QThread::currentThread())
    , _watcher(new InterfaceChangeWatcher(this))
{
    connect(_watcher, &InterfaceChangeWatcher::changed, this, &NetworkInterfaceNotifier_Win::schedulePoll);
    poll();
    startPolling();
}

NetworkInterfaceNotifier_Win::~NetworkInterfaceNotifier_Win()
{
    if (QThread::currentThread() != _creator)
        log_error(
            QStringLiteral("Unloading the COM library from a different thread that the one which loaded is not recommended"));
    stopPolling();
    // Forgets the interfaces without emitting any deletion events.
    _table.clear();
}

void NetworkInterfaceNotifier_Win::startPolling()
{
    // The guard keeps a second call from starting a second timer; the interval comes from the IP
    // helper.
    if (_timerId == 0)
        _timerId = startTimer(_ipHelper.getPollInterval());
    // _watching gates schedulePoll and any single shot already queued.
    _watching = true;
}

void NetworkInterfaceNotifier_Win::stopPolling()
{
    if (_timerId != 0) {
        killTimer(_timerId);
        _timerId = 0;
    }
    _watching = false;
}

void NetworkInterfaceNotifier_Win::timerEvent(QTimerEvent* event)
{
    // Timers not started here go to the base class.
    if (event->timerId() == _timerId)
        poll();
    else
        NetworkInterfaceNotifier::timerEvent(event);
}

void NetworkInterfaceNotifier_Win::schedulePoll()
{
    // Kernel messages come in bursts: one reading after the burst covers them all.
    if (!_watching || _pollScheduled)
        return;
    _pollScheduled = true;
    // With this as the context, the functor is dropped if the notifier is destroyed before it
    // fires.
    QTimer::singleShot(0, this, [this] {
        _pollScheduled = false;
        // Checked again because stopPolling, for instance on suspend, may run between scheduling
        // and firing.
        if (_watching)
            poll();
    });
}

void NetworkInterfaceNotifier_Win::poll()
{
    // Re-entry guard: a slot receiving networkInterfaceChanged that calls poll during emission
    // returns at once instead of nesting a second pass.
    if (_polling)
        return;
    try {
        // Read before _polling is set, so a throw here leaves the flag untouched.
        QList<IFConfData> adapters = _ipHelper.getAdapters();
        _polling = true;
        // Mark and sweep: every record is marked, update clears the mark for each adapter in this
        // reading, and removeStale drops the rest. If a pass fails midway, the next poll re-marks
        // every record before sweeping.
        for (auto& entry : _table)
            entry.second.stale = true;
        for (const IFConfData& adapter : adapters)
            update(adapter);
        removeStale();
        _polling = false;
    } catch (const std::bad_alloc&) {
        _polling = false;
        fatalError("Running out of memory while getting network adapters configuration");
    } catch (const std::exception& e) {
        _polling = false;
        log_error(QString::fromLocal8Bit(e.what()));
    }
}

void NetworkInterfaceNotifier_Win::update(const IFConfData& adapter)
{
    EventList events;
    auto it = _table.find(adapter.name);
    if (it != _table.end()) {
        Record& record = it->second;
        // Defaults to down if handle throws. The stored addresses are then cleared, so a later up
        // reading announces all of them afresh.
        const State* next = &ifDownState;
        try {
            next = &record.state->handle(record.addresses, adapter, events);
        } catch (const std::exception& e) {
            log_error(QStringLiteral("Unexpected error: '") + QString::fromLocal8Bit(e.what()) + QStringLiteral("'"));
        }
        record.state = next;
        // A down interface has given up its addresses (DEL_ADDR); coming up announces them anew.
        record.addresses = next == &ifDownState ? AddressList() : addressesOf(adapter);
        record.name = adapter.name;
        record.stale = false;
    } else {
        // Adapters that QNetworkInterface does not know are not recorded, so they are tried again
        // on every poll.
        if (!QNetworkInterface::interfaceFromName(adapter.name).isValid())
            return;
        Record record;
        record.name = adapter.name;
        // A new up adapter with two addresses gives NEW_LINK, IF_UP, NEW_ADDR, NEW_ADDR,
        // IF_RUNNING. A new down one gives NEW_LINK, IF_DOWN.
        events.append(NEW_LINK);
        if (adapter.operStatus == IFConfData::Up) {
            record.state = &ifUpState;
            record.addresses = addressesOf(adapter);
            events.append(IF_UP);
            for (int i = 0; i < record.addresses.size(); ++i)
                events.append(NEW_ADDR);
            events.append(IF_RUNNING);
        } else {
            record.state = &ifDownState;
            events.append(IF_DOWN);
        }
        _table.emplace(adapter.name, std::move(record));
    }
    // Emitted only after the record is stored; an unchanged adapter has an empty list and emits
    // nothing.
    emitAll(events, adapter.name);
}

void NetworkInterfaceNotifier_Win::emitAll(const EventList& events, const QString& name)
{
    for (EventType ev : events)
        Q_EMIT networkInterfaceChanged(ev, name);
}

void NetworkInterfaceNotifier_Win::removeStale()
{
    // Records are moved out and erased before any signal is emitted, so slots never run while the
    // map is being iterated.
    std::vector<Record> gone;
    for (auto it = _table.begin(); it != _table.end();) {
        if (it->second.stale) {
            gone.push_back(std::move(it->second));
            it = _table.erase(it);
        } else {
            ++it;
        }
    }
    for (const Record& record : gone) {
        try {
            // DEL_ADDR per stored address, IF_DOWN only if the record was up, then DEL_LINK. A
            // down record gives just DEL_LINK.
            for (int i = 0; i < record.addresses.size(); ++i)
                Q_EMIT networkInterfaceChanged(DEL_ADDR, record.name);
            if (record.state != &ifDownState)
                Q_EMIT networkInterfaceChanged(IF_DOWN, record.name);
            Q_EMIT networkInterfaceChanged(DEL_LINK, record.name);
        } catch (const std::exception& e) {
            log_error(QStringLiteral("Error while handling interface deletion: ") + QString::fromLocal8Bit(e.what()));
        }
    }
}

void NetworkInterfaceNotifier_Win::unbindAll()
{
    // Swapped first so the table is already empty when any slot runs. Only FORCE_UNBIND is
    // emitted, and the next poll announces every interface as new.
    std::map<QString, Record> table;
    table.swap(_table);
    for (const auto& entry : table)
        Q_EMIT networkInterfaceChanged(FORCE_UNBIND, entry.first);
}

PowerAwareNetworkInterfaceNotifier::PowerAwareNetworkInterfaceNotifier(int mask, GlobalsLocator& globals,
                                                                       QObject* parent)
    : NetworkInterfaceNotifier_Win(mask, globals, parent)
    , _services(globals.lookup<WindowsServiceManager>())
    , _logger(LoggerRepository::getLogger("system.power-state"))
    , _power(*this, globals)
{
}

PowerAwareNetworkInterfaceNotifier::~PowerAwareNetworkInterfaceNotifier()
{
    // Runs before the members and bases are torn down.
    _power.blockNotifications();
}

void PowerAwareNetworkInterfaceNotifier::suspend()
{
    KIV_LOG(_logger, LoggerBase::debug,
            QStringLiteral("system is entering a low-power state, unbinding from network interfaces"));
    // Stopping first keeps a timer tick or queued poll from refilling the table after unbindAll.
    stopPolling();
    unbindAll();
}

void PowerAwareNetworkInterfaceNotifier::resume()
{
    KIV_LOG(_logger, LoggerBase::debug,
            QStringLiteral("system is resuming from a low-power state, stopping KIV driver (will be started as soon "
                           "as network interfaces become up)"));
    // A failed lookup or stop is only logged; resume carries on. Since suspend emptied the table,
    // the poll then announces every interface as new.
    std::unique_ptr<WindowsService> driver = _services.getService(KIV_DRIVER_SERVICE_NAME);
    if (!driver || !driver->stop())
        log_error(QStringLiteral("Couldn't stop the KIV driver after the system resumed from a low-power state: ")
                  + (driver ? QString::fromStdString(driver->getErrorText()) : QString()));
    poll();
    startPolling();
}

NetworkInterfaceNotifier* createNetworkInterfaceNotifier(int mask)
{
    return new PowerAwareNetworkInterfaceNotifier(mask, getInfraGlobalsLocator());
}

void startNetworkInterfaceNotifier()
{
    class Create : public MainEventLoop::Runnable {
    public:
        // Created in the event-loop thread, so the notifier and its timers belong to that thread.
        void run() override { created = createNetworkInterfaceNotifier(NetworkInterfaceNotifier::ALL_EVENTS); }
        NetworkInterfaceNotifier* created = nullptr;
    } create;
    MainEventLoop::runInEventLoopThread(create);
    // Reading create.created right after relies on runInEventLoopThread returning only once run
    // has finished.
    globalNotifier() = create.created;
}

void stopNetworkInterfaceNotifier()
{
    if (NetworkInterfaceNotifier* notifier = globalNotifier().data())
        notifier->deleteLater();
    globalNotifier() = nullptr;
}

void connectNetworkInterfaceChanged(const QObject* receiver, const char* slot)
{
    if (NetworkInterfaceNotifier* notifier = globalNotifier().data())
        safeConnect(notifier, interfaceChangedSignal, receiver, slot);
}

void disconnectNetworkInterfaceChanged(const QObject* receiver, const char* slot)
{
    if (NetworkInterfaceNotifier* notifier = globalNotifier().data())
        safeDisconnect(notifier, interfaceChangedSignal, receiver, slot);
}

void disconnectNetworkInterfaceChanged(const QObject* receiver)
{
    if (NetworkInterfaceNotifier* notifier = globalNotifier().data())
        safeDisconnect(notifier, receiver);
}

} // namespace kiv
