/*
 * Keeps one protocol's per-interface controllers in a map by interface name, and runs their
 * creation and removal in the event-loop thread. createIfController builds the protocol's Creator
 * and runs it through MainEventLoop::runInEventLoopThread; the Creator inserts a controller into
 * the shared map only after its start succeeded. removeIfController runs a remover that deletes
 * the controller once its stop reports success. Peer events arrive through the base class slots
 * and are re-emitted as signals. interfaceGone drops an entry and emits lastInterfaceDown when
 * that empties the map.
 */
#pragma once

#include "l2/Layer2Adapter.h"

#include "runtime/MainEventLoop.h"

#include <QMap>
#include <QNetworkInterface>
#include <QObject>
#include <QString>

#include <exception>

namespace kiv {

// The signals every layer-2 controller forwards from its interface controllers.
class Layer2ControllerBase : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual QString protocolName() const = 0;
    // An interface controller is going: its entry leaves the map.
    virtual void interfaceGone(const QString& name) = 0;

Q_SIGNALS:
    void peerArrived(const QString& netifName, const QString& deviceId, const QString& portId);
    void peerModified(const QString& netifName, const QString& deviceId, const QString& portId);
    void peerDeparted(const QString& netifName, const QString& deviceId, const QString& portId);
    void lastInterfaceDown();

public Q_SLOTS:
    // Each slot re-emits its arguments unchanged, so listeners connect to the controller rather
    // than to each interface controller.
    void peerArrivedSlot(const QString& n, const QString& d, const QString& p) { Q_EMIT peerArrived(n, d, p); }
    void peerModifiedSlot(const QString& n, const QString& d, const QString& p) { Q_EMIT peerModified(n, d, p); }
    void peerDepartedSlot(const QString& n, const QString& d, const QString& p) { Q_EMIT peerDeparted(n, d, p); }
};

// Creates and starts one interface controller in the event-loop thread. T is the interface
// controller's class: start() and stop(sendGoodbye) returning bool.
template <class T>
class IfControllerCreator : public MainEventLoop::Runnable {
public:
    // Holds references to the map, the controller and the logger, so it must not outlive them;
    // createIfController reads result() right after runInEventLoopThread returns.
    IfControllerCreator(const QNetworkInterface& interface, QMap<QString, T*>& map, Layer2ControllerBase& controller,
                        Logger& logger)
        : _interface(interface), _map(map), _controller(controller), _logger(logger)
    {
    }
    bool result() const { return _result; }

    void run() override
    {
        // An interface already in the map is refused, and result stays false.
        if (_map.contains(_interface.name())) {
            KIV_LOG(_logger, Logger::error,
                    QStringLiteral("Layer2: interface: ") + _interface.humanReadableName() + QStringLiteral(" (")
                        + QString::number(_interface.index()) + QStringLiteral(") is already managed"));
            return;
        }
        T* created = nullptr;
        try {
            created = create();
            // Only a controller that started enters the map; a null from create or a false start
            // leaves result false.
            if (created && created->start()) {
                _map.insert(_interface.name(), created);
                _result = true;
                return;
            }
        } catch (const std::exception& e) {
            KIV_LOG(_logger, Logger::error,
                    QStringLiteral("Not starting protocol on interface ") + _interface.humanReadableName() + QStringLiteral(": ")
                        + QString::fromUtf8(e.what()));
        }
        // Reached on every failure path; created is still null when create threw, and deleting
        // null does nothing.
        delete created;
    }

protected:
    virtual T* create() = 0;

    QNetworkInterface _interface;
    QMap<QString, T*>& _map;
    Layer2ControllerBase& _controller;
    Logger& _logger;
    bool _result = false;
};

// Stops one interface controller in the event-loop thread and deletes it when it stopped.
template <class T>
class IfControllerRemover : public MainEventLoop::Runnable {
public:
    IfControllerRemover(T* controller, bool sendGoodbye) : _controller(controller), _sendGoodbye(sendGoodbye) {}
    void run() override
    {
        // A controller whose stop returns false is neither deleted nor taken out of the map here.
        if (_controller->stop(_sendGoodbye))
            delete _controller;
    }

private:
    T* _controller;
    bool _sendGoodbye;
};

// The interface controllers of one protocol, by interface name. Types names the protocol's
// classes: Controller, IfController and Creator (an IfControllerCreator<IfController>).
template <class Types>
class Layer2Controller : public Layer2ControllerBase {
public:
    using IfController = typename Types::IfController;

    Layer2Controller(Logger& logger, QObject* parent) : Layer2ControllerBase(parent), _logger(logger) {}

    ~Layer2Controller() override
    {
        // Normally the map is empty by now; any controllers left are deleted without being
        // stopped, after the map has been cleared.
        if (_map.isEmpty())
            return;
        KIV_LOG(_logger, Logger::error, QStringLiteral("Deleting the controller while some interfaces are still up"));
        const QList<IfController*> left = _map.values();
        _map.clear();
        for (IfController* c : left)
            delete c;
    }

    // Extra arguments go to the protocol's creator after the common ones.
    template <class... Extra>
    bool createIfController(const QNetworkInterface& interface, Extra&&... extra)
    {
        // Unselectable interfaces are refused before anything is queued; the configuration's
        // enabled switch is not checked here.
        if (!Layer2Adapter::isInterfaceSelectable(interface, _logger))
            return false;
        // The Creator gets the common arguments first, then any protocol-specific extras,
        // forwarded as given.
        typename Types::Creator creator(interface, _map, *this, _logger, std::forward<Extra>(extra)...);
        MainEventLoop::runInEventLoopThread(creator);
        // result() is false when the interface was already managed, or when creation or start
        // failed.
        return creator.result();
    }

    bool hasIfController(const QNetworkInterface& interface) const { return _map.contains(interface.name()); }
    IfController* ifController(const QString& name) const { return _map.value(name, nullptr); }
    IfController* ifController(const QNetworkInterface& interface) const { return ifController(interface.name()); }

    bool removeIfController(const QString& name, bool sendGoodbye)
    {
        // An unknown name returns false without touching the event loop.
        IfController* c = _map.value(name, nullptr);
        if (!c)
            return false;
        IfControllerRemover<IfController> remover(c, sendGoodbye);
        MainEventLoop::runInEventLoopThread(remover);
        // true means the removal ran, not that the controller stopped; this method leaves the map
        // entry in place.
        return true;
    }
    bool removeIfController(const QNetworkInterface& interface, bool sendGoodbye)
    {
        return removeIfController(interface.name(), sendGoodbye);
    }

    // Every interface controller stops with its goodbye; true when none is left.
    bool stopAll()
    {
        // keys() returns a copied list, so removing entries inside the loop does not disturb the
        // iteration.
        for (const QString& name : _map.keys()) {
            IfController* c = _map.value(name, nullptr);
            // Unlike removal, this runs stop in the calling thread; a controller that fails to
            // stop stays in the map and makes the result false.
            if (c && c->stop(true)) {
                delete c;
                _map.remove(name);
            }
        }
        return _map.isEmpty();
    }

    void interfaceGone(const QString& name) override
    {
        // Nothing happens for an unknown name or while other interfaces remain; the signal fires
        // only on the removal that empties the map.
        if (_map.remove(name) == 0 || !_map.isEmpty())
            return;
        KIV_LOG(_logger, Logger::debug, QStringLiteral("Last ") + protocolName() + QStringLiteral(" interface is gone"));
        Q_EMIT lastInterfaceDown();
    }

    QList<IfController*> interfaceControllers() const { return _map.values(); }

protected:
    QMap<QString, IfController*> _map;
    Logger& _logger;
};

} // namespace kiv
